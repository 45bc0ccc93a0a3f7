// The commit of a run and its repair, on real files in temporary folders: a refused commit, a
// restore cut off and repaired, records that are not the run's own, and run notes of any shape.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

// A working and a chosen folder, each holding a pair of its own.
std::pair<QString, QString> twoPairs(test::TestDir& dir)
{
    const QString working = dir.createDir(QStringLiteral("working"));
    const QString chosen = dir.createDir(QStringLiteral("chosen"));
    for (const QString& folder : { working, chosen }) {
        test::writeFileOrFail(folder + QStringLiteral("/data.mdb"), folder.toUtf8() + " data");
        test::writeFileOrFail(folder + QStringLiteral("/Datapay.mdb"), folder.toUtf8() + " pay");
    }
    return { working, chosen };
}

} // namespace

class CommitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A run its window has left to end on its own is refused the commit: it replaces nothing and
    // leaves nothing, in either direction.
    void aRunRefusedItsCommitReplacesNothing_data()
    {
        QTest::addColumn<int>("direction");
        QTest::newRow("backup") << int(CopyDirection::ToChosenFolder);
        QTest::newRow("restore") << int(CopyDirection::ToWorkingFolder);
    }

    void aRunRefusedItsCommitReplacesNothing()
    {
        QFETCH(int, direction);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const auto [working, chosen] = twoPairs(dir);
        const auto workingBefore = test::snapshot(working);
        const auto chosenBefore = test::snapshot(chosen);
        struct Left final : CopyMonitor {
            int asked = 0;
            bool mayCommit() override
            {
                ++asked;
                return false;
            }
        } left;
        const VariantProfile& profile
            = way == CopyDirection::ToChosenFolder ? backupProfile() : restoreProfile();
        const CopyFailure failure = test::failureOf(test::runFor(profile, chosen, working), &left);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::Cancelled));
        QCOMPARE(left.asked, 1);
        QCOMPARE(test::snapshot(working), workingBefore);
        QCOMPARE(test::snapshot(chosen), chosenBefore);
        QCOMPARE(QDir(working).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    }

    // A commit that fails at a rename tells which file's step it was, and a step of the sums
    // file, the program's own, as one of the folder's; the previous pair is put back.
    void aFailedCommitNamesItsStep_data()
    {
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("told");
        QTest::newRow("data.mdb") << QStringLiteral("data.mdb") << QStringLiteral("data.mdb");
        QTest::newRow("Datapay.mdb")
            << QStringLiteral("Datapay.mdb") << QStringLiteral("Datapay.mdb");
        QTest::newRow("the sums file") << QStringLiteral(".sums") << QString();
    }

    void aFailedCommitNamesItsStep()
    {
        QFETCH(QString, renamed);
        QFETCH(QString, told);
        test::TestDir dir;
        const auto [working, chosen] = twoPairs(dir);
        const auto chosenBefore = test::snapshot(chosen);
        test::FaultyCalls failing({
            { .call = SystemCalls::Call::Rename,
                .nameContains = renamed.toStdString(),
                .at = { 1 },
                .err = EIO },
        });
        CopyOptions options;
        options.hooks.calls = &failing;
        const CopyFailure failure = test::failureOf(
            planTransfers(CopyDirection::ToChosenFolder, chosen, working), options);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::System));
        QCOMPARE(failure.err, EIO);
        QCOMPARE(failure.fileName, told);
        QVERIFY(failure.left.isEmpty());
        QCOMPARE(test::snapshot(chosen), chosenBefore);
        const QString message = failureMessage(failure, backupProfile());
        const QString start = told.isEmpty()
            ? QStringLiteral("Could not use the folder \u201C%1\u201D: ")
                  .arg(failure.destinationFolder)
            : QStringLiteral("Could not write \u201C%1\u201D into \u201C%2\u201D: ")
                  .arg(told, failure.destinationFolder);
        QVERIFY2(message.startsWith(start), qPrintable(message));
    }

    // A restore cut off halfway by a drive that went away: "data.mdb" is the restored copy,
    // "Datapay.mdb" still the previous one. What happened to the working folder since decides
    // what the repair at the next start may do; whatever it is, nothing the user or another
    // program made is moved or removed, and at most one message later runs work again.
    void cutOffRestoreRepaired_data()
    {
        QTest::addColumn<QString>("since");
        QTest::addColumn<int>("action");
        QTest::addColumn<QByteArray>("dataAfter"); // "data.mdb" after the repair
        QTest::addColumn<QByteArray>("payAfter");
        QTest::addColumn<QStringList>("setAside"); // what the repair moved out of the way
        const int putBack = int(RepairAction::PutBack);
        const int setAside = int(RepairAction::SetAside);
        const int held = int(RepairAction::Held);
        QTest::newRow("nothing") << "nothing" << putBack << QByteArray("working data")
                                 << QByteArray("working pay") << QStringList {};
        QTest::newRow("data.mdb held open by another program")
            << "held" << held << QByteArray("backup data") << QByteArray("working pay")
            << QStringList {};
        QTest::newRow("data.mdb written to by another program")
            << "written" << setAside << QByteArray("backup data and this morning's work")
            << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
        QTest::newRow("data.mdb rewritten at its size, its time kept")
            << "rewritten" << setAside << QByteArray("BACKUP DATA") << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
        QTest::newRow("the kept pair put back by hand")
            << "put-back-by-hand" << setAside << QByteArray("working data")
            << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
    }

    void cutOffRestoreRepaired()
    {
        QFETCH(QString, since);
        QFETCH(int, action);
        QFETCH(QByteArray, dataAfter);
        QFETCH(QByteArray, payAfter);
        QFETCH(QStringList, setAside);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString backup = dir.createDir(QStringLiteral("backup"));
        test::writeFileOrFail(working + QStringLiteral("/data.mdb"), "working data");
        test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), "working pay");
        test::writeFileOrFail(backup + QStringLiteral("/data.mdb"), "backup data");
        test::writeFileOrFail(backup + QStringLiteral("/Datapay.mdb"), "backup pay");
        const QDateTime sourceTime = QDateTime::currentDateTime().addDays(-3);
        test::setModified(backup + QStringLiteral("/data.mdb"), sourceTime);
        test::setModified(backup + QStringLiteral("/Datapay.mdb"), sourceTime);

        // The drive goes away after the first file is in place: every later call fails.
        // Every call fails once rule 1 has counted two renames.
        test::FaultyCalls gone({
            { .armedBy = 1, .armedAfter = 2, .err = EIO },
            { .call = SystemCalls::Call::Rename },
        });
        RunRequest request = test::runFor(restoreProfile(), backup, working);
        request.options.hooks.calls = &gone;
        const CopyFailure cut = test::failureOf(request);
        QCOMPARE(cut.err, EIO);
        QCOMPARE(cut.left.size(), 2);
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("backup data"));
        const QStringList kept = QDir(working + QStringLiteral("/Replaced by restore"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        const QString keptData = working + QStringLiteral("/Replaced by restore/") + kept[0]
            + QStringLiteral("/data.mdb");

        QProcess holder;
        if (since == QLatin1StringView("held")) {
            holder.setWorkingDirectory(working);
            holder.start(QStringLiteral("sh"),
                { QStringLiteral("-c"),
                    QStringLiteral("exec 3<data.mdb; echo open; exec sleep 60") });
            QVERIFY(holder.waitForReadyRead(10000));
        }
        if (since == QLatin1StringView("written")) {
            QFile file(working + QStringLiteral("/data.mdb"));
            QVERIFY(file.open(QIODevice::Append));
            file.write(" and this morning's work");
        }
        if (since == QLatin1StringView("rewritten")) {
            QFile file(working + QStringLiteral("/data.mdb"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("BACKUP DATA");
            file.close();
            test::setModified(working + QStringLiteral("/data.mdb"), sourceTime);
        }
        if (since == QLatin1StringView("put-back-by-hand")) {
            QFile::remove(working + QStringLiteral("/data.mdb"));
            QVERIFY(QFile::copy(keptData, working + QStringLiteral("/data.mdb")));
        }
        // A lock the cut-off run could not remove is its own, taken over by the repair.
        auto before = test::snapshot(working);
        before.remove(QStringLiteral(".data.mdb.lock"));

        const std::optional<RepairNote> note = repairFolderAtStart(working);
        QVERIFY(note);
        QCOMPARE(int(note->action), action);
        const QString message = repairMessage(*note);
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), dataAfter);
        QCOMPARE(test::readFile(working + QStringLiteral("/Datapay.mdb")), payAfter);
        if (note->action == RepairAction::Held) {
            QVERIFY2(message.contains(QStringLiteral("\u201Csleep\u201D")), qPrintable(message));
            QCOMPARE(test::snapshot(working), before);
            holder.kill();
            holder.waitForFinished();
            // Once the other program has let go, the repair is decided again from what is there.
            const std::optional<RepairNote> again = repairFolderAtStart(working);
            QVERIFY(again);
            QCOMPARE(int(again->action), int(RepairAction::PutBack));
            QCOMPARE(
                test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("working data"));
        }
        if (note->action == RepairAction::SetAside) {
            const QString aside = working + QLatin1Char('/') + note->movedTo;
            QStringList expected = setAside;
            expected << QStringLiteral("record of an unfinished change");
            QCOMPARE(test::namesIn(aside), expected);
            QVERIFY2(message.contains(note->movedTo), qPrintable(message));
            QCOMPARE(test::readFile(aside + QStringLiteral("/Datapay.mdb (new copy, not used)")),
                QByteArray("backup pay"));
        }
        // The next start finds nothing to do, and the next restore completes and leaves only
        // the pair (and the program's visible folders).
        QVERIFY(!repairFolderAtStart(working));
        request.options.hooks.calls = nullptr;
        const CopyReport again = copyPair(request);
        QVERIFY(again.outcome.ok());
        QVERIFY(again.repairs.isEmpty());
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("backup data"));
        QCOMPARE(test::namesIn(working),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // A record that names anything but the pair's own files, in its own folder, for one run, is
    // not the program's: the files it names are never touched, and the run goes on.
    void foreignRecordsTouchNothing_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<int>("action");
        const int foreign = int(RepairAction::Foreign);
        const QByteArray pay = ".\tDatapay.mdb\t.Datapay.mdb.partial-00ff00\t"
                               ".Datapay.mdb.previous-00ff00\t1\n";
        auto record = [&](const QByteArray& first) {
            return "pair-commit 1\n" + first + '\n' + pay + "end\n";
        };
        QTest::newRow("another folder, by its absolute path")
            << record("@ELSEWHERE@\tledger\t.ledger.partial-00ff00\t.ledger.previous-00ff00\t1")
            << foreign;
        QTest::newRow("a file above the folder")
            << record(".\tdata.mdb\t../elsewhere/ledger\t.data.mdb.previous-00ff00\t0") << foreign;
        QTest::newRow("a file by its absolute path")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\t@ELSEWHERE@/ledger\t1") << foreign;
        QTest::newRow("another file of the folder")
            << record(".\tletter.odt\t.letter.odt.partial-00ff00\t.letter.odt.previous-00ff00\t0")
            << foreign;
        // As if data.mdb were in place and its previous one kept in the user's own folder: put
        // back, the user's file would be moved in and its folder removed.
        QTest::newRow("a user's folder as the one the previous file is kept in")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\tMine/2024/data.mdb\t1") << foreign;
        QTest::newRow("a user's folder named as a run names its, without a run's mark")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\tMine/2024-01-02 10.00/data.mdb\t1")
            << int(RepairAction::SetAside);
        QTest::newRow("a folder in place of the record") << QByteArray("@FOLDER@") << foreign;
        QTest::newRow("a link in place of the record") << QByteArray("@LINK@") << foreign;
    }

    void foreignRecordsTouchNothing()
    {
        QFETCH(QByteArray, record);
        QFETCH(int, action);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        test::writeFileOrFail(working + QStringLiteral("/data.mdb"), "new data");
        test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), "new pay");
        test::writeFileOrFail(chosen + QStringLiteral("/data.mdb"), "old data");
        test::writeFileOrFail(chosen + QStringLiteral("/Datapay.mdb"), "old pay");
        test::writeFileOrFail(
            chosen + QStringLiteral("/.Datapay.mdb.partial-00ff00"), "a staged copy");
        test::writeFileOrFail(chosen + QStringLiteral("/letter.odt"), "a letter");
        test::writeFileOrFail(
            chosen + QStringLiteral("/.letter.odt.partial-00ff00"), "a hidden letter");
        for (const char* mine : { "/Mine/2024", "/Mine/2024-01-02 10.00" }) {
            dir.createDir(QStringLiteral("chosen") + QLatin1StringView(mine));
            test::writeFileOrFail(
                chosen + QLatin1StringView(mine) + QStringLiteral("/data.mdb"), "the user's");
        }
        test::writeFileOrFail(elsewhere + QStringLiteral("/ledger"), "the only copy");
        test::writeFileOrFail(elsewhere + QStringLiteral("/.ledger.partial-00ff00"), "its draft");
        record.replace("@ELSEWHERE@", QFile::encodeName(elsewhere));
        const QString recordPath = chosen + QStringLiteral("/.data.mdb.commit");
        if (record == "@FOLDER@")
            QVERIFY(QDir().mkdir(recordPath));
        else if (record == "@LINK@")
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/ledger"), recordPath));
        else
            test::writeFileOrFail(recordPath, record);
        const auto elsewhereBefore = test::snapshot(elsewhere);

        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QVERIFY(report.outcome.ok());
        QCOMPARE(report.repairs.size(), 1);
        const RepairNote& note = report.repairs[0];
        QCOMPARE(int(note.action), action);
        if (note.action == RepairAction::Foreign)
            QVERIFY2(repairMessage(note).contains(QStringLiteral("Nothing was done to any file")),
                qPrintable(repairMessage(note)));
        QCOMPARE(test::snapshot(elsewhere), elsewhereBefore);
        QCOMPARE(test::readFile(chosen + QStringLiteral("/letter.odt")), QByteArray("a letter"));
        QCOMPARE(test::readFile(chosen + QStringLiteral("/.letter.odt.partial-00ff00")),
            QByteArray("a hidden letter"));
        for (const char* mine : { "/Mine/2024", "/Mine/2024-01-02 10.00" }) {
            QCOMPARE(test::readFile(chosen + QLatin1StringView(mine) + QStringLiteral("/data.mdb")),
                QByteArray("the user's"));
        }
        QCOMPARE(test::readFile(chosen + QStringLiteral("/data.mdb")), QByteArray("new data"));
        if (!record.startsWith('@'))
            QCOMPARE(test::readFile(chosen + QLatin1Char('/') + note.movedTo
                         + QStringLiteral("/record of an unfinished change")),
                record);
    }

    // The note of runs is read whatever it holds: lines that are no run's ID are dropped, and
    // neither they nor the note's size keep what the noted runs left from being removed.
    void runNotesOfAnyShapeAreCleared_data()
    {
        QTest::addColumn<QByteArray>("note");
        QTest::newRow("a run noted") << QByteArray("00ff00\n");
        QTest::newRow("a junk line first") << QByteArray("not a run\n00ff00\n");
        QTest::newRow("longer than a page") << QByteArray(5000, 'x') + "\n00ff00\n";
        QTest::newRow("cut short after a run") << QByteArray("00ff00\n00f");
    }

    void runNotesOfAnyShapeAreCleared()
    {
        QFETCH(QByteArray, note);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        test::writeFileOrFail(working + QStringLiteral("/data.mdb"), "new data");
        test::writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), "new pay");
        test::writeFileOrFail(chosen + QStringLiteral("/.data.mdb.runs"), note);
        test::writeFileOrFail(
            chosen + QStringLiteral("/.data.mdb.partial-00ff00"), "a killed run's copy");
        test::writeFileOrFail(chosen + QStringLiteral("/notes.txt"), "the user's");
        test::copyOrFail(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QCOMPARE(test::namesIn(chosen), (test::backupNames() << QStringLiteral("notes.txt")));
    }
};

QTEST_GUILESS_MAIN(CommitTest)
#include "commit_test.moc"
