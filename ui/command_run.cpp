// A backup or restore, and the check of a backup folder, from the command line.
#include "core/errno_meaning.h"
#include "core/error_numbers.h"
#include "core/path_text.h"
#include "core/program_fault.h"
#include "platform/copy_job.h"
#include "platform/drive_answer.h"
#include "platform/drive_probe.h"
#include "platform/program.h"
#include "ui/command_line.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace km {

namespace {

// Set from a signal (Ctrl+C, or the service manager stopping the unit): the run is asked to stop
// as Cancel would ask it.
std::atomic<bool> stopAsked { false };

void askStop(int)
{
    stopAsked.store(true);
}

// A folder as the messages name it.
QString quoted(const QString& folder)
{
    return QStringLiteral("\u201C%1\u201D").arg(QDir::toNativeSeparators(folder));
}

QString userName()
{
    if (const passwd* entry = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

// Where the desktops mount a stick: /media/USER/LABEL (or straight under /media, as some set-ups
// do) and /run/media/USER/LABEL. A folder there that no mount there holds is an empty mount point
// or a stick's folder with no stick: the mount point the folder's drive should be at, so that
// the run refuses it as a drive that is not plugged in, never copying onto the system disk.
QString missingStickMount(const QString& folder, const std::optional<MountEntry>& holding)
{
    for (const QString& media : { QStringLiteral("/media"), QStringLiteral("/run/media") }) {
        if (!isUnder(folder, media) || folder == media)
            continue;
        if (holding && isUnder(holding->mountPoint, media) && holding->mountPoint != media)
            return {};
        const QStringList parts = folder.mid(media.size() + 1).split(QLatin1Char('/'));
        const bool perUser = media != QLatin1StringView("/media") || parts[0] == userName();
        if (perUser && parts.size() >= 2)
            return media + QLatin1Char('/') + parts[0] + QLatin1Char('/') + parts[1];
        return media + QLatin1Char('/') + parts[0];
    }
    return {};
}

// The folder the command line names, as the window hands over the one the user chose: its
// drive now, and the mount that holds it.
ChosenFolder chosenFolderFor(const QString& named, const QString& working)
{
    const QString folder = QDir::cleanPath(QDir(working).absoluteFilePath(named));
    ChosenFolder chosen { folder, std::nullopt, {}, {} };
    chosen.device = probeWithin<std::optional<quint64>>(pathBytes(folder), [folder] {
        return deviceOf(folder);
    }).value_or(std::nullopt);
    const std::optional<MountEntry> mount = mountHolding(folder);
    if (const QString stick = missingStickMount(folder, mount); !stick.isEmpty()) {
        chosen.mountPoint = stick;
        return chosen;
    }
    chosen.mountPoint = mount ? mount->mountPoint : QString();
    chosen.mountDevice = mount ? mount->deviceId : QString();
    return chosen;
}

QString firstLine(const QString& message)
{
    return message.section(QLatin1Char('\n'), 0, 0);
}

// The start-up repair the window makes of the working folder, waited for at most the limit; what
// it found is told. A drive that does not answer is given up on: the message that refuses the run.
std::optional<QString> repairWorkingFolder(const QString& folder, const CommandLineWorld& world)
{
    beginDriveWork();
    const auto answer
        = askOnThread<std::optional<RepairNote>>([folder] { return repairFolderAtStart(folder); },
            [](const std::shared_ptr<DriveAnswer<std::optional<RepairNote>>>&) { endDriveWork(); });
    if (!answer->waitFor(std::chrono::milliseconds(world.answerLimitMs)))
        return QStringLiteral("The drive that holds %1 is not answering, so it cannot be checked "
                              "for a backup or restore that was cut off. Nothing was copied.")
            .arg(quoted(folder));
    std::optional<RepairNote> note = answer->value().value_or(std::nullopt);
    if (const std::exception_ptr fault = answer->fault())
        note = programFaultNote(folder, faultDetail(fault));
    if (note)
        world.say(repairMessage(*note));
    return std::nullopt;
}

// One run on its worker, as the window's session runs it, with the event loop going on
// meanwhile: a stop asked for by a signal, a run that does not stop within the limit left to end
// on its own.
CopyReport runJob(const RunRequest& request, const CommandLineWorld& world)
{
    CopyJob* job = new CopyJob(request.pair, request.options);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    CopyReport report;
    bool ended = false;
    const auto finish = [&](CopyReport what) {
        if (ended)
            return;
        ended = true;
        report = std::move(what);
        loop.quit();
    };
    QObject::connect(job, &CopyJob::progressed, &loop, [&](const CopyProgress& progress) {
        if (world.progress)
            world.progress(progressText(progress, clock.elapsed()));
    });
    QObject::connect(job, &CopyJob::finished, &loop, [&] { finish(job->report()); });
    QTimer stopTimer;
    stopTimer.setSingleShot(true);
    stopTimer.setInterval(request.options.hooks.stopLimitMs);
    QObject::connect(&stopTimer, &QTimer::timeout, &loop, [&] {
        if (job->workerEnded()) {
            job->wait();
            finish(job->report());
            return;
        }
        const bool beforeCommit = job->abandon();
        job = nullptr; // it deletes itself once its worker ends
        CopyReport left;
        left.outcome = Outcome(
            wholeRunFailure(CopyFailureKind::Abandoned, toInt(ErrorNumber::DeviceUnavailable),
                request.pair[0].sourceFolder, request.pair[0].destinationFolder, !beforeCommit));
        finish(std::move(left));
    });
    QTimer signalWatch;
    signalWatch.setInterval(100);
    QObject::connect(&signalWatch, &QTimer::timeout, &loop, [&] {
        if (stopAsked.load() && job && !stopTimer.isActive() && job->requestStop())
            stopTimer.start();
    });
    signalWatch.start();
    job->start();
    loop.exec();
    if (job) {
        job->wait();
        delete job;
    }
    return report;
}

} // namespace

ExitStatus copyFromCommandLine(
    const VariantProfile& profile, const CommandLine& line, const CommandLineWorld& world)
{
    const QString working
        = world.workingFolder.isEmpty() ? QDir::currentPath() : world.workingFolder;
    const auto tell = [&](const QString& message) {
        world.say(message);
        if (line.notify && world.notify)
            world.notify(QStringLiteral("%1 failed").arg(toQString(profile.programTitle)),
                firstLine(message));
    };
    stopAsked.store(false);
    const auto previousInt = std::signal(SIGINT, askStop);
    const auto previousTerm = std::signal(SIGTERM, askStop);
    const auto restore = qScopeGuard([&] {
        std::signal(SIGINT, previousInt);
        std::signal(SIGTERM, previousTerm);
    });
    if (const std::optional<QString> refused = repairWorkingFolder(working, world)) {
        tell(*refused);
        return ExitStatus::Refused;
    }
    RunRequest request = requestFor(profile, chosenFolderFor(line.folder, working), working);
    request.options.hooks = world.hooks;
    const CopyReport report = runJob(request, world);
    if (world.progress)
        world.progress(QString());
    for (const RepairNote& note : report.repairs) {
        // An unrepaired folder is the run's own failure, told below.
        if (letsRunGoOn(note.action))
            world.say(repairMessage(note));
    }
    if (report.outcome.ok()) {
        world.result(toQString(profile.completionText));
        return ExitStatus::Done;
    }
    const CopyFailure& failure = report.outcome.failure();
    const QString message = failure.kind == CopyFailureKind::Cancelled
        ? QStringLiteral("Stopped. Nothing was replaced.")
        : failureMessage(failure, profile);
    tell(message);
    return exitStatusFor(failure);
}

namespace {

// A folder's name as a line of the check shows it: a name found on the drive may hold a line
// break or another control character, which would start a line of its own (a forged "Whole:")
// or move the terminal's cursor; each is shown as "?".
QString shownFolder(const QString& folder)
{
    QString shown = QDir::toNativeSeparators(folder);
    for (QChar& c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    }
    return shown;
}

QString checkLine(const BackupCheck& check)
{
    const QString folder = shownFolder(check.folder);
    const QString made = check.made.isValid()
        ? QStringLiteral(" (made %1)")
              .arg(check.made.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")))
        : QString();
    const QString problems = check.problems.join(QStringLiteral("; "));
    switch (check.state) {
    case BackupState::Whole:
        return QStringLiteral("Whole: %1%2").arg(folder, made);
    case BackupState::Damaged:
        return QStringLiteral("Damaged: %1%2: %3").arg(folder, made, problems);
    case BackupState::WithoutSums:
        return QStringLiteral("Without sums: %1: made before backups kept sums, or by hand, so it "
                              "cannot be checked%2")
            .arg(folder, problems.isEmpty() ? QString() : QStringLiteral("; ") + problems);
    case BackupState::SumsUnusable:
        return QStringLiteral("Cannot be checked: %1: %2").arg(folder, problems);
    case BackupState::Unreadable:
        return QStringLiteral("Not read to the end: %1%2: %3").arg(folder, made, problems);
    }
    return {};
}

} // namespace

ExitStatus checkFromCommandLine(const CommandLine& line, const CommandLineWorld& world)
{
    const QString working
        = world.workingFolder.isEmpty() ? QDir::currentPath() : world.workingFolder;
    const QString folder = QDir::cleanPath(QDir(working).absoluteFilePath(line.folder));
    const auto tell = [&](const QString& message) {
        world.say(message);
        if (line.notify && world.notify)
            world.notify(QStringLiteral("The check of a backup failed"), firstLine(message));
    };
    // The check reads on a thread of its own, and tells between two reads that it goes on: a
    // drive that does not answer for the limit is given up on, whatever it holds.
    auto heartbeat = std::make_shared<std::atomic<qint64>>(0);
    QElapsedTimer clock;
    clock.start();
    beginDriveWork();
    SystemCalls* calls = world.hooks.calls;
    const auto answer = askOnThread<BackupChecks>(
        [folder, calls, heartbeat, clock] {
            return checkBackups(folder, calls, [heartbeat, clock] {
                heartbeat->store(clock.elapsed());
                return false;
            });
        },
        [](const std::shared_ptr<DriveAnswer<BackupChecks>>&) { endDriveWork(); });
    while (!answer->waitFor(std::chrono::milliseconds(100))) {
        if (clock.elapsed() - heartbeat->load() > world.answerLimitMs) {
            tell(QStringLiteral("The drive that holds %1 stopped answering, so the check was "
                                "given up; nothing was written.")
                     .arg(quoted(folder)));
            return ExitStatus::NotWhole;
        }
    }
    if (const std::exception_ptr fault = answer->fault()) {
        tell(QStringLiteral("The check of %1 was stopped by a fault inside the program (%2); "
                            "nothing was written.")
                 .arg(quoted(folder), faultDetail(fault)));
        return ExitStatus::NotWhole;
    }
    const BackupChecks checks = answer->value().value_or(BackupChecks {});
    if (checks.err != 0) {
        tell(QStringLiteral("%1 cannot be read (%2), so no backup in it was checked.")
                 .arg(quoted(folder), plainReason(checks.err)));
        return ExitStatus::Refused;
    }
    if (checks.backups.isEmpty()) {
        tell(QStringLiteral("%1 holds no backup of data.mdb and Datapay.mdb.").arg(quoted(folder)));
        return ExitStatus::Refused;
    }
    int whole = 0;
    for (const BackupCheck& check : checks.backups) {
        world.result(checkLine(check));
        whole += check.state == BackupState::Whole ? 1 : 0;
    }
    const qsizetype read = checks.backups.size();
    if (whole == read) {
        world.result(read == 1 ? QStringLiteral("The backup is whole.")
                               : QStringLiteral("All %1 backups are whole.").arg(read));
        return ExitStatus::Done;
    }
    if (read == 1)
        tell(QStringLiteral("The backup in %1 is not whole; the line above says why.")
                 .arg(quoted(folder)));
    else
        tell(QStringLiteral("%1 of the %2 backups in %3 %4 not whole; the lines above say which.")
                 .arg(read - whole)
                 .arg(read)
                 .arg(quoted(folder),
                     read - whole == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    return ExitStatus::NotWhole;
}

} // namespace km
