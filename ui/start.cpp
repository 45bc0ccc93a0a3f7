/*
 * Hands runProgram the variant's title and desktop id, with a factory that builds the main window.
 */
#include "ui/start.h"

#include "platform/program.h"
#include "ui/form1.h"

namespace km {

int startProgram(int argc, char** argv, const VariantProfile& profile)
{
    return runProgram(argc, argv, toQString(profile.programTitle), toQString(profile.desktopId),
        [&profile] { return std::make_unique<Form1>(profile); });
}

} // namespace km
