// A fault inside the program (an exception: a failed allocation, a container past its limit) on
// any thread the programs start ends what that thread was doing as its failure, never the
// program. A run thrown into says so, and what is where: before it began to put the new pair in
// place the pair is as it was and nothing of the run is left; once it had begun, the record it
// wrote first lets the repair put the pair right. The read-back's thread and the open-file
// check's readers hand what they threw to the run, so a check that did not end is never taken
// for one that passed; a drive probe that throws is a probe that failed; a start-up repair that
// throws says so, and the next one puts the folder right.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/program_fault.h"
#include "engine/holders/holders.h"
#include "engine/run/run.h"
#include "platform/drive_answer.h"
#include "platform/drive_list.h"
#include "platform/drive_probe.h"
#include "tests/support/window.h"
#include "ui/form1.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace km;

namespace {

using test::newPair;
using test::oldPair;
using test::Pair;
using test::pairIn;
using test::putPair;

// Where a run is thrown into: the nth call of a kind, on a name that starts with prefix where one
// is given, counted only within the commit (from the opening of its record on) or only on a
// thread other than the run's where asked.
struct Point {
    SystemCalls::Call call = SystemCalls::Call::Open;
    const char* prefix = nullptr;
    int nth = 1;
    bool inCommit = false;
    bool offRunThread = false;
};

// Throws std::bad_alloc at one call of a run, once.
class ThrowingCalls final : public SystemCalls {
public:
    explicit ThrowingCalls(Point point)
        : point_(point)
        , runThread_(std::this_thread::get_id())
    {
    }
    bool threw() const { return threw_; }

protected:
    int before(const Site& site) override
    {
        const std::lock_guard lock(mutex_);
        const bool named = site.name != nullptr;
        if (site.call == Call::Open && named
            && QByteArrayView(site.name) == QByteArrayView(".data.mdb.commit"))
            inCommit_ = true;
        if (threw_ || site.call != point_.call || (point_.inCommit && !inCommit_))
            return 0;
        if (point_.prefix && (!named || !QByteArrayView(site.name).startsWith(point_.prefix)))
            return 0;
        if (point_.offRunThread && std::this_thread::get_id() == runThread_)
            return 0;
        if (++seen_ < point_.nth)
            return 0;
        threw_ = true;
        throw std::bad_alloc();
    }

private:
    const Point point_;
    const std::thread::id runThread_;
    std::mutex mutex_;
    bool inCommit_ = false;
    int seen_ = 0;
    bool threw_ = false;
};

// A pair large enough that the read-back reads its first window on a thread of its own, while
// the copy writes the next.
const Pair largePair { QByteArray(9 << 20, 'L'), QByteArray(30000, 'P') };

// The working folder and the chosen one of a run, the large pair on the side it is copied from,
// kept pairs as the programs keep them.
struct Fixture : test::PairRun {
    explicit Fixture(CopyDirection way)
        : PairRun(way, largePair)
    {
    }
};

QString quoted(const QString& text)
{
    return QStringLiteral("\u201C%1\u201D").arg(text);
}

// The words every message about a run stopped by a fault must hold, and those that tell whether
// it had begun to put the new pair in place, in the words of the program that ran it.
QStringList faultWords(const VariantProfile& profile, const QString& destination, bool committing)
{
    QStringList words { QStringLiteral(" stopped because of a fault inside this program"),
        quoted(destination), QStringLiteral("Technical detail: std::bad_alloc") };
    if (!committing)
        return words << QStringLiteral("before it began to put the new pair in place")
                     << QStringLiteral("Press Commence to try again");
    words << QStringLiteral("The next backup or restore that uses that folder puts it right "
                            "before it copies anything");
    if (profile.direction == CopyDirection::ToWorkingFolder)
        return words << QStringLiteral("Do not start the accounting program before then");
    return words << QStringLiteral("Press Commence again to put it right and make the backup.");
}

void checkSays(const QString& text, const QStringList& words)
{
    for (const QString& word : words)
        QVERIFY2(
            text.contains(word), qPrintable(QStringLiteral("%1\n--- lacks: %2").arg(text, word)));
}

// The folder a run was thrown into is whole once repaired as a program does when it starts, and
// the next run completes and leaves only the pair (and beside a backup, its sums file).
void checkRepairedAndUsable(const Fixture& fixture, const Pair& expected)
{
    const std::optional<RepairNote> note = repairFolderAtStart(fixture.to);
    if (note)
        QVERIFY2(letsRunGoOn(note->action), qPrintable(repairMessage(*note)));
    QCOMPARE(pairIn(fixture.to), expected);
    QVERIFY2(test::sumsAgree(fixture.chosen), "the pair and its sums are mixed");
    QCOMPARE(pairIn(fixture.from), largePair);

    const CopyReport again = fixture.run(nullptr);
    QVERIFY2(again.outcome.ok(),
        again.outcome.ok()
            ? ""
            : qPrintable(failureMessage(again.outcome.failure(), fixture.profile())));
    QCOMPARE(pairIn(fixture.to), largePair);
    const QStringList pairNames { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") };
    QCOMPARE(test::namesIn(fixture.chosen), test::backupNames());
    QCOMPARE(test::namesIn(fixture.working), pairNames);
}

WatchedFile watched(const test::TestDir& dir, const QString& name)
{
    WatchedFile file;
    file.folder = ::open(qPrintable(dir.path()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    file.name = name.toUtf8();
    ::fstatat(file.folder, file.name.constData(), &file.info, 0);
    return file;
}

} // namespace

class ProgramFaultTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The run is thrown into at one call, in both directions: before its commit the pair is as
    // it was and nothing of the run is left behind; within it, the repair puts the pair right.
    void throwInsideARun_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("call");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<int>("nth");
        QTest::addColumn<bool>("inCommit");
        QTest::addColumn<bool>("offRunThread");
        QTest::addColumn<bool>("committing");
        // The pair the repair leaves in place: the previous one (false) or the new one (true).
        QTest::addColumn<bool>("repairedToNew");
        using Call = SystemCalls::Call;
        const struct {
            const char* name;
            Call call;
            const char* prefix;
            int nth;
            bool inCommit;
            bool offRunThread;
            bool committing;
            bool repairedToNew;
        } points[] = {
            { "its first call", Call::Open, "", 1, false, false, false, false },
            { "looking for a lock file", Call::Open, ".data.mdb.lock", 1, false, false, false,
                false },
            { "reading the note of earlier runs", Call::Open, ".data.mdb.runs", 1, false, false,
                false, false },
            { "copying data.mdb", Call::Open, ".data.mdb.partial-", 1, false, false, false, false },
            { "reading the copy back on the check's own thread", Call::ReadBack, "", 1, false, true,
                false, false },
            { "writing the record", Call::Open, ".data.mdb.commit", 1, false, false, true, false },
            { "the first rename of the commit", Call::Rename, "", 1, true, false, true, false },
            { "data.mdb in place, Datapay.mdb not yet", Call::Rename, "", 3, true, false, true,
                false },
            { "removing the record", Call::Unlink, ".data.mdb.commit", 1, true, false, true, true },
        };
        for (const CopyDirection direction :
            { CopyDirection::ToChosenFolder, CopyDirection::ToWorkingFolder }) {
            for (const auto& point : points) {
                QTest::addRow("%s, %s",
                    direction == CopyDirection::ToChosenFolder ? "backup" : "restore", point.name)
                    << int(direction) << int(point.call) << QByteArray(point.prefix) << point.nth
                    << point.inCommit << point.offRunThread << point.committing
                    << point.repairedToNew;
            }
        }
    }

    void throwInsideARun()
    {
        QFETCH(int, direction);
        QFETCH(int, call);
        QFETCH(QByteArray, prefix);
        QFETCH(int, nth);
        QFETCH(bool, inCommit);
        QFETCH(bool, offRunThread);
        QFETCH(bool, committing);
        QFETCH(bool, repairedToNew);
        const Fixture fixture { CopyDirection(direction) };
        const QStringList before = test::namesIn(fixture.to);
        ThrowingCalls calls({ SystemCalls::Call(call),
            prefix.isEmpty() ? nullptr : prefix.constData(), nth, inCommit, offRunThread });

        const CopyReport report = fixture.run(&calls);
        QVERIFY2(calls.threw(), "the run never came to the call it was to be thrown into at");
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::ProgramFault));
        QCOMPARE(failure.number, toInt(ErrorNumber::InternalError));
        QCOMPARE(failure.committing, committing);
        checkSays(failureMessage(failure, fixture.profile()),
            faultWords(fixture.profile(), fixture.to, committing));
        QCOMPARE(pairIn(fixture.from), largePair);
        if (!committing) {
            // Said as the run knew it: where it had not yet looked at the files there, that it
            // copied nothing into the folder.
            const QString text = failureMessage(failure, fixture.profile());
            QVERIFY2(text.contains(toQString(fixture.profile().unchangedText))
                    || text.contains(QStringLiteral("Nothing was copied into that folder.")),
                qPrintable(text));
            QCOMPARE(pairIn(fixture.to), oldPair);
            QCOMPARE(test::namesIn(fixture.to), before);
        }
        checkRepairedAndUsable(fixture, repairedToNew ? largePair : oldPair);
    }

    // Through the window: the copy job's own thread is where the run is thrown into, and the
    // user reads the message; a restore thrown into within its commit is put right by the
    // repair the program makes when it starts again.
    void throwThroughTheWindow_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<bool>("committing");
        QTest::newRow("backup, before the commit") << 0 << false;
        QTest::newRow("restore, within the commit") << 1 << true;
    }

    void throwThroughTheWindow()
    {
        QFETCH(int, variant);
        QFETCH(bool, committing);
        const VariantProfile& profile = variant == 0 ? backupProfile() : restoreProfile();
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("A/accounts"));
        const QString stick = dir.createDir(QStringLiteral("B"));
        putPair(variant == 0 ? working : stick, newPair);
        putPair(variant == 0 ? stick : working, oldPair);
        auto state = std::make_shared<test::FolderVolumes::State>();
        state->volumes = { { dir.path(QStringLiteral("A")), {} }, { stick, {} } };
        QDir::setCurrent(working);
        const QString to = variant == 0 ? stick : working;
        {
            Form1 window(profile, std::make_unique<test::FolderVolumes>(state));
            window.show();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            QTest::mouseClick(
                window.findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
            QVERIFY(
                test::chooseDrive(*window.findChild<DriveList*>(QStringLiteral("Drive1")), stick));
            ThrowingCalls calls(committing
                    ? Point { SystemCalls::Call::Rename, nullptr, 1, true, false }
                    : Point { SystemCalls::Call::Open, ".data.mdb.partial-", 1, false, false });
            CopyHooks hooks;
            hooks.calls = &calls;
            window.setCopyHooks(hooks);
            test::MessageWatcher watcher;
            QTest::mouseClick(
                window.findChild<QPushButton*>(QStringLiteral("Command2")), Qt::LeftButton);
            QVERIFY(test::waitUntilIdle(window));
            QVERIFY(calls.threw());
            QTRY_COMPARE(watcher.texts.size(), 1);
            // The folder as the window named it: the chosen one as the user chose it.
            const QString shown = variant == 0
                ? window.findChild<QLineEdit*>(QStringLiteral("Directory"))->text()
                : working;
            checkSays(watcher.texts.first(), faultWords(profile, shown, committing));
            if (!committing)
                QVERIFY(watcher.texts.first().contains(toQString(profile.unchangedText)));
            QVERIFY(!window.completionWindow());
            QVERIFY(window.isEnabled());
            if (!committing)
                QCOMPARE(pairIn(to), oldPair);
        }
        if (!committing)
            return;
        // The program starts again: its repair of the working folder puts the previous pair
        // back, and says so.
        test::MessageWatcher watcher;
        Form1 again(profile, std::make_unique<test::FolderVolumes>(state));
        again.show();
        QVERIFY(test::waitUntilIdle(again));
        QTRY_COMPARE(watcher.texts.size(), 1);
        QVERIFY2(watcher.texts.first().contains(QStringLiteral("is in place again")),
            qPrintable(watcher.texts.first()));
        QCOMPARE(pairIn(working), oldPair);
    }

    // A reader of the open-file check that throws on its own thread makes the check throw on
    // the caller's, where a run catches it: never an answer that no other program holds the file.
    void throwInsideTheOpenFileCheck()
    {
        test::TestDir dir;
        dir.createFile(QStringLiteral("data.mdb"), "ledger");
        const WatchedFile file = watched(dir, QStringLiteral("data.mdb"));
        // Readers the check no longer waits for may start after it has returned: the hook owns
        // what it touches.
        const std::thread::id caller = std::this_thread::get_id();
        const auto onReaderThread = std::make_shared<std::atomic<bool>>(false);
        HolderHooks hooks;
        // No one holds the file, so a lease would answer before any reader starts.
        hooks.askLease = false;
        hooks.readerStarts = [caller, onReaderThread] {
            if (std::this_thread::get_id() != caller)
                *onReaderThread = true;
            throw std::bad_alloc();
        };
        QVERIFY_THROWS_EXCEPTION(
            std::bad_alloc, (void)otherHolder({ file }, MappingsRead::Asked, systemCalls(), hooks));
        QVERIFY2(*onReaderThread, "no reader ran on a thread of its own");
        ::close(file.folder);
    }

    // A probe that throws is one that failed: the drive is not ready, and the drive is asked
    // again as usual.
    void throwInsideAProbe()
    {
        test::TestDir dir;
        const QByteArray folder = dir.path().toUtf8();
        QCOMPARE(probeWithin<int>(folder, []() -> int { throw std::bad_alloc(); }), std::nullopt);
        QCOMPARE(probeWithin<int>(folder, [] { return 2; }), std::optional<int>(2));
    }

    // Work that asks a drive on a thread of its own (a probe, the window's start-up repair)
    // ends with what it threw as its answer, and what follows it on that thread still runs.
    void throwInsideDriveWork()
    {
        const std::thread::id caller = std::this_thread::get_id();
        const auto endedElsewhere = std::make_shared<std::atomic<bool>>(false);
        const auto answer = askOnThread<int>([]() -> int { throw std::bad_alloc(); },
            [caller, endedElsewhere](const std::shared_ptr<DriveAnswer<int>>& ended) {
                *endedElsewhere = std::this_thread::get_id() != caller && ended->fault();
            });
        QVERIFY(answer->waitFor(std::chrono::milliseconds(10000)));
        QCOMPARE(answer->value(), std::nullopt);
        QCOMPARE(faultDetail(answer->fault()), QStringLiteral("std::bad_alloc"));
        QTRY_VERIFY(endedElsewhere->load());
    }

    // The start-up repair thrown into says so and that the record stays; the next start puts
    // the folder right.
    void throwInsideTheStartUpRepair()
    {
        const Fixture fixture(CopyDirection::ToWorkingFolder);
        ThrowingCalls duringCommit({ SystemCalls::Call::Rename, nullptr, 3, true, false });
        const CopyReport report = fixture.run(&duringCommit);
        QVERIFY(duringCommit.threw());
        QVERIFY(!report.outcome.ok() && report.outcome.failure().committing);
        QVERIFY(QFile::exists(fixture.working + QStringLiteral("/.data.mdb.commit")));

        ThrowingCalls duringRepair({ SystemCalls::Call::Rename, nullptr, 1, false, false });
        const std::optional<RepairNote> stopped
            = repairFolderAtStart(fixture.working, &duringRepair);
        QVERIFY(duringRepair.threw());
        QVERIFY(stopped);
        QCOMPARE(int(stopped->action), int(RepairAction::ProgramFault));
        QVERIFY(!letsRunGoOn(stopped->action));
        checkSays(repairMessage(*stopped),
            { quoted(fixture.working),
                QStringLiteral("stopped because of a fault inside this program"),
                QStringLiteral("its record is still there"),
                QStringLiteral("Start this program again before the accounting program uses the "
                               "data files"),
                QStringLiteral("Technical detail: std::bad_alloc") });
        QVERIFY(QFile::exists(fixture.working + QStringLiteral("/.data.mdb.commit")));
        checkRepairedAndUsable(fixture, oldPair);
    }

    // The words of a fault: the detail is the exception's own, on one line and short.
    void faultDetails()
    {
        QCOMPARE(faultDetail(std::make_exception_ptr(std::bad_alloc())),
            QStringLiteral("std::bad_alloc"));
        QCOMPARE(faultDetail(std::make_exception_ptr(42)),
            QStringLiteral("an exception of an unknown kind"));
        const QString long_ = faultDetail(
            std::make_exception_ptr(std::runtime_error(std::string(500, 'x') + "\nsecond line")));
        QVERIFY(long_.size() <= 120);
        QVERIFY(!long_.contains(QLatin1Char('\n')));
    }
};

QTEST_MAIN(ProgramFaultTest)
#include "program_fault_test.moc"
