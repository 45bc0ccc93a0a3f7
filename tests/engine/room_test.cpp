// A drive short of room for the new pair: the oldest kept pairs are given up for it only by a run
// that has passed every check that can refuse it before its copies are made. A run stopped after
// the room check (a damaged backup, a source that changed, Cancel, a commit refused) keeps them
// all; a pair that is already there needs no room at all; a run that fails after giving them up
// says so.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "engine/sys/sys.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>

using namespace km;

namespace {

using test::Pair;

constexpr qsizetype fileSize = 8192;

Pair pairOf(char letter)
{
    return { QByteArray(fileSize, letter), QByteArray(fileSize, char(letter + 1)) };
}

// Every file under a folder, by path, with its bytes.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, test::readFile(path));
    }
    return files;
}

qint64 bytesUnder(const QString& folder)
{
    qint64 used = 0;
    for (const QByteArray& bytes : treeOf(folder))
        used += bytes.size();
    return used;
}

// The pairs kept in a folder the programs keep replaced pairs in, by their first letter.
QString keptLetters(const QString& keep)
{
    QString letters;
    for (const QString& run : QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray data
            = test::readFile(keep + QLatin1Char('/') + run + QStringLiteral("/data.mdb"));
        letters += data.isEmpty() ? QLatin1Char('?') : QChar::fromLatin1(data.front());
    }
    std::sort(letters.begin(), letters.end());
    return letters;
}

struct Watch final : CopyMonitor {
    bool stop = false;
    bool commit = true;
    bool cancelRequested() const override { return stop; }
    bool mayCommit() override { return commit; }
};

} // namespace

class RoomTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keptPairsGoOnlyForARunThatGoesOn_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::addColumn<int>("kind"); // -1: the run completes
        QTest::addColumn<QString>("keptAfter");
        QTest::addColumn<bool>("restored");
        QTest::newRow("the backup differs from its sums")
            << "damaged" << int(CopyFailureKind::BackupDamaged) << "AB" << false;
        QTest::newRow("a source changes after the room check")
            << "changed" << int(CopyFailureKind::SourceChanged) << "AB" << false;
        QTest::newRow("cancelled after the room check")
            << "cancel" << int(CopyFailureKind::Cancelled) << "AB" << false;
        QTest::newRow("the commit is refused")
            << "refused" << int(CopyFailureKind::Cancelled) << "AB" << false;
        QTest::newRow("the backup is the working pair itself") << "same" << -1 << "AB" << false;
        // The oldest kept pair makes room; the pair replaced is kept in its turn.
        QTest::newRow("nothing stops it") << "none" << -1 << "BC" << true;
        QTest::newRow("the copy fails once room was made")
            << "fails" << int(CopyFailureKind::System) << "B" << false;
    }

    void keptPairsGoOnlyForARunThatGoesOn()
    {
        QFETCH(QString, stop);
        QFETCH(int, kind);
        QFETCH(QString, keptAfter);
        QFETCH(bool, restored);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString stick = dir.createDir(QStringLiteral("stick"));
        const VariantProfile& profile = restoreProfile();
        const QString keep = working + QLatin1Char('/') + toQString(profile.replacedFolderName);
        // Two restores leave the pairs they replaced, A and B, kept; C is in use.
        test::putPair(working, pairOf('A'));
        for (const char letter : { 'B', 'C' }) {
            const QString from = dir.createDir(QStringLiteral("backup-") + QLatin1Char(letter));
            test::putPair(from, pairOf(letter));
            test::putSums(from, pairOf(letter));
            QVERIFY(copyPair(test::runFor(profile, from, working)).outcome.ok());
        }
        QCOMPARE(keptLetters(keep), QStringLiteral("AB"));
        const Pair incoming = stop == QLatin1StringView("same") ? pairOf('C') : pairOf('D');
        test::putPair(stick, incoming);
        test::putSums(stick, incoming);
        if (stop == QLatin1StringView("damaged")) {
            QByteArray data = incoming.data;
            data[100] = char(data[100] ^ 1);
            test::writeFile(stick + QStringLiteral("/data.mdb"), data);
        }

        // The working folder's drive has room for most of a new pair, not all of it.
        RunRequest request = test::runFor(profile, stick, working);
        const qint64 capacity = bytesUnder(working) + 2 * fileSize - 100;
        request.options.hooks.freeBytes = [working, capacity]() -> std::optional<qint64> {
            return capacity - bytesUnder(working);
        };
        test::FaultyCalls calls;
        Watch watch;
        watch.commit = stop != QLatin1StringView("refused");
        const QString stickData = stick + QStringLiteral("/data.mdb");
        // The run notes itself in the folder just after the room check.
        calls.add({ .call = SystemCalls::Call::Open,
            .nameContains = ".data.mdb.runs",
            .when = [](const SystemCalls::Site& site) { return (site.flags & O_APPEND) != 0; },
            .run =
                [&](const SystemCalls::Site&) {
                    if (stop == QLatin1StringView("changed")) {
                        QFile file(stickData);
                        if (file.open(QIODevice::Append))
                            file.write("more");
                    }
                    if (stop == QLatin1StringView("cancel"))
                        watch.stop = true;
                    return 0;
                } });
        if (stop == QLatin1StringView("fails"))
            calls.add({ .call = SystemCalls::Call::Open, .nameContains = ".partial-", .err = EIO });
        request.options.hooks.calls = &calls;
        const auto workingBefore = treeOf(working);
        const Pair workingPair = test::pairIn(working);

        const CopyReport report = copyPair(request, &watch);
        if (kind < 0) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), profile)));
        } else {
            QVERIFY(!report.outcome.ok());
            QCOMPARE(int(report.outcome.failure().kind), kind);
        }
        QCOMPARE(keptLetters(keep), keptAfter);
        QCOMPARE(test::pairIn(working), restored ? incoming : workingPair);
        if (keptAfter == QLatin1StringView("AB"))
            QCOMPARE(treeOf(working), workingBefore);
        if (report.outcome.ok())
            return;
        // The message tells what was given up only where something was.
        const QString message = failureMessage(report.outcome.failure(), profile);
        const bool gaveUp = message.contains(QStringLiteral("the oldest pairs kept in"));
        QCOMPARE(gaveUp, keptAfter.size() < 2);
        if (!message.isEmpty())
            QVERIFY2(message.contains(QStringLiteral("unchanged"))
                    || message.contains(QStringLiteral("not kept"))
                    || message.contains(QStringLiteral("Could not write")),
                qPrintable(message));
    }

    // A backup of a pair the stick already holds, with its sums, on a stick with no room for a
    // second copy of it: nothing needs replacing, and nothing is given up or changed.
    void aBackupOfThePairAlreadyThereNeedsNoRoom()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString stick = dir.createDir(QStringLiteral("stick"));
        const VariantProfile& profile = backupProfile();
        for (const char letter : { 'A', 'B' }) {
            test::putPair(working, pairOf(letter));
            QVERIFY(copyPair(test::runFor(profile, stick, working)).outcome.ok());
        }
        const auto before = treeOf(stick);
        RunRequest request = test::runFor(profile, stick, working);
        const qint64 capacity = bytesUnder(stick) + 100;
        request.options.hooks.freeBytes
            = [stick, capacity]() -> std::optional<qint64> { return capacity - bytesUnder(stick); };
        const CopyReport report = copyPair(request);
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok() ? ""
                                : qPrintable(failureMessage(report.outcome.failure(), profile)));
        QCOMPARE(treeOf(stick), before);

        // The same pair without its sums beside it is no finished backup: the run makes room by
        // giving up the earlier backup, and leaves the pair with its sums.
        QVERIFY(QFile::remove(stick + QStringLiteral("/.data.mdb.sums")));
        const CopyReport again = copyPair(request);
        QVERIFY(again.outcome.ok());
        QVERIFY(test::sumsAgree(stick));
        QCOMPARE(test::pairIn(stick), pairOf('B'));
    }
};

QTEST_GUILESS_MAIN(RoomTest)
#include "room_test.moc"
