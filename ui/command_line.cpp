/*
 * Turns the program's arguments into one action, carries it out without a window and ends with a
 * status that scripts can test. readCommandLine() settles the action and stops at the first
 * mistake; runCommandLine() answers version, help and usage with plain stdio and creates a Qt
 * application only for a copy or a check. Those two report through the callbacks that
 * programWorld() fills in, so their output goes where the caller's world sends it. The profile's
 * direction decides whether the copy option is --to or --from, in parsing and help alike.
 */
#include "ui/command_line.h"

#include "platform/desktop_notice.h"
#include "platform/program.h"
#include "ui/progress_window.h"

#include <QCoreApplication>
#include <QLocale>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace km {

// The list of what is left where outranks the kind: a Cancelled failure gives Refused (1) when the
// list is empty and Failed (3) when it is not.
ExitStatus exitStatusFor(const CopyFailure& failure)
{
    if (!failure.left.isEmpty())
        return ExitStatus::Failed;
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // that has not been given a status.
    switch (failure.kind) {
    // A half-replaced pair that could not be put right, a run left to end on its own and one a
    // fault inside the program stopped may each have changed something; their messages say what.
    case CopyFailureKind::RepairFailed:
    case CopyFailureKind::Abandoned:
    case CopyFailureKind::ProgramFault:
        return ExitStatus::Failed;
    case CopyFailureKind::MissingSource:
    case CopyFailureKind::SameFile:
    case CopyFailureKind::DestinationIsLink:
    case CopyFailureKind::SourceChanged:
    case CopyFailureKind::SourceOpenedForWriting:
    case CopyFailureKind::Cancelled:
    case CopyFailureKind::System:
    case CopyFailureKind::VerifyMismatch:
    case CopyFailureKind::NoRoom:
    case CopyFailureKind::TooLargeForDrive:
    case CopyFailureKind::DriveMissing:
    case CopyFailureKind::DriveChanged:
    case CopyFailureKind::FolderBusy:
    case CopyFailureKind::LockFailed:
    case CopyFailureKind::LockNameTaken:
    case CopyFailureKind::OpenElsewhere:
    case CopyFailureKind::NotAFile:
    case CopyFailureKind::VolatileDrive:
    case CopyFailureKind::KeepFailed:
    case CopyFailureKind::KeepFolderUnusable:
    case CopyFailureKind::BackupDamaged:
    case CopyFailureKind::BackupMixed:
    case CopyFailureKind::BackupUncheckable:
    case CopyFailureKind::SourceIsLink:
    case CopyFailureKind::InsideKeptFolder:
        return ExitStatus::Refused;
    }
    // Only a value that no case names gets here. It is reported as possibly having changed
    // something, since Refused would promise that nothing was.
    return ExitStatus::Failed;
}

namespace {

QString copyOption(const VariantProfile& profile)
{
    return profile.direction == CopyDirection::ToChosenFolder ? QStringLiteral("--to")
                                                              : QStringLiteral("--from");
}

// The folder an option names, given after it or joined with "=".
struct Taken {
    // Stays true when the folder is missing, so the caller can tell an option without its folder
    // from an argument that is not this option.
    bool matched = false;
    QString value;
    bool missing = false;
};

// Moves i forward only when the folder is a separate argument, so that the caller's loop does not
// read the folder again as an option. An empty folder counts as missing in both forms.
Taken takeOption(const QStringList& arguments, qsizetype& i, const QString& option)
{
    const QString& argument = arguments[i];
    if (argument == option) {
        if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty())
            return { true, {}, true };
        return { true, arguments[++i], false };
    }
    // The equals sign is part of the match, so --tool is not taken for --to. Only the first one
    // splits: --to=/mnt/a=b gives /mnt/a=b.
    if (argument.startsWith(option + QLatin1Char('='))) {
        const QString value = argument.mid(option.size() + 1);
        return { true, value, value.isEmpty() };
    }
    return {};
}

// Starts from a fresh CommandLine, so nothing read before the mistake, such as a folder or
// --notify, is carried along.
CommandLine usage(const QString& hint)
{
    CommandLine line;
    line.action = CommandLine::Action::Usage;
    line.hint = hint;
    return line;
}

} // namespace

CommandLine readCommandLine(const QStringList& arguments, const VariantProfile& profile)
{
    CommandLine line;
    const QString copy = copyOption(profile);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Help discards whatever was read before it and ignores what follows, but a mistake
        // earlier on the line has already returned as a usage error.
        if (argument == QLatin1StringView("--help") || argument == QLatin1StringView("-h"))
            return CommandLine { CommandLine::Action::Help, {}, false, {} };
        if (argument == QLatin1StringView("--version")) {
            // Refuses --version after a copy, a check or another --version; the test in the option
            // loop below refuses the opposite order.
            if (line.action != CommandLine::Action::Window)
                return usage(QStringLiteral("--version goes alone"));
            line.action = CommandLine::Action::Version;
            continue;
        }
        if (argument == QLatin1StringView("--notify")) {
            line.notify = true;
            continue;
        }
        bool known = false;
        for (const auto& [option, action] : { std::pair { copy, CommandLine::Action::Copy },
                 std::pair { QStringLiteral("--check"), CommandLine::Action::Check } }) {
            const Taken taken = takeOption(arguments, i, option);
            if (!taken.matched)
                continue;
            known = true;
            if (taken.missing)
                return usage(QStringLiteral("%1 needs a folder").arg(option));
            if (line.action == CommandLine::Action::Version)
                return usage(QStringLiteral("--version goes alone"));
            // The action is still Window until an option sets it, so this catches both --to A
            // --check B and --to A --to B.
            if (line.action != CommandLine::Action::Window)
                return usage(QStringLiteral("only one of %1 and --check, once").arg(copy));
            line.action = action;
            line.folder = taken.value;
        }
        if (known)
            continue;
        // The other program's copy option ends up here too: the backup program knows --to, so
        // --from is an unknown option to it.
        if (argument.startsWith(QLatin1Char('-')))
            return usage(QStringLiteral("unknown option \u201C%1\u201D").arg(argument));
        return usage(QStringLiteral("unexpected argument \u201C%1\u201D").arg(argument));
    }
    // Checked after the loop because --notify may stand before or after the option it goes with.
    if (line.notify
        && (line.action == CommandLine::Action::Window
            || line.action == CommandLine::Action::Version))
        return usage(QStringLiteral("--notify goes with %1 or --check").arg(copy));
    return line;
}

QString helpText(const VariantProfile& profile)
{
    const bool backup = profile.direction == CopyDirection::ToChosenFolder;
    const QString name = toQString(profile.programTitle);
    const QString copy = copyOption(profile);
    // The exit status lines repeat the values of ExitStatus by hand, so a change to the enum has
    // to be made here as well. All three values are filled in by one arg() call, so a percent sign
    // inside one is not taken for a placeholder.
    return QStringLiteral(
        "Usage: %1 [%2 FOLDER | --check FOLDER] [--notify]\n"
        "Start it in the folder that holds the accounting data files (data.mdb and "
        "Datapay.mdb). With no option it opens its window.\n"
        "\n"
        "  %2 FOLDER     %3, with no window\n"
        "  --check FOLDER  read the backup in FOLDER and every earlier backup kept there, and\n"
        "                  say whether each is whole; nothing is written\n"
        "  --notify        also tell a failure through the desktop's notifications\n"
        "  --version       print the version\n"
        "  -h, --help      print this help\n"
        "\n"
        "Exit status:\n"
        "  0  done (--check: every backup read is whole)\n"
        "  1  refused or stopped: nothing was changed; the message says why\n"
        "  2  the command line is not one %1 takes\n"
        "  3  failed after it may have changed something: the message says what is where\n"
        "  4  --check: a backup is damaged, has no sums, or could not be read\n")
        .arg(name, copy,
            backup ? QStringLiteral("back the data files up into FOLDER")
                   : QStringLiteral("restore the data files from the backup in FOLDER"));
}

QString progressText(const CopyProgress& progress, qint64 elapsedMs)
{
    // An unknown or empty total shows 0% instead of dividing by zero. The division rounds down, so
    // 999 of 1000 shows 99% and 100% appears only when all the work is done.
    const int percent
        = progress.workTotal > 0 ? int(progress.workDone * 100 / progress.workTotal) : 0;
    QString line = QStringLiteral("%1 %2: %3%")
                       .arg(progress.phase == CopyPhase::Checking ? QStringLiteral("Checking")
                                                                  : QStringLiteral("Copying"),
                           progress.fileName)
                       .arg(percent);
    // A speed needs a second of data before it means much.
    if (elapsedMs < 1000 || progress.workDone <= 0)
        return line;
    // The return above keeps both numbers over zero, so the speed can be divided by. With
    // 50,000,000 of 150,000,000 bytes done after 2000 ms, the speed is 25,000,000 bytes a second
    // and 4 seconds are left.
    const double bytesPerSecond = double(progress.workDone) * 1000.0 / double(elapsedMs);
    return line
        + QStringLiteral(", %1/s, %2")
              .arg(QLocale::system().formattedDataSize(
                       qint64(bytesPerSecond), 1, QLocale::DataSizeTraditionalFormat),
                  timeLeftText(
                      qint64(double(progress.workTotal - progress.workDone) / bytesPerSecond))
                      .toLower());
}

CommandLineWorld programWorld(const VariantProfile& profile)
{
    CommandLineWorld world;
    world.say = [](const QString& text) { std::fprintf(stderr, "%s\n", qUtf8Printable(text)); };
    world.result = [](const QString& text) {
        std::fprintf(stdout, "%s\n", qUtf8Printable(text));
        std::fflush(stdout);
    };
    if (::isatty(STDERR_FILENO) == 1) {
        // The line is written over in place; the next message begins on a cleared line.
        world.progress = [](const QString& text) {
            // The carriage return goes back to the start of the line and the escape sequence
            // clears the rest, so a shorter text leaves no tail of a longer one.
            std::fprintf(stderr, "\r\033[K%s", qUtf8Printable(text));
            std::fflush(stderr);
        };
        world.say = [](const QString& text) {
            std::fprintf(stderr, "\r\033[K%s\n", qUtf8Printable(text));
        };
    }
    const QString name = toQString(profile.programTitle);
    const QString desktopId = toQString(profile.desktopId);
    // The two strings are captured by value because the callback outlives this function. The
    // notifier's result is dropped, so a notification that fails does not affect the run.
    world.notify = [name, desktopId](const QString& summary, const QString& body) {
        (void)notifyDesktop(name, desktopId, summary, body);
    };
    return world;
}

// The caller must open the window itself: an Action::Window passed in here would go on to the
// copy, with no folder chosen.
int runCommandLine(const CommandLine& line, const VariantProfile& profile, char* programPath)
{
    const QString name = toQString(profile.programTitle);
    switch (line.action) {
    case CommandLine::Action::Version:
        std::printf("%s %s\n", qUtf8Printable(name), KM_VERSION);
        return 0;
    case CommandLine::Action::Help:
        std::printf("%s", qUtf8Printable(helpText(profile)));
        return 0;
    case CommandLine::Action::Usage:
        std::fprintf(stderr, "%s: %s; see %s --help\n", qUtf8Printable(name),
            qUtf8Printable(line.hint), qUtf8Printable(name));
        return int(ExitStatus::Usage);
    case CommandLine::Action::Window:
    case CommandLine::Action::Copy:
    case CommandLine::Action::Check:
        break;
    }
    // A file-size limit then makes a write fail with EFBIG, which the copy reports, instead of
    // ending the program in the middle of a copy.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the program's own path is handed on, so no option reaches Qt.
    int qtArgc = 1;
    // QCoreApplication keeps references to the count and the array, so both are locals that
    // outlive it; the array ends with a null pointer as argv must.
    char* qtArgv[] = { programPath, nullptr };
    QCoreApplication application(qtArgc, qtArgv);
    QCoreApplication::setApplicationName(name);
    const ExitStatus status = line.action == CommandLine::Action::Check
        ? checkFromCommandLine(line, programWorld(profile))
        : copyFromCommandLine(profile, line, programWorld(profile));
    // A drive that stopped answering may still hold a thread of the run: the program ends
    // without waiting for it, and that thread replaces nothing.
    std::fflush(nullptr);
    // _exit() skips destructors, exit handlers and the flushing of stdio, which is why the streams
    // are flushed just before.
    if (driveWorkLeftRunning())
        ::_exit(int(status));
    return int(status);
}

} // namespace km
