// The backup program: the one profile this program is built with.
#include "core/variant_profile.h"
#include "ui/start.h"

int main(int argc, char** argv)
{
    return km::startProgram(argc, argv, km::backupProfile());
}
