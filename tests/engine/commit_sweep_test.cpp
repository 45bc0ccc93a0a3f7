// The sweep: every folder call of a whole run, in both directions, on a real file system, is in
// turn failed with a real errno (once, or from then on, as a drive that goes away), the process
// is ended right there, or the call throws std::bad_alloc (a fault inside the program), which the
// run must turn into its failure. After each, the folder must hold a whole pair (after the repair
// a program makes at its next start, where one is due), the sources must be untouched, what the
// run said must be true of what is on the drive, and the next run must complete and leave
// nothing behind but the pair (and in a backup folder, its sums file), no lock file either: a run
// ended at any call leaves its lock file, which the next one takes over as its process is gone.
// A backup folder's sums file always says what the pair beside it holds, the old pair's or the
// new one's; a restore reads the backup's and leaves it as it was. A repair while another program
// holds the half-replaced "data.mdb" open never moves it.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/commit/commit.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDirIterator>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

// EndProcessHeld: the process ends, then another program (the accounting program, say) opens
// "data.mdb" before the next start repairs the folder. Throw: the call throws std::bad_alloc, a
// fault inside the program, which the run must turn into its failure.
enum class Mode { Count, FailOnce, FailFromThen, EndProcess, EndProcessHeld, Throw };

constexpr int endedAtCall = 42;

// The sweep's one rule: the call numbered at (counting every call of the run) fails with err, or
// it and every later one do, or the process ends there.
std::vector<test::FaultyCalls::Rule> sweepRules(Mode mode, int at, int err)
{
    switch (mode) {
    case Mode::Count:
        return {};
    case Mode::FailOnce:
        return { { .at = { at }, .err = err } };
    case Mode::FailFromThen:
        return { { .from = at, .err = err } };
    case Mode::EndProcess:
    case Mode::EndProcessHeld:
        return { { .at = { at }, .exitCode = endedAtCall } };
    case Mode::Throw:
        // A descriptor is closed by a destructor, and nothing in a close allocates.
        return { { .at = { at }, .run = [](const SystemCalls::Site& site) -> int {
                      if (site.call != SystemCalls::Call::Close)
                          throw std::bad_alloc();
                      return 0;
                  } } };
    }
    return {};
}

using test::Pair;
using test::pairIn;
using test::putPair;

using test::newPair;
using test::oldPair;

// The working folder and the chosen one of a run, the new pair on the side it is copied from.
struct Fixture : test::PairRun {
    explicit Fixture(CopyDirection way)
        : PairRun(way, newPair)
    {
    }
    // What each folder holds once a run has completed there: the pair, and in the backup
    // folder its sums file.
    QStringList namesAfter(const QString& folder) const
    {
        if (folder == chosen)
            return test::backupNames();
        return { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") };
    }
};

// What the run said about the folder must be what is there.
void checkToldTruly(const Fixture& fixture, const CopyReport& report, const VariantProfile& profile)
{
    if (report.outcome.ok()) {
        QCOMPARE(pairIn(fixture.to), newPair);
        QVERIFY2(test::sumsAgree(fixture.chosen), "the backup's sums do not fit its pair");
        return;
    }
    const CopyFailure& failure = report.outcome.failure();
    const QString message = failureMessage(failure, profile);
    // A fault inside the program says so; once the run had begun to put the new pair in place,
    // the pair there is the repair's to put right.
    if (failure.kind == CopyFailureKind::ProgramFault) {
        QVERIFY2(message.contains(QStringLiteral("fault inside this program"))
                && message.contains(QStringLiteral("Technical detail: std::bad_alloc")),
            qPrintable(message));
        if (failure.committing) {
            QVERIFY(failure.left.isEmpty());
            QVERIFY2(message.contains(QStringLiteral("puts it right before it copies anything")),
                qPrintable(message));
            return;
        }
    }
    if (failure.left.isEmpty()) {
        QCOMPARE(pairIn(fixture.to), oldPair);
        QVERIFY2(test::sumsAgree(fixture.chosen), "the backup's sums do not fit its pair");
        QVERIFY2(message.contains(QStringLiteral("unchanged"))
                || message.contains(QStringLiteral("Nothing was copied")),
            qPrintable(message));
        return;
    }
    QVERIFY2(message.contains(QStringLiteral("could not be undone")), qPrintable(message));
    const std::array<QByteArray, 2> news { newPair.data, newPair.pay };
    const std::array<QByteArray, 2> olds { oldPair.data, oldPair.pay };
    QCOMPARE(failure.left.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const FileLeft& file = failure.left[i];
        const QString target = fixture.to + QLatin1Char('/') + file.fileName;
        const QString kept = fixture.to + QLatin1Char('/') + file.previousName;
        switch (file.state) {
        case FileState::Previous:
            QCOMPARE(test::readFile(target), olds[std::size_t(i)]);
            break;
        case FileState::New:
            QCOMPARE(test::readFile(target), news[std::size_t(i)]);
            QCOMPARE(test::readFile(kept), olds[std::size_t(i)]);
            break;
        case FileState::MovedAside:
            QVERIFY(!QFile::exists(target));
            QCOMPARE(test::readFile(kept), olds[std::size_t(i)]);
            QCOMPARE(
                test::readFile(fixture.to + QLatin1Char('/') + file.newName), news[std::size_t(i)]);
            break;
        case FileState::Absent:
        case FileState::Unknown:
            QFAIL("a file of a pair that existed is told as absent or unknown");
        }
    }
}

// After the repair a program makes when it starts, the pair is whole; the next run completes
// and leaves only the pair.
void checkRepairedAndUsable(const Fixture& fixture, std::optional<Pair> expected)
{
    const std::optional<RepairNote> note = repairFolderAtStart(fixture.to);
    if (note) {
        QVERIFY2(note->action != RepairAction::NotRepaired, qPrintable(repairMessage(*note)));
        const Pair now = pairIn(fixture.to);
        QCOMPARE(now, note->action == RepairAction::PutBack ? oldPair : newPair);
    }
    const Pair now = pairIn(fixture.to);
    QVERIFY2(now == oldPair || now == newPair, "the pair is mixed");
    QVERIFY2(test::sumsAgree(fixture.chosen), "the pair and its sums are mixed");
    if (expected)
        QCOMPARE(now, *expected);
    QCOMPARE(pairIn(fixture.from), newPair);

    const CopyReport again = fixture.run(nullptr);
    QVERIFY2(again.outcome.ok(),
        again.outcome.ok() ? ""
                           : qPrintable(failureMessage(again.outcome.failure(), backupProfile())));
    QCOMPARE(pairIn(fixture.to), newPair);
    QVERIFY(test::sumsAgree(fixture.chosen));
    QCOMPARE(test::namesIn(fixture.to), fixture.namesAfter(fixture.to));
    QCOMPARE(test::namesIn(fixture.from), fixture.namesAfter(fixture.from));
}

// Everything under a folder, names and contents, but a lock file.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The lock file of a run that was ended is its own, taken over by the repair.
        if (it.fileName() != QLatin1StringView(".data.mdb.lock"))
            files.insert(path, test::readFile(path));
    }
    return files;
}

// A repair while another program holds "data.mdb" open never moves it: either it can do its
// work without that file, or it changes nothing at all and says which program holds it.
void checkRepairLeavesHeldFile(const Fixture& fixture)
{
    const QString data = fixture.to + QStringLiteral("/data.mdb");
    if (!QFile::exists(data))
        return;
    QProcess holder;
    holder.setWorkingDirectory(fixture.to);
    holder.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("exec 3<data.mdb; echo open; exec sleep 60") });
    QVERIFY(holder.waitForReadyRead(10000));
    const QByteArray before = test::readFile(data);
    const auto tree = treeOf(fixture.to);
    const std::optional<RepairNote> note = repairFolderAtStart(fixture.to);
    QCOMPARE(test::readFile(data), before);
    if (note && note->action == RepairAction::Held) {
        QCOMPARE(treeOf(fixture.to), tree);
        QVERIFY2(repairMessage(*note).contains(QStringLiteral("\u201Csleep\u201D")),
            qPrintable(repairMessage(*note)));
    } else if (note) {
        QVERIFY2(letsRunGoOn(note->action), qPrintable(repairMessage(*note)));
    }
    holder.kill();
    holder.waitForFinished();
}

int callsOfAWholeRun(CopyDirection direction)
{
    const Fixture fixture(direction);
    test::FaultyCalls counter(sweepRules(Mode::Count, 0, 0));
    const CopyReport report = fixture.run(&counter);
    if (!report.outcome.ok())
        return 0;
    return counter.calls();
}

} // namespace

class CommitSweepTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyCall_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("call");
        const struct {
            const char* name;
            Mode mode;
            int err;
        } modes[] = {
            { "fails with EIO", Mode::FailOnce, EIO },
            { "fails with ENOSPC", Mode::FailOnce, ENOSPC },
            { "and every call after it fail, drive gone", Mode::FailFromThen, ENOTCONN },
            { "ends the process", Mode::EndProcess, 0 },
            { "ends the process, then data.mdb is opened", Mode::EndProcessHeld, 0 },
            { "throws std::bad_alloc", Mode::Throw, 0 },
        };
        // KM_SWEEP_PART=I/N sweeps only the calls whose number leaves I when divided by N.
        const QList<QByteArray> part = qgetenv("KM_SWEEP_PART").split('/');
        const int parts = part.size() == 2 ? std::max(part[1].toInt(), 1) : 1;
        const int ours = part.size() == 2 ? part[0].toInt() : 0;
        for (const CopyDirection direction :
            { CopyDirection::ToChosenFolder, CopyDirection::ToWorkingFolder }) {
            const int calls = callsOfAWholeRun(direction);
            QVERIFY2(calls > 10, "a whole run makes its folder calls through the seam");
            for (const auto& mode : modes) {
                for (int call = 1; call <= calls; ++call) {
                    if (call % parts != ours)
                        continue;
                    QTest::addRow("%s, call %d of %d %s",
                        direction == CopyDirection::ToChosenFolder ? "backup" : "restore", call,
                        calls, mode.name)
                        << int(direction) << int(mode.mode) << mode.err << call;
                }
            }
        }
    }

    void everyCall()
    {
        QFETCH(int, direction);
        QFETCH(int, mode);
        QFETCH(int, err);
        QFETCH(int, call);
        const auto way = CopyDirection(direction);
        const VariantProfile& profile
            = way == CopyDirection::ToChosenFolder ? backupProfile() : restoreProfile();
        const Fixture fixture(way);

        if (Mode(mode) == Mode::EndProcess || Mode(mode) == Mode::EndProcessHeld) {
            const pid_t child = test::forkAlone();
            QVERIFY(child >= 0);
            if (child == 0) {
                test::FaultyCalls calls(sweepRules(Mode::EndProcess, call, 0));
                const CopyReport report = fixture.run(&calls);
                ::_exit(report.outcome.ok() ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), endedAtCall);
            if (Mode(mode) == Mode::EndProcessHeld)
                checkRepairLeavesHeldFile(fixture);
            checkRepairedAndUsable(fixture, std::nullopt);
            return;
        }

        test::FaultyCalls calls(sweepRules(Mode(mode), call, err));
        const CopyReport report = fixture.run(&calls);
        if (Mode(mode) == Mode::Throw && !report.outcome.ok())
            QCOMPARE(int(report.outcome.failure().kind), int(CopyFailureKind::ProgramFault));
        checkToldTruly(fixture, report, profile);
        if (QTest::currentTestFailed())
            return;
        std::optional<Pair> expected;
        if (report.outcome.ok())
            expected = newPair;
        else if (report.outcome.failure().left.isEmpty() && !report.outcome.failure().committing)
            expected = oldPair;
        checkRepairedAndUsable(fixture, expected);
    }
};

QTEST_GUILESS_MAIN(CommitSweepTest)
#include "commit_sweep_test.moc"
