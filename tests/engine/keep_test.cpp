// The pairs a run keeps, on real files in temporary folders: a restore keeping what it replaces,
// a backup keeping earlier backups and naming them by when they were made, a drive too small even
// without them, and a kept pair that cannot be written.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

// The clock at the first restore, where a test sets the clock.
QDateTime firstRestoreTime()
{
    return QDateTime(QDate(2026, 12, 18), QTime(15, 30));
}

// Runs a restore in a child process and ends that process at the first call of a kind that
// comes after the restore has made the folder for the pair it keeps: what a power cut there
// leaves behind.
void endRestoreAfterItsFolder(RunRequest request, SystemCalls::Call end)
{
    constexpr int ended = 42;
    const pid_t child = test::forkAlone();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The first call of that kind once a folder was made (rule 1 counts the folders made).
        test::FaultyCalls calls({
            { .call = end, .armedBy = 1, .exitCode = ended },
            { .call = SystemCalls::Call::MakeFolder },
        });
        request.options.hooks.calls = &calls;
        const CopyReport report = copyPair(request);
        ::_exit(report.outcome.ok() ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), ended);
}

} // namespace

class KeepTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A restore keeps the pair it replaces, one folder a restore; the pairs of the last three
    // restores that kept one stay, whatever the clock says and whatever earlier runs left. A
    // first restore into an empty folder keeps nothing, nor does a restore of the very pair
    // that is there already.
    void restoresKeepWhatTheyReplace_data()
    {
        QTest::addColumn<bool>("startEmpty");
        QTest::addColumn<QList<int>>("backups"); // the pair each restore brings, in turn
        QTest::addColumn<QList<int>>("minutes"); // the clock at each restore; empty: the system's
        QTest::addColumn<QString>("setup"); // what happens after the first restore
        QTest::addColumn<QList<int>>("kept"); // the pairs kept in the end
        const QList<int> now;
        // Two restores ten minutes apart, then the clock battery goes flat: back to 2000.
        const int yearsBack
            = int(firstRestoreTime().secsTo(QDateTime(QDate(2000, 1, 1), QTime(0, 0))) / 60);
        QTest::newRow("a first restore onto a new computer")
            << true << QList<int> { 1 } << now << "" << QList<int> {};
        QTest::newRow("two restores")
            << false << QList<int> { 1, 2 } << now << "" << QList<int> { 0, 1 };
        QTest::newRow("four restores keep three")
            << false << QList<int> { 1, 2, 3, 4 } << now << "" << QList<int> { 1, 2, 3 };
        QTest::newRow("the clock set back between restores keeps the newest")
            << false << QList<int> { 1, 2, 3, 4 } << QList<int> { 0, 10, yearsBack, yearsBack + 10 }
            << "" << QList<int> { 1, 2, 3 };
        QTest::newRow("restores in one minute")
            << false << QList<int> { 1, 2, 3, 4, 5 } << QList<int> { 0, 0, 0, 0, 0 } << ""
            << QList<int> { 2, 3, 4 };
        QTest::newRow("four restores of one backup keep the user's pair once")
            << false << QList<int> { 1, 1, 1, 1 } << now << "" << QList<int> { 0 };
        // Pair 11 has the ledger of pair 1 and a payroll of its own.
        QTest::newRow("a pair with one file the same is kept")
            << false << QList<int> { 1, 11 } << now << "" << QList<int> { 0, 1 };
        QTest::newRow("restores killed on the way count for nothing")
            << false << QList<int> { 1, 2, 3 } << now << "killed" << QList<int> { 0, 1, 2 };
        QTest::newRow("a folder like a kept one made by hand stays")
            << false << QList<int> { 1, 2, 3, 4 } << now << "by hand" << QList<int> { 1, 2, 3, 9 };
        QTest::newRow("a kept folder with a file of the user's stays")
            << false << QList<int> { 1, 2, 3, 4 } << now << "user's file"
            << QList<int> { 0, 1, 2, 3 };
    }

    void restoresKeepWhatTheyReplace()
    {
        QFETCH(bool, startEmpty);
        QFETCH(QList<int>, backups);
        QFETCH(QList<int>, minutes);
        QFETCH(QString, setup);
        QFETCH(QList<int>, kept);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = working + QStringLiteral("/Replaced by restore");
        auto pair = [](int n) {
            return std::pair(QByteArray("ledger ") + QByteArray::number(n % 10),
                QByteArray("payroll ") + QByteArray::number(n));
        };
        auto pairIn = [&pair](const QString& folder) {
            for (int n = 0; n < 100; ++n) {
                if (test::readFile(folder + QStringLiteral("/data.mdb")) == pair(n).first
                    && test::readFile(folder + QStringLiteral("/Datapay.mdb")) == pair(n).second)
                    return n;
            }
            return -1;
        };
        if (!startEmpty) {
            test::writeFileOrFail(working + QStringLiteral("/data.mdb"), pair(0).first);
            test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), pair(0).second);
        }
        const QDateTime start = firstRestoreTime();
        QStringList stamps;
        if (setup == QLatin1StringView("by hand")) {
            // Named as a restore names it, with a pair in it, but not kept by a restore.
            const QString own = dir.createDir(keep + QStringLiteral("/2020-01-01 10.00"));
            test::writeFileOrFail(own + QStringLiteral("/data.mdb"), pair(9).first);
            test::writeFileOrFail(own + QStringLiteral("/Datapay.mdb"), pair(9).second);
        }
        RunRequest request = test::runFor(restoreProfile(), chosen, working);
        CopyOptions& options = request.options;
        for (qsizetype i = 0; i < backups.size(); ++i) {
            test::writeFileOrFail(chosen + QStringLiteral("/data.mdb"), pair(backups[i]).first);
            test::writeFileOrFail(chosen + QStringLiteral("/Datapay.mdb"), pair(backups[i]).second);
            if (!minutes.isEmpty()) {
                const QDateTime now = start.addSecs(qint64(minutes[i]) * 60);
                stamps << now.toString(QStringLiteral("yyyy-MM-dd HH.mm"));
                options.now = [now] { return now; };
            }
            if (i == 1 && setup == QLatin1StringView("killed")) {
                // One restore ended as its commit began, one as soon as its folder was made.
                for (const auto end : { SystemCalls::Call::Rename, SystemCalls::Call::Open })
                    endRestoreAfterItsFolder(request, end);
                QCOMPARE(pairIn(working), backups[0]);
                // The first restore's folder, and one folder of each killed one.
                QCOMPARE(QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 3);
            }
            if (i == 1 && setup == QLatin1StringView("user's file")) {
                const QStringList runs = QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
                QCOMPARE(runs.size(), 1);
                test::writeFileOrFail(
                    keep + QLatin1Char('/') + runs[0] + QStringLiteral("/notes.txt"),
                    "why this pair matters");
            }
            const CopyReport report = copyPair(request);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), restoreProfile())));
        }
        QCOMPARE(pairIn(working), backups.last());
        QCOMPARE(test::snapshot(working).keys(),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        if (kept.isEmpty()) {
            QVERIFY(!QFileInfo::exists(keep));
            return;
        }
        QList<int> found;
        for (const QString& run : QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}\\.\\d{2}"))
                         .match(run)
                         .hasMatch(),
                qPrintable(run));
            if (!stamps.isEmpty())
                QVERIFY2(stamps.contains(run.left(16)), qPrintable(run));
            const QString folder = keep + QLatin1Char('/') + run;
            found << pairIn(folder);
            const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
            if (setup == QLatin1StringView("user's file") && found.last() == 0) {
                QCOMPARE(test::readFile(folder + QStringLiteral("/notes.txt")),
                    QByteArray("why this pair matters"));
                QCOMPARE(files.size(), 3);
            } else {
                QCOMPARE(files,
                    (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
            }
        }
        std::sort(found.begin(), found.end());
        QCOMPARE(found, kept);
    }

    // A backup keeps the pair it replaces in "Earlier backups", the last five of them, as room
    // allows: ordered by the sequence each was kept with, a pair identical to the new one not
    // kept again, and the oldest removed first when the drive is short of room.
    void backupsKeepEarlierBackups_data()
    {
        QTest::addColumn<QList<int>>("backups"); // the working pair of each backup in turn
        QTest::addColumn<int>("roomInPairs"); // what the drive holds; 0: plenty
        QTest::addColumn<QList<int>>("kept"); // the earlier backups there at the end
        QTest::newRow("a first backup keeps nothing") << QList<int> { 1 } << 0 << QList<int> {};
        QTest::newRow("two keep one") << QList<int> { 1, 2 } << 0 << QList<int> { 1 };
        QTest::newRow("seven keep five")
            << QList<int> { 1, 2, 3, 4, 5, 6, 7 } << 0 << QList<int> { 2, 3, 4, 5, 6 };
        QTest::newRow("an identical pair is not kept twice")
            << QList<int> { 1, 2, 2, 2 } << 0 << QList<int> { 1 };
        QTest::newRow("a drive with room for one more pair keeps only the newest")
            << QList<int> { 1, 2, 3, 4 } << 2 << QList<int> { 3 };
        QTest::newRow("a drive with room for three more pairs keeps three")
            << QList<int> { 1, 2, 3, 4, 5 } << 4 << QList<int> { 2, 3, 4 };
    }

    void backupsKeepEarlierBackups()
    {
        QFETCH(QList<int>, backups);
        QFETCH(int, roomInPairs);
        QFETCH(QList<int>, kept);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = chosen + QStringLiteral("/Earlier backups");
        constexpr qsizetype fileSize = 8192;
        auto pair = [](int n) {
            return std::pair(
                QByteArray(fileSize, char('a' + n)), QByteArray(fileSize, char('A' + n)));
        };
        auto pairIn = [&pair](const QString& folder) {
            for (int n = 0; n < 26; ++n) {
                if (test::readFile(folder + QStringLiteral("/data.mdb")) == pair(n).first
                    && test::readFile(folder + QStringLiteral("/Datapay.mdb")) == pair(n).second)
                    return n;
            }
            return -1;
        };
        RunRequest request = test::runFor(backupProfile(), chosen, working);
        CopyOptions& options = request.options;
        if (roomInPairs > 0) {
            // A drive that holds that many pairs, and a little more for the program's small files.
            const qint64 capacity = qint64(roomInPairs) * 2 * fileSize + 4096;
            options.hooks.freeBytes = [chosen, capacity]() -> std::optional<qint64> {
                qint64 used = 0;
                QDirIterator it(chosen, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    used += it.fileInfo().size();
                }
                return capacity - used;
            };
        }
        for (const int backup : backups) {
            test::writeFileOrFail(working + QStringLiteral("/data.mdb"), pair(backup).first);
            test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), pair(backup).second);
            const CopyReport report = copyPair(request);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QCOMPARE(pairIn(chosen), backup);
        }
        QCOMPARE(test::namesIn(chosen), test::backupNames());
        QList<int> found;
        for (const QString& run : QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString folder = keep + QLatin1Char('/') + run;
            found << pairIn(folder);
            // What a restore from there reads: the pair, and the program's hidden mark.
            QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        }
        std::sort(found.begin(), found.end());
        QCOMPARE(found, kept);
    }

    // An earlier backup is named by when that backup was made: the time its sums file records,
    // or for a backup made before backups kept one, the later change of its two files. What a
    // sums file says is read from the drive: a time that cannot be read, one no name can hold,
    // or the sums of a pair that is no longer there fall back to the files' times, and no name
    // ever leads out of the folder. Two made in one minute are told apart by " (2)". Which to
    // keep is still told by the order they were kept in, whatever their names say.
    void earlierBackupsAreNamedByWhenTheyWereMade_data()
    {
        QTest::addColumn<QList<int>>("minutes"); // the clock at each backup, after the first's
        QTest::addColumn<QString>("sums"); // what becomes of the first backup's sums file
        QTest::addColumn<QStringList>("names"); // the earlier backups' folders at the end
        const QList<int> aDayApart { 0, 24 * 60 };
        QTest::newRow("two backups a day apart: the kept one is named by its own day")
            << aDayApart << "" << QStringList { QStringLiteral("2026-12-14 09.05") };
        QTest::newRow("three backups, the first two in one minute")
            << QList<int> { 0, 0, 5 } << ""
            << QStringList { QStringLiteral("2026-12-14 09.05"),
                   QStringLiteral("2026-12-14 09.05 (2)") };
        QTest::newRow("a backup made before backups kept sums: its files' later change")
            << aDayApart << "none" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time that cannot be read")
            << aDayApart << "unreadable time" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time that would name a path out of the folder")
            << aDayApart << "path" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time of a year no name can hold")
            << aDayApart << "far year" << QStringList { QStringLiteral("files") };
        QTest::newRow("the sums of another pair than the one kept")
            << aDayApart << "other pair" << QStringList { QStringLiteral("files") };
        // Each backup a day before the one before it: by name the newest look oldest.
        QTest::newRow("the clock going back a day at each backup keeps the last five")
            << QList<int> { 0, -1440, -2880, -4320, -5760, -7200, -8640 } << ""
            << QStringList { QStringLiteral("2026-12-09 09.05"), QStringLiteral("2026-12-10 09.05"),
                   QStringLiteral("2026-12-11 09.05"), QStringLiteral("2026-12-12 09.05"),
                   QStringLiteral("2026-12-13 09.05") };
    }

    void earlierBackupsAreNamedByWhenTheyWereMade()
    {
        QFETCH(QList<int>, minutes);
        QFETCH(QString, sums);
        QFETCH(QStringList, names);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = chosen + QStringLiteral("/Earlier backups");
        const QDateTime first(QDate(2026, 12, 14), QTime(9, 5));
        RunRequest request = test::runFor(backupProfile(), chosen, working);
        CopyOptions& options = request.options;
        // The files of the first backup, as they were last changed.
        const QDateTime ledgerChanged(QDate(2026, 12, 11), QTime(17, 42));
        const QDateTime payrollChanged(QDate(2026, 12, 13), QTime(8, 1));
        for (qsizetype i = 0; i < minutes.size(); ++i) {
            test::putPair(working,
                { QByteArray("ledger ") + QByteArray::number(i),
                    QByteArray("payroll ") + QByteArray::number(i) });
            const QDateTime now = first.addSecs(qint64(minutes[i]) * 60 + 10 * i);
            options.now = [now] { return now; };
            const CopyReport report = copyPair(request);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            if (i > 0)
                continue;
            test::setModified(chosen + QStringLiteral("/data.mdb"), ledgerChanged);
            test::setModified(chosen + QStringLiteral("/Datapay.mdb"), payrollChanged);
            const QString sumsPath = chosen + QStringLiteral("/.data.mdb.sums");
            QByteArray text = test::readFile(sumsPath);
            const QByteArray made = first.toUTC().toString(Qt::ISODate).toLatin1();
            QVERIFY(text.contains(made));
            if (sums == QLatin1StringView("none"))
                QVERIFY(QFile::remove(sumsPath));
            else if (sums == QLatin1StringView("unreadable time"))
                test::writeFileOrFail(sumsPath, text.replace(made, "last Monday"));
            else if (sums == QLatin1StringView("path"))
                test::writeFileOrFail(sumsPath, text.replace(made, "../../../../tmp/x"));
            else if (sums == QLatin1StringView("far year"))
                test::writeFileOrFail(sumsPath, text.replace(made, "12026-12-14T09:05:10Z"));
            else if (sums == QLatin1StringView("other pair"))
                test::writeFileOrFail(sumsPath, text.replace("\t8\t", "\t9\t"));
        }
        const QString byFiles = payrollChanged.toString(QStringLiteral("yyyy-MM-dd HH.mm"));
        names.replaceInStrings(QStringLiteral("files"), byFiles);
        QCOMPARE(QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), names);
        // Nothing was made beside the folders the program names.
        QCOMPARE(QDir(chosen).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("Earlier backups") });
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList { QStringLiteral("chosen"), QStringLiteral("working") }));
        // The first backup's pair is what the folder named by it holds.
        const QString firstKept = keep + QLatin1Char('/') + names.first();
        if (minutes.first() >= minutes.last())
            return;
        QCOMPARE(test::pairIn(firstKept), (test::Pair { "ledger 0", "payroll 0" }));
    }

    // A drive that lacks room for the new pair even without the earlier backups: nothing is
    // removed, and the message says what they hold.
    void aDriveTooSmallEvenWithoutEarlierBackups()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        RunRequest request = test::runFor(backupProfile(), chosen, working);
        CopyOptions& options = request.options;
        for (const char* day : { "Monday", "Tuesday", "Wednesday" }) {
            test::writeFileOrFail(working + QStringLiteral("/data.mdb"), QByteArray(8192, day[0]));
            test::writeFileOrFail(
                working + QStringLiteral("/Datapay.mdb"), QByteArray(8192, day[1]));
            QVERIFY(copyPair(request).outcome.ok());
        }
        const auto before = test::snapshot(chosen);
        test::writeFileOrFail(working + QStringLiteral("/data.mdb"), QByteArray(200000, 'T'));
        options.hooks.freeBytes = [] { return std::optional<qint64>(1000); };
        const CopyFailure failure = test::failureOf(request);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::NoRoom));
        QCOMPARE(test::snapshot(chosen), before);
        const QString message = failureMessage(failure, backupProfile());
        for (const QString& part :
            { QStringLiteral("The pairs kept in \u201CEarlier backups\u201D there hold"),
                QStringLiteral("even without them the new pair would not fit"),
                QStringLiteral("Nothing was copied") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // A place for the kept pair that cannot be used stops the run before anything is replaced,
    // and says what stands in the way; nothing is written where a link leads.
    void aKeptPairThatCannotBeWrittenStopsTheRun_data()
    {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("stands"); // what stands under the keep folder's name
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("says");
        const int keepFailed = int(CopyFailureKind::KeepFailed);
        const int unusable = int(CopyFailureKind::KeepFolderUnusable);
        QTest::newRow("a folder that cannot be written")
            << false << "locked folder" << keepFailed
            << QStringList { QStringLiteral("kept in \u201CReplaced by restore\u201D"),
                   QStringLiteral("Nothing was replaced") };
        QTest::newRow("a link to another folder")
            << false << "link" << unusable
            << QStringList { QStringLiteral("\u201CReplaced by restore\u201D in \u201C"),
                   QStringLiteral("is a link to another place"),
                   QStringLiteral("Rename or remove that link") };
        QTest::newRow("a link that leads nowhere")
            << false << "dangling link" << unusable
            << QStringList { QStringLiteral("is a link to another place") };
        QTest::newRow("a file") << false << "file" << unusable
                                << QStringList { QStringLiteral("is a file, not a folder"),
                                       QStringLiteral("Rename or move that file") };
        QTest::newRow("a backup, a folder that cannot be written")
            << true << "locked folder" << keepFailed
            << QStringList { QStringLiteral("kept in \u201CEarlier backups\u201D"),
                   QStringLiteral("Nothing was replaced") };
        QTest::newRow("a backup, a link to another folder")
            << true << "link" << unusable
            << QStringList { QStringLiteral("\u201CEarlier backups\u201D in \u201C"),
                   QStringLiteral("is a link to another place"),
                   QStringLiteral("Nothing was backed up") };
        QTest::newRow("a backup, a file in the way")
            << true << "file" << unusable
            << QStringList { QStringLiteral("\u201CEarlier backups\u201D in \u201C"),
                   QStringLiteral("is a file, not a folder"),
                   QStringLiteral("Rename or move that file") };
    }

    void aKeptPairThatCannotBeWrittenStopsTheRun()
    {
        QFETCH(bool, backup);
        QFETCH(QString, stands);
        QFETCH(int, kind);
        QFETCH(QStringList, says);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        test::writeFileOrFail(working + QStringLiteral("/data.mdb"), "today's ledger");
        test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), "today's payroll");
        test::writeFileOrFail(chosen + QStringLiteral("/data.mdb"), "old ledger");
        test::writeFileOrFail(chosen + QStringLiteral("/Datapay.mdb"), "old payroll");
        test::writeFileOrFail(elsewhere + QStringLiteral("/letter.txt"), "the user's letter");
        const VariantProfile& profile = backup ? backupProfile() : restoreProfile();
        const QString target = backup ? chosen : working;
        const QString keep = target + QLatin1Char('/') + toQString(profile.replacedFolderName);
        bool immutable = false;
        if (stands == QLatin1StringView("locked folder")) {
            dir.createDir(keep);
            ::chmod(QFile::encodeName(keep).constData(), 0555);
            immutable
                = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), keep }) == 0;
            if (::geteuid() == 0 && !immutable)
                QSKIP("root may write anywhere, and this file system has no immutable folders");
        } else if (stands == QLatin1StringView("link")) {
            QVERIFY(QFile::link(elsewhere, keep));
        } else if (stands == QLatin1StringView("dangling link")) {
            QVERIFY(QFile::link(dir.path(QStringLiteral("gone")), keep));
        } else {
            test::writeFileOrFail(keep, "a file of the user's");
        }
        const auto workingBefore = test::snapshot(working);
        const auto chosenBefore = test::snapshot(chosen);
        const CopyFailure failure = test::failureOf(test::runFor(profile, chosen, working));
        if (immutable)
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), keep });
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(test::snapshot(working), workingBefore);
        QCOMPARE(test::snapshot(chosen), chosenBefore);
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("letter.txt") });
        QVERIFY(!QFileInfo::exists(dir.path(QStringLiteral("gone"))));
        const QString message = failureMessage(failure, profile);
        for (const QString& part : says)
            QVERIFY2(message.contains(part), qPrintable(message));
        QVERIFY2(message.contains(toQString(profile.unchangedText).chopped(1), Qt::CaseInsensitive),
            qPrintable(message));
        if (CopyFailureKind(kind) == CopyFailureKind::KeepFolderUnusable)
            QVERIFY2(!message.contains(QStringLiteral("Press Commence to try again")),
                qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(KeepTest)
#include "keep_test.moc"
