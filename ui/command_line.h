#pragma once

// The programs' second way in: a backup (kestrune --to FOLDER), a restore (morvane --from FOLDER)
// or a check of a backup folder (--check FOLDER), with no window. It is the window's run: the
// request is built by the same function from what the command line chose, with every check the
// window's run has; nothing is asked, and where the window would show a message the same text
// goes to standard error, and the program ends with one of the statuses below (which the manual
// pages list). With no argument the window opens, as before; an argument the program does not
// know is a usage error, and no window opens.

#include "core/copy_failure.h"
#include "core/variant_profile.h"
#include "engine/run/run.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace km {

enum class ExitStatus {
    Done = 0, // the copy is complete, or every backup checked is whole
    Refused = 1, // refused or stopped before anything was changed; the message says why
    Usage = 2, // the command line is not one the program takes
    Failed = 3, // failed after it may have changed something: what is where is in the message
    NotWhole = 4, // --check: a backup read is damaged, has no sums, or could not be read
};

// The one place a failed run's status is decided: a failure that lists what is where, or that
// cut off a run that may have begun to change the pair, is Failed; every other one is Refused.
ExitStatus exitStatusFor(const CopyFailure& failure);

struct CommandLine {
    enum class Action { Window, Version, Help, Copy, Check, Usage };
    Action action = Action::Window;
    QString folder; // for Copy and Check
    bool notify = false; // tell a failure through the desktop's notifications too
    QString hint; // for Usage: what is wrong, in one line
};

// Reads the arguments that follow the program's name.
CommandLine readCommandLine(const QStringList& arguments, const VariantProfile& profile);

// What --help prints: how the program is started, its options and its exit statuses.
QString helpText(const VariantProfile& profile);

// What a run from the command line meets; each is the program's own where left empty, and a test
// gives its own.
struct CommandLineWorld {
    QString workingFolder; // the current folder when empty
    std::function<void(const QString&)> say; // a message, to standard error
    std::function<void(const QString&)> result; // the result lines, to standard output
    // The progress line, rewritten in place; none when standard error is not a terminal.
    std::function<void(const QString&)> progress;
    std::function<void(const QString& summary, const QString& body)> notify;
    CopyHooks hooks;
    // How long the working folder's repair, or a check between two reads, may go without an
    // answer from the drive before the program gives up on it.
    int answerLimitMs = 30000;
};

// The program's own world: standard error and output, a progress line on a terminal, the
// desktop's notification service.
CommandLineWorld programWorld(const VariantProfile& profile);

ExitStatus copyFromCommandLine(
    const VariantProfile& profile, const CommandLine& line, const CommandLineWorld& world);
ExitStatus checkFromCommandLine(const CommandLine& line, const CommandLineWorld& world);

// The line of a run in progress, as the terminal shows it.
QString progressText(const CopyProgress& progress, qint64 elapsedMs);

// Runs what the command line asks for, other than the window, and returns the exit status.
int runCommandLine(const CommandLine& line, const VariantProfile& profile, char* programPath);

} // namespace km
