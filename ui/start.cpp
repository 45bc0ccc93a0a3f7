/*
 * Parses the arguments, without the program name, and branches on the resulting action: a run with
 * no window, or the event loop with a Form1.
 */
#include "ui/start.h"

#include "platform/program.h"
#include "ui/command_line.h"
#include "ui/form1.h"

namespace km {

int startProgram(int argc, char** argv, const VariantProfile& profile)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = readCommandLine(arguments, profile);
    if (line.action != CommandLine::Action::Window)
        return runCommandLine(line, profile, argv[0]);
    // Passed as a factory because a widget can be built only once the application object exists.
    // Form1 keeps a reference to the profile, which must outlive it.
    return runProgram(argc, argv, toQString(profile.programTitle), toQString(profile.desktopId),
        [&profile] { return std::make_unique<Form1>(profile); });
}

} // namespace km
