// The backup program: the one profile this program is built with.
#include "core/variant_profile.h"
#include "ui/start.h"

int main(int, char** argv)
{
    return km::startProgram(argv[0], km::backupProfile());
}
