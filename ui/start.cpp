#include "ui/start.h"

#include "platform/program.h"
#include "ui/form1.h"

namespace km {

int startProgram(char* programPath, const VariantProfile& profile)
{
    return runProgram(programPath, toQString(profile.programTitle), toQString(profile.desktopId),
        [&profile] { return std::make_unique<Form1>(profile); });
}

} // namespace km
