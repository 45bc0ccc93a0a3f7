// The folder lock of a run, on real files in temporary folders: a second run kept out, stale and
// foreign locks, lock calls that fail, a lock taken midway, readers sharing a folder, the lock
// kept fresh, and whatever else stands under the lock file's name.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace km;

namespace {

const QString lockName = QStringLiteral("/.data.mdb.lock");

QByteArray systemText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QByteArray startTimeOf(qint64 pid)
{
    const QByteArray stat = systemText(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(22 - 3);
}

QByteArray hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A lock line as a run writes it; a field left out is missing from the line.
QByteArray lockLine(const QByteArray& host, const QByteArray& boot, qint64 pid,
    const QByteArray& start, const QByteArray& run = "0123456789abcdef")
{
    return "pair-lock host=" + host.toPercentEncoding() + " machine="
        + systemText(QStringLiteral("/etc/machine-id")).toPercentEncoding() + " boot=" + boot
        + " pid=" + QByteArray::number(pid) + " start=" + start + " run=" + run + '\n';
}

QByteArray thisBoot()
{
    return systemText(QStringLiteral("/proc/sys/kernel/random/boot_id"));
}

// A process that was there and has ended, and its start time.
std::pair<qint64, QByteArray> endedProcess()
{
    const pid_t child = test::forkAlone();
    if (child == 0)
        ::_exit(0);
    // Until it is waited for, its entry in /proc stays.
    ::usleep(20000);
    const QByteArray start = startTimeOf(child);
    ::waitpid(child, nullptr, 0);
    return { child, start };
}

// A process that stays while a test runs: another run on this computer, as a lock file sees it.
struct LiveProcess {
    LiveProcess()
    {
        process.start(QStringLiteral("sleep"), { QStringLiteral("60") });
        process.waitForStarted(5000);
    }
    ~LiveProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

// The lock file of a kind of run, written into a folder: for the rows of the tests of a folder
// held through another mount or left by a run that ended.
QByteArray lockOfKind(const QString& kind, const LiveProcess& live)
{
    const QByteArray host = hostName();
    if (kind == QLatin1StringView("other computer"))
        return lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
    if (kind == QLatin1StringView("unprintable name"))
        return lockLine("bad\x1b[31mname\x07" + QByteArray(300, 'x'),
            "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
    if (kind == QLatin1StringView("live here"))
        return lockLine(host, thisBoot(), live.pid(), startTimeOf(live.pid()));
    if (kind == QLatin1StringView("ended here")) {
        const auto [pid, start] = endedProcess();
        return lockLine(host, thisBoot(), pid, start);
    }
    if (kind == QLatin1StringView("earlier boot"))
        return lockLine(
            host, "7c1d9b1e-0000-4000-8000-000000000002", live.pid(), startTimeOf(live.pid()));
    if (kind == QLatin1StringView("pid reused"))
        return lockLine(host, thisBoot(), live.pid(), "1");
    if (kind == QLatin1StringView("this process"))
        return lockLine(host, thisBoot(), ::getpid(), startTimeOf(::getpid()));
    if (kind == QLatin1StringView("cut short here")) {
        const QByteArray line = lockLine(host, thisBoot(), 4242, "123456");
        return line.left(line.indexOf(" boot=") + 8);
    }
    if (kind == QLatin1StringView("cut short elsewhere"))
        return lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456")
            .left(50);
    if (kind == QLatin1StringView("garbage"))
        return QByteArray(3000, '\xff');
    return {}; // "empty": a run cut off between making the file and writing its line
}

// The folder calls of a run, some of the lock calls and opens failing with the given errnos.
// A run locks the source folder first, for writing and then for reading, then the destination:
// lock calls 1 and 2 are the source's, 3 the destination's. Empty locks: every lock call fails.
std::vector<test::FaultyCalls::Rule> failingLocks(
    int lockErr, const QList<int>& locks, int openErr, const QList<int>& opens)
{
    std::vector<test::FaultyCalls::Rule> rules {
        { .call = SystemCalls::Call::Lock, .at = { locks.begin(), locks.end() }, .err = lockErr },
    };
    // Opens of files in a folder; the folders themselves are opened by their paths.
    if (!opens.isEmpty())
        rules.push_back({ .call = SystemCalls::Call::Open,
            .when = [](const SystemCalls::Site& site) { return site.name[0] != '/'; },
            .at = { opens.begin(), opens.end() },
            .err = openErr });
    return rules;
}

// Watches for the lock files in both folders while the copy runs.
struct LockWatch final : CopyMonitor {
    QString source;
    QString destination;
    std::optional<std::pair<bool, bool>> seen;
    void progress(const CopyProgress&) override
    {
        if (!seen)
            seen = std::pair(
                QFile::exists(source + lockName), QFile::exists(destination + lockName));
    }
};

// Leaves the pair in a folder half replaced, as a restore into it that was ended between its
// renames does: the record of the change is there, the previous "data.mdb" set aside.
void halfReplace(const QString& folder)
{
    test::TestDir other;
    test::writeFileOrFail(other.path() + QStringLiteral("/data.mdb"), "a restored ledger");
    test::writeFileOrFail(other.path() + QStringLiteral("/Datapay.mdb"), "a restored payroll");
    const pid_t child = test::forkAlone();
    QVERIFY(child >= 0);
    if (child == 0) {
        test::FaultyCalls calls(
            { { .call = SystemCalls::Call::Rename, .at = { 2 }, .exitCode = 42 } });
        CopyOptions options;
        options.hooks.calls = &calls;
        (void)copyPair(
            planTransfers(CopyDirection::ToWorkingFolder, other.path(), folder), options);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    QVERIFY(QFile::exists(folder + QStringLiteral("/.data.mdb.commit")));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/data.mdb")));
}

} // namespace

class LockTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two runs into one folder at once, from two windows or both programs, or from two computers
    // through one network folder: the second is kept out while the first holds the folder, and
    // leaves the first's temporary copy and its lock alone.
    void aSecondRunIsKeptOut_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("by"); // "flock", or the kind of lock file found there
        QTest::addColumn<QString>("computer"); // as the message names it
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("backup into a folder another run writes into") << backup << "chosen"
                                                                      << "flock" << QString();
        QTest::newRow("restore from a folder another run writes into") << restore << "chosen"
                                                                       << "flock" << QString();
        QTest::newRow("restore into a folder another run reads from") << restore << "working"
                                                                      << "flock" << QString();
        QTest::newRow("backup into a folder another computer writes into") << backup << "chosen"
                                                                           << "other computer"
                                                                           << "office-pc";
        QTest::newRow("restore from a folder another computer writes into") << restore << "chosen"
                                                                            << "other computer"
                                                                            << "office-pc";
        QTest::newRow("restore into a folder another computer writes into") << restore << "working"
                                                                            << "other computer"
                                                                            << "office-pc";
        QTest::newRow("a computer's name that cannot be shown as it is")
            << backup << "chosen"
            << "unprintable name"
            << QStringLiteral("bad[31mname") + QString(64 - 11, QLatin1Char('x')) + QChar(0x2026);
        QTest::newRow("backup into a folder a run here writes into through another mount")
            << backup << "chosen"
            << "live here" << QString();
        QTest::newRow("restore from a folder a run here writes into through another mount")
            << restore << "chosen"
            << "live here" << QString();
    }

    void aSecondRunIsKeptOut()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(QString, by);
        QFETCH(QString, computer);
        test::TestDir dir;
        test::pairOverOldBackup(dir, 1000, 100);
        const QString working = dir.path(QStringLiteral("working"));
        const QString chosen = dir.path(QStringLiteral("chosen"));
        const QString busy = dir.path(held);
        test::writeFileOrFail(
            busy + QStringLiteral("/.data.mdb.partial-00beef"), "the other run's copy");
        const int other = ::open(QFile::encodeName(busy).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(other >= 0);
        const LiveProcess live;
        if (by == QLatin1StringView("flock"))
            QCOMPARE(::flock(other, held == QLatin1StringView("working") ? LOCK_SH : LOCK_EX), 0);
        else
            test::writeFileOrFail(busy + lockName, lockOfKind(by, live));
        const auto before = test::snapshot(busy);

        const CopyFailure failure
            = test::failureOf(planTransfers(CopyDirection(direction), chosen, working));
        ::close(other);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(failure.computer, computer);
        const QString message = failureMessage(failure, backupProfile());
        if (computer.isEmpty()) {
            QVERIFY2(message.contains(QStringLiteral("Another backup or restore is using")),
                qPrintable(message));
        } else {
            QVERIFY2(message.contains(QStringLiteral("Another backup or restore from computer "
                                                     "\u201C%1\u201D is using \u201C%2\u201D")
                                          .arg(computer, busy)),
                qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("delete the file \u201C.data.mdb.lock\u201D")),
                qPrintable(message));
        }
        QCOMPARE(test::snapshot(busy), before);
        // The folder not held was not left with a lock of this run.
        QVERIFY(
            !QFile::exists(dir.path(held == QLatin1StringView("chosen") ? QStringLiteral("working")
                                                                        : QStringLiteral("chosen"))
                + lockName));
    }

    // A lock file that no live run holds: the run takes it over, completes, and leaves none.
    void aStaleLockIsTakenOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a run on this computer whose process has ended") << "ended here";
        QTest::newRow("a run before this computer last started") << "earlier boot";
        QTest::newRow("a process ID now used by another process") << "pid reused";
        QTest::newRow("an earlier run of this process that could not remove it") << "this process";
        QTest::newRow("empty, cut off between making it and writing it") << "empty";
        QTest::newRow("cut short by a power cut, naming this computer") << "cut short here";
        QTest::newRow("cut short by a power cut, naming another computer") << "cut short elsewhere";
        QTest::newRow("not a lock at all, and longer than one") << "garbage";
    }

    void aStaleLockIsTakenOver()
    {
        QFETCH(QString, kind);
        const test::OverOldBackup run(1000, 100);
        const LiveProcess live;
        test::writeFileOrFail(run.chosen + lockName, lockOfKind(kind, live));
        LockWatch watch;
        watch.source = run.working;
        watch.destination = run.chosen;

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {}, &watch);
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        QCOMPARE(test::readFile(run.chosen + QStringLiteral("/data.mdb")), QByteArray(1000, 'd'));
        // The run held the folder by its own lock file, and removed it at its end.
        QVERIFY(watch.seen);
        QCOMPARE(*watch.seen, std::pair(false, true));
        QCOMPARE(test::namesIn(run.chosen), test::backupNames());
    }

    // A run ended while it took over a stale lock leaves its new lock under a name of its own.
    // The next run that holds the lock removes it when it is a lock of a run that is gone, and
    // leaves anything else under such a name alone.
    void aTakeoverCutOffIsClearedAway_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a run on this computer whose process has ended") << "ended here" << true;
        QTest::newRow("a run before this computer last started") << "earlier boot" << true;
        QTest::newRow("a run that is still going") << "live here" << false;
        QTest::newRow("a run on another computer") << "other computer" << false;
        QTest::newRow("cut short") << "cut short here" << false;
        QTest::newRow("a user's file under that name") << "garbage" << false;
    }

    void aTakeoverCutOffIsClearedAway()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        const test::OverOldBackup run(1000, 100);
        const LiveProcess live;
        QByteArray text = lockOfKind(kind, live);
        const QByteArray token = "0123456789abcdef";
        text.replace("run=0123456789abcdef", "run=" + token);
        const QString name = lockName + QStringLiteral(".new-") + QString::fromLatin1(token);
        test::writeFileOrFail(run.chosen + name, text);
        // A folder under such a name is never the program's.
        QVERIFY(QDir().mkdir(run.chosen + lockName + QStringLiteral(".new-notes")));

        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {});
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        QCOMPARE(!QFile::exists(run.chosen + name), removed);
        if (!removed)
            QCOMPARE(test::readFile(run.chosen + name), text);
        QVERIFY(QFileInfo(run.chosen + lockName + QStringLiteral(".new-notes")).isDir());
    }

    // A lock error never lets a run go on unlocked: where flock is refused, the run stops, or
    // where the drive keeps no flock locks, the lock file holds the folder. The folder read from
    // is read without the lock for writing only when no half-replaced pair waits there.
    void lockErrors_data()
    {
        QTest::addColumn<int>("lockErr");
        QTest::addColumn<QList<int>>("locks"); // the lock calls that fail; empty: every one
        QTest::addColumn<QList<int>>("opens"); // the opens that fail, with openErr
        QTest::addColumn<int>("openErr");
        QTest::addColumn<bool>("record"); // a half-replaced pair waits in the source folder
        QTest::addColumn<int>("kind"); // -1: the run completes
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("sourceLockFile"); // the run held the source by a lock file
        const int done = -1;
        const int source = int(CopySide::Source);
        const int destination = int(CopySide::Destination);
        const int lockFailed = int(CopyFailureKind::LockFailed);
        const int repairFailed = int(CopyFailureKind::RepairFailed);
        const QList<int> all;
        const QList<int> none;
        QTest::newRow("a pair waits in the source, put right under its lock file")
            << 0 << none << none << EROFS << true << done << source << false;
        QTest::newRow("the source refuses the lock for writing")
            << EACCES << QList<int> { 1 } << none << EROFS << false << done << source << false;
        QTest::newRow("the source refuses the lock for writing, a pair waits there")
            << EACCES << QList<int> { 1 } << none << EROFS << true << repairFailed << source
            << false;
        QTest::newRow("the source refuses both locks")
            << EACCES << QList<int> { 1, 2 } << none << EROFS << false << lockFailed << source
            << false;
        QTest::newRow("the destination refuses its lock")
            << EACCES << QList<int> { 3 } << none << EROFS << false << lockFailed << destination
            << false;
        QTest::newRow("the destination refuses its lock, a pair waits in the source")
            << EACCES << QList<int> { 3 } << none << EROFS << true << lockFailed << destination
            << false;
        QTest::newRow("no flock on either drive")
            << ENOLCK << all << none << EROFS << false << done << source << true;
        QTest::newRow("no flock on either drive, a pair waits in the source")
            << ENOLCK << all << none << EROFS << true << done << source << true;
        QTest::newRow("no flock on the source, a pair waits there")
            << ENOLCK << QList<int> { 1, 2 } << none << EROFS << true << done << source << true;
        QTest::newRow("no flock on the destination")
            << EOPNOTSUPP << QList<int> { 3 } << none << EROFS << false << done << source << false;
        // The source's first open makes its lock file: what stands under the lock file's name
        // is looked at without opening it.
        QTest::newRow("a read-only source without flock")
            << ENOLCK << all << QList<int> { 1 } << EROFS << false << done << source << false;
        QTest::newRow("a read-only source without flock, a pair waits there")
            << ENOLCK << all << QList<int> { 1 } << EROFS << true << repairFailed << source
            << false;
        QTest::newRow("a source without flock that fails to make its lock file")
            << ENOLCK << all << QList<int> { 1 } << EIO << false << lockFailed << source << false;
    }

    void lockErrors()
    {
        QFETCH(int, lockErr);
        QFETCH(QList<int>, locks);
        QFETCH(QList<int>, opens);
        QFETCH(int, openErr);
        QFETCH(bool, record);
        QFETCH(int, kind);
        QFETCH(int, side);
        QFETCH(bool, sourceLockFile);
        const test::OverOldBackup run(1000, 100);
        if (record)
            halfReplace(run.working);
        const auto sourceBefore = test::snapshot(run.working);
        test::FaultyCalls calls(failingLocks(lockErr, locks, openErr, opens));
        CopyOptions options;
        options.hooks.calls = &calls;
        LockWatch watch;
        watch.source = run.working;
        watch.destination = run.chosen;

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options, &watch);
        QCOMPARE(test::namesIn(run.chosen),
            (report.outcome.ok()
                    ? test::backupNames()
                    : QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        if (kind == -1) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QVERIFY(watch.seen);
            QCOMPARE(*watch.seen, std::pair(sourceLockFile, true));
            // A pair put right first, then read whole.
            QCOMPARE(report.repairs.size(), record ? 1 : 0);
            QCOMPARE(
                test::readFile(run.chosen + QStringLiteral("/data.mdb")), QByteArray(1000, 'd'));
            // What the repair leaves of the earlier run is tidied by the next run that writes
            // there; no lock of this run is left.
            QVERIFY(!QFile::exists(run.working + lockName));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(int(failure.side), side);
        QCOMPARE(test::snapshot(run.chosen), run.before);
        const QString message = failureMessage(failure, backupProfile());
        QVERIFY2(message.contains(QStringLiteral("Nothing was copied")), qPrintable(message));
        if (kind == int(CopyFailureKind::RepairFailed)) {
            // The half-replaced pair is neither read nor touched.
            QCOMPARE(test::snapshot(run.working), sourceBefore);
            QVERIFY2(message.contains(QStringLiteral("left half replaced"))
                    && message.contains(QStringLiteral("cannot be locked for writing")),
                qPrintable(message));
        } else {
            QVERIFY2(message.contains(QStringLiteral("could not be locked")), qPrintable(message));
        }
    }

    // A run on another mount that takes the destination's lock while a copy runs (it judged the
    // lock stale) stops this run before anything is replaced, and this run leaves its lock alone.
    void aLockTakenMidwayStopsTheRun()
    {
        const test::OverOldBackup run(4 << 20, 100);
        const QByteArray theirs
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        struct TakeOver final : CopyMonitor {
            QString lock;
            QByteArray theirs;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (std::exchange(done, true))
                    return;
                const QString temporary = lock + QStringLiteral(".new-test");
                test::writeFileOrFail(temporary, theirs);
                QVERIFY(QFile::exists(lock));
                QCOMPARE(::rename(QFile::encodeName(temporary).constData(),
                             QFile::encodeName(lock).constData()),
                    0);
            }
        } monitor;
        monitor.lock = run.chosen + lockName;
        monitor.theirs = theirs;

        const CopyFailure failure = test::failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {}, &monitor);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(failure.computer, QStringLiteral("office-pc"));
        // The run's note stays for the next run that holds the folder to tidy.
        auto after = test::snapshot(run.chosen);
        QVERIFY(after.remove(QStringLiteral(".data.mdb.runs")));
        auto expected = run.before;
        expected.insert(QStringLiteral(".data.mdb.lock"), theirs);
        QCOMPARE(after, expected);
    }

    // Two backups from one working folder at once, from two windows: both only read it, so both
    // run to the end, each into its own folder, each leaving the whole pair and its sums there. A
    // restore into that folder started meanwhile is kept out, and changes nothing.
    void twoBackupsFromOneWorkingFolder()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString first = dir.createDir(QStringLiteral("first stick"));
        const QString second = dir.createDir(QStringLiteral("second stick"));
        const QString backup = dir.createDir(QStringLiteral("a backup"));
        const test::Pair pair { QByteArray(2 << 20, 'd'), QByteArray(300, 'p') };
        test::putPair(working, pair);
        test::putPair(backup, test::oldPair);
        struct Meanwhile final : CopyMonitor {
            std::function<void()> work;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (!std::exchange(done, true))
                    work();
            }
        } meanwhile;
        CopyReport other;
        CopyReport restore;
        meanwhile.work = [&] {
            other = copyPair(planTransfers(CopyDirection::ToChosenFolder, second, working));
            restore = copyPair(planTransfers(CopyDirection::ToWorkingFolder, backup, working));
        };

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, first, working), {}, &meanwhile);
        QVERIFY(meanwhile.done);
        for (const CopyReport* run : { &report, &std::as_const(other) })
            QVERIFY2(run->outcome.ok(),
                run->outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(run->outcome.failure(), backupProfile())));
        for (const QString& stick : { first, second }) {
            QCOMPARE(test::pairIn(stick), pair);
            QCOMPARE(test::namesIn(stick), test::backupNames());
            QVERIFY(test::sumsAgree(stick));
        }
        QVERIFY(!restore.outcome.ok());
        const CopyFailure& refused = restore.outcome.failure();
        QCOMPARE(int(refused.kind), int(CopyFailureKind::FolderBusy));
        QVERIFY(refused.computer.isEmpty());
        const QString message = failureMessage(refused, restoreProfile());
        QVERIFY2(
            message.contains(
                QStringLiteral("Another backup or restore is using \u201C%1\u201D").arg(working)),
            qPrintable(message));
        QCOMPARE(test::pairIn(working), pair);
        QCOMPARE(test::namesIn(working),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // A run that only reads a folder shares it with another that only reads it, but not with
    // one that writes there. Where a pair an earlier run left half replaced waits there, it
    // cannot be put right while the other reads, and the message says so; nothing in the folder
    // is touched.
    void readersShareAFolder_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("byWriter"); // the other run writes there
        QTest::addColumn<bool>("halfReplaced");
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("a backup beside another backup of the working folder")
            << backup << "working" << false << false;
        QTest::newRow("a restore beside another restore from the backup folder")
            << restore << "chosen" << false << false;
        QTest::newRow("a backup beside another, a half-replaced pair waiting in the working folder")
            << backup << "working" << false << true;
        QTest::newRow("a backup of a working folder a restore writes into")
            << backup << "working" << true << false;
    }

    void readersShareAFolder()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(bool, byWriter);
        QFETCH(bool, halfReplaced);
        const test::OverOldBackup run(1000, 100);
        const QString shared = run.dir.path(held);
        if (halfReplaced)
            halfReplace(shared);
        const auto before = test::snapshot(shared);
        const FileHandle other(
            ::open(QFile::encodeName(shared).constData(), O_RDONLY | O_DIRECTORY));
        QVERIFY(other.valid());
        QCOMPARE(::flock(other.get(), (byWriter ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);

        const CopyReport report
            = copyPair(planTransfers(CopyDirection(direction), run.chosen, run.working));
        QCOMPARE(test::snapshot(shared), before);
        if (byWriter) {
            QVERIFY(!report.outcome.ok());
            QCOMPARE(int(report.outcome.failure().kind), int(CopyFailureKind::FolderBusy));
            QVERIFY(!report.outcome.failure().repairWaits);
            QCOMPARE(test::snapshot(run.chosen), run.before);
            return;
        }
        if (!halfReplaced) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QCOMPARE(test::readFile(run.working + QStringLiteral("/data.mdb")),
                test::readFile(run.chosen + QStringLiteral("/data.mdb")));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QVERIFY(failure.repairWaits);
        QCOMPARE(test::snapshot(run.chosen), run.before);
        const QString message = failureMessage(failure, backupProfile());
        for (const QString& part :
            { QStringLiteral("\u201C%1\u201D holds a pair of data files that an earlier backup or "
                             "restore left half replaced")
                    .arg(shared),
                QStringLiteral("another backup or restore is reading from that folder right now"),
                QStringLiteral("Nothing was copied"),
                QStringLiteral("Wait until it has finished") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // Another computer's lock is a live claim only while its run keeps it fresh. One refreshed
    // within 30 minutes keeps a run out, and the message says when it would count as left over;
    // one left untouched for longer (its computer was turned off in the middle of a run), by this
    // version or an earlier one that never refreshed its lock, is taken over by a run that
    // writes there, with a note of what was found. A run that only reads goes on beside it and
    // leaves it as it is. A lock dated ahead of this computer's clock counts as fresh.
    void otherComputersLocks_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("untouchedMinutes"); // negative: ahead of this clock
        QTest::addColumn<bool>("earlierVersion");
        QTest::addColumn<QString>("outcome"); // "kept out", "taken over" or "read beside"
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("backup into a folder whose lock another computer refreshed just now")
            << backup << "chosen" << 0 << false << "kept out";
        QTest::newRow("backup into a folder whose lock another computer refreshed 29 minutes ago")
            << backup << "chosen" << 29 << false << "kept out";
        QTest::newRow("backup into a folder whose lock another computer left 31 minutes ago")
            << backup << "chosen" << 31 << false << "taken over";
        QTest::newRow("backup into a folder an earlier version locked 10 minutes ago")
            << backup << "chosen" << 10 << true << "kept out";
        QTest::newRow("backup into a folder an earlier version locked three hours ago")
            << backup << "chosen" << 180 << true << "taken over";
        QTest::newRow("backup into a folder whose lock is dated two hours ahead of this clock")
            << backup << "chosen" << -120 << false << "kept out";
        QTest::newRow("restore from a backup folder whose lock another computer left an hour ago")
            << restore << "chosen" << 60 << false << "read beside";
        QTest::newRow("restore into a working folder whose lock another computer left an hour ago")
            << restore << "working" << 60 << false << "taken over";
    }

    void otherComputersLocks()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(int, untouchedMinutes);
        QFETCH(bool, earlierVersion);
        QFETCH(QString, outcome);
        const test::OverOldBackup run(1000, 100);
        const QString folder = run.dir.path(held);
        QByteArray line
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        if (earlierVersion)
            line.replace(" run=0123456789abcdef", "");
        test::writeFileOrFail(folder + lockName, line);
        const QDateTime refreshed = QDateTime::fromSecsSinceEpoch(
            QDateTime::currentSecsSinceEpoch() - qint64(untouchedMinutes) * 60);
        test::setModified(folder + lockName, refreshed);
        LockWatch watch;
        watch.source = direction == int(CopyDirection::ToChosenFolder) ? run.working : run.chosen;
        watch.destination
            = direction == int(CopyDirection::ToChosenFolder) ? run.chosen : run.working;
        const VariantProfile& profile
            = direction == int(CopyDirection::ToChosenFolder) ? backupProfile() : restoreProfile();

        const CopyReport report = copyPair(
            planTransfers(CopyDirection(direction), run.chosen, run.working), {}, &watch);
        if (outcome == QLatin1StringView("kept out")) {
            QVERIFY(!report.outcome.ok());
            const CopyFailure& failure = report.outcome.failure();
            QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
            QCOMPARE(failure.computer, QStringLiteral("office-pc"));
            QCOMPARE(failure.lockRefreshed, refreshed);
            QCOMPARE(test::readFile(folder + lockName), line);
            QCOMPARE(QFileInfo(folder + lockName).lastModified(), refreshed);
            const QString message = failureMessage(failure, profile);
            const QString after
                = QLocale::system().toString(refreshed.addSecs(30 * 60), QLocale::ShortFormat);
            for (const QString& part :
                { QStringLiteral("from computer \u201Coffice-pc\u201D is using \u201C%1\u201D")
                        .arg(folder),
                    QStringLiteral("once it has gone 30 minutes without being refreshed (after "
                                   "%1), and the next backup or restore then takes it over by "
                                   "itself")
                        .arg(after),
                    QStringLiteral("delete the file \u201C.data.mdb.lock\u201D") })
                QVERIFY2(message.contains(part), qPrintable(message));
            return;
        }
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok() ? ""
                                : qPrintable(failureMessage(report.outcome.failure(), profile)));
        QCOMPARE(test::readFile(run.working + QStringLiteral("/data.mdb")),
            test::readFile(run.chosen + QStringLiteral("/data.mdb")));
        if (outcome == QLatin1StringView("read beside")) {
            QVERIFY(report.repairs.isEmpty());
            QCOMPARE(test::readFile(folder + lockName), line);
            QCOMPARE(QFileInfo(folder + lockName).lastModified(), refreshed);
            return;
        }
        // The run held the folder by its own lock file, and removed it at its end.
        QVERIFY(watch.seen);
        QCOMPARE(watch.seen->second, true);
        QVERIFY(!QFile::exists(folder + lockName));
        QCOMPARE(report.repairs.size(), 1);
        const RepairNote& note = report.repairs.first();
        QCOMPARE(int(note.action), int(RepairAction::LockTakenOver));
        QCOMPARE(note.folder, folder);
        QCOMPARE(note.computer, QStringLiteral("office-pc"));
        QCOMPARE(note.lockRefreshed, refreshed);
        QVERIFY(letsRunGoOn(note.action));
        const QString message = repairMessage(note);
        for (const QString& part :
            { QStringLiteral("\u201C%1\u201D held the lock file \u201C.data.mdb.lock\u201D of a "
                             "backup or restore from computer \u201Coffice-pc\u201D, last "
                             "refreshed %2")
                    .arg(folder, QLocale::system().toString(refreshed, QLocale::ShortFormat)),
                QStringLiteral("refreshes its lock every 5 minutes"),
                QStringLiteral("This backup or restore took the lock over.") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // While a run holds a lock file it keeps it fresh, so that another computer sees the run is
    // still going; once another run has taken the lock over, it is never touched again.
    void aRunKeepsItsLockFresh()
    {
        const test::OverOldBackup run(4 << 20, 100);
        struct Watch final : CopyMonitor {
            QString lock;
            QByteArray theirs;
            bool refreshed = false;
            bool leftAlone = false;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (std::exchange(done, true))
                    return;
                const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-2 * 3600);
                test::setModified(lock, longAgo);
                QDeadlineTimer deadline(10000);
                while (!deadline.hasExpired() && QFileInfo(lock).lastModified() <= longAgo)
                    QThread::msleep(5);
                refreshed = QFileInfo(lock).lastModified() > longAgo;
                // Another run takes the lock over, as a run on another mount that judged it stale.
                const QString temporary = lock + QStringLiteral(".new-test");
                test::writeFileOrFail(temporary, theirs);
                test::setModified(temporary, longAgo);
                QCOMPARE(::rename(QFile::encodeName(temporary).constData(),
                             QFile::encodeName(lock).constData()),
                    0);
                // Many refresh intervals go by.
                QThread::msleep(300);
                leftAlone
                    = QFileInfo(lock).lastModified() == longAgo && test::readFile(lock) == theirs;
            }
        } watch;
        watch.lock = run.chosen + lockName;
        watch.theirs
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        CopyOptions options;
        options.hooks.lockRefreshMs = 20;

        const CopyFailure failure = test::failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options, &watch);
        QVERIFY(watch.done);
        QVERIFY(watch.refreshed);
        QVERIFY(watch.leftAlone);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(test::readFile(watch.lock), watch.theirs);
    }

    // A drive that stops answering while the lock file is refreshed holds up only the refresh:
    // the run completes, and ends without waiting for it.
    void aHungRefreshNeverHoldsUpTheRun()
    {
        // Held past the test's own end by the refresh left waiting, as long as the process lives.
        struct HangingRefresh final : SystemCalls {
            std::thread::id runThread = std::this_thread::get_id();
            std::mutex mutex;
            std::condition_variable changed;
            bool hanging = false;
            bool answer = false;
            bool returned = false;
            int before(const Site& site) override
            {
                if (site.call != Call::SetTimes || std::this_thread::get_id() == runThread)
                    return 0;
                std::unique_lock guard(mutex);
                hanging = true;
                changed.notify_all();
                changed.wait_for(guard, std::chrono::seconds(60), [&] { return answer; });
                return 0;
            }
            void after(const Site& site, long long) override
            {
                if (site.call != Call::SetTimes || std::this_thread::get_id() == runThread)
                    return;
                const std::lock_guard guard(mutex);
                returned = true;
                changed.notify_all();
            }
        };
        static HangingRefresh calls;
        struct WaitForHang final : CopyMonitor {
            HangingRefresh* calls = nullptr;
            bool hung = false;
            void progress(const CopyProgress&) override
            {
                std::unique_lock guard(calls->mutex);
                hung = hung || calls->changed.wait_for(guard, std::chrono::seconds(10), [&] {
                    return calls->hanging;
                });
            }
        } monitor;
        monitor.calls = &calls;
        const test::OverOldBackup run(1 << 20, 100);
        CopyOptions options;
        options.hooks.calls = &calls;
        options.hooks.lockRefreshMs = 10;

        QElapsedTimer clock;
        clock.start();
        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working),
                options, &monitor);
        const qint64 took = clock.elapsed();
        QVERIFY(monitor.hung);
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        {
            std::unique_lock guard(calls.mutex);
            QVERIFY(!calls.returned);
            calls.answer = true;
            calls.changed.notify_all();
            QVERIFY(calls.changed.wait_for(
                guard, std::chrono::seconds(10), [&] { return calls.returned; }));
        }
        QVERIFY2(took < 30000, qPrintable(QString::number(took)));
        QCOMPARE(test::namesIn(run.chosen), test::backupNames());
    }

    // Something that is not a plain file under the lock file's name is no lock of the program's.
    // A run that must make its lock there is refused with what stands there and where, that it
    // is not the program's and what to do (a retry changes nothing); a pipe is never opened and
    // a link never followed. A run that only reads the folder needs no lock file, and goes on.
    void somethingElseUnderTheLockName_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("what"); // "folder", "link", "dangling link" or "pipe"
        QTest::addColumn<bool>("halfReplaced"); // a pair waits in the working folder
        QTest::addColumn<bool>("refused");
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("a folder where a backup writes") << backup << "chosen"
                                                        << "folder" << false << true;
        QTest::newRow("a link to a lock elsewhere where a backup writes")
            << backup << "chosen"
            << "link" << false << true;
        QTest::newRow("a link to nothing where a backup writes")
            << backup << "chosen"
            << "dangling link" << false << true;
        QTest::newRow("a pipe where a backup writes") << backup << "chosen"
                                                      << "pipe" << false << true;
        QTest::newRow("a pipe in the working folder a restore writes into")
            << restore << "working"
            << "pipe" << false << true;
        QTest::newRow("a pipe in the working folder a backup reads") << backup << "working"
                                                                     << "pipe" << false << false;
        QTest::newRow("a folder in the backup folder a restore reads")
            << restore << "chosen"
            << "folder" << false << false;
        QTest::newRow("a pipe in the working folder a backup must put right first")
            << backup << "working"
            << "pipe" << true << true;
    }

    void somethingElseUnderTheLockName()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(QString, what);
        QFETCH(bool, halfReplaced);
        QFETCH(bool, refused);
        test::OverOldBackup run(1000, 100);
        const QString folder = run.dir.path(held);
        // The run the half-replaced pair was left by left its lock too, which anything put there
        // stands in place of.
        if (halfReplaced) {
            halfReplace(folder);
            QVERIFY(QFile::remove(folder + lockName));
        }
        const QString elsewhere = run.dir.createFile(QStringLiteral("elsewhere/lock"),
            lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456"));
        const QByteArray standing = QFile::encodeName(folder + lockName);
        if (what == QLatin1StringView("folder"))
            QVERIFY(QDir().mkdir(folder + lockName));
        else if (what == QLatin1StringView("link"))
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), standing.constData()), 0);
        else if (what == QLatin1StringView("dangling link"))
            QCOMPARE(::symlink("nowhere", standing.constData()), 0);
        else
            QCOMPARE(::mkfifo(standing.constData(), 0644), 0);
        struct stat before { };
        QCOMPARE(::lstat(standing.constData(), &before), 0);
        const QByteArray lockBefore = test::readFile(elsewhere);
        // Every open of what stands under the lock file's name in that folder, but the one that
        // only makes a new file there and fails where anything stands.
        struct stat folderInfo { };
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &folderInfo), 0);
        const ino_t folderNode = folderInfo.st_ino;
        QList<int> flags;
        test::FaultyCalls calls;
        calls.add({ .call = SystemCalls::Call::Open,
            .when =
                [folderNode](const SystemCalls::Site& site) {
                    struct stat in { };
                    return site.name && std::strcmp(site.name, ".data.mdb.lock") == 0
                        && (site.flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)
                        && ::fstat(site.fd, &in) == 0 && in.st_ino == folderNode;
                },
            .run =
                [&flags](const SystemCalls::Site& site) {
                    flags << site.flags;
                    return 0;
                } });
        CopyOptions options;
        options.hooks.calls = &calls;
        const VariantProfile& profile
            = direction == int(CopyDirection::ToChosenFolder) ? backupProfile() : restoreProfile();

        const CopyReport report
            = copyPair(planTransfers(CopyDirection(direction), run.chosen, run.working), options);
        QVERIFY(flags.isEmpty());
        struct stat after { };
        QCOMPARE(::lstat(standing.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(test::readFile(elsewhere), lockBefore);
        if (!refused) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), profile)));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::LockNameTaken));
        const QString message = failureMessage(failure, profile);
        const QString kind = what == QLatin1StringView("folder") ? QStringLiteral("a folder")
            : what == QLatin1StringView("link")
            ? QStringLiteral("a link to \u201C%1\u201D").arg(elsewhere)
            : what == QLatin1StringView("dangling link")
            ? QStringLiteral("a link to \u201Cnowhere\u201D")
            : QStringLiteral("a pipe (FIFO)");
        for (const QString& part :
            { QStringLiteral("In \u201C%1\u201D, \u201C.data.mdb.lock\u201D is %2, not the lock "
                             "file this program makes there")
                    .arg(folder, kind),
                QStringLiteral("something else put it there; it was left as it is"),
                QStringLiteral("Nothing was copied"), QStringLiteral("Rename or remove it") })
            QVERIFY2(message.contains(part), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("try again")), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("could not be locked")), qPrintable(message));
        if (held == QLatin1StringView("working"))
            QCOMPARE(test::snapshot(run.chosen), run.before);
    }
};

QTEST_GUILESS_MAIN(LockTest)
#include "lock_test.moc"
