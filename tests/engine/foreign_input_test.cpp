// What the programs find in a folder is not theirs until it proves so. The start-up repair takes
// a file out of its place only where its record proves the file is still the run's copy, and puts
// a set-aside file back where its new copy has gone; a restore reads nothing through a link on the
// chosen drive; a backup goes nowhere the programs keep replaced pairs and prune them.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/files.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace km;

namespace {

// Every file's bytes under a folder, wherever they are.
QList<QByteArray> contentsUnder(const QString& folder)
{
    QList<QByteArray> all;
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << test::readFile(it.next());
    return all;
}

QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder,
        QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, QFileInfo(path).isDir() ? QByteArray("<folder>") : test::readFile(path));
    }
    return files;
}

// The identity a record gives a copy by its size and modification time.
QByteArray identityOf(const QString& path)
{
    const qint64 ms = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    return QByteArray::number(QFileInfo(path).size()) + ':' + QByteArray::number(ms / 1000) + '.'
        + QByteArray::number(ms % 1000 * 1000000);
}

} // namespace

class ForeignInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A run cut off in its commit, data.mdb's new copy in place and its previous file set aside;
    // Datapay.mdb staged. What the record says of the copy decides whether going back may take
    // data.mdb out of its place.
    void theRepairTakesBackOnlyWhatItsRecordProves_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("dataState"); // "worked on", "gone", "untouched"
        QTest::addColumn<QString>("identity"); // "none" (first format), "-", "size and time"
        QTest::addColumn<int>("action");
        QTest::addColumn<QByteArray>("dataAfter");
        QTest::addColumn<QString>("says");
        const int setAside = int(RepairAction::SetAside);
        const int putBack = int(RepairAction::PutBack);
        QTest::newRow("a first-format record, data.mdb worked on for three days since")
            << QByteArray("pair-commit 1") << "worked on"
            << "none" << setAside << QByteArray("three days of work")
            << "does not say which file was its new copy";
        QTest::newRow("a record that names no copy, data.mdb worked on since")
            << QByteArray("pair-commit 2") << "worked on"
            << "-" << setAside << QByteArray("three days of work")
            << "does not say which file was its new copy";
        QTest::newRow("a record that names no copy, data.mdb untouched")
            << QByteArray("pair-commit 2") << "untouched"
            << "-" << setAside << QByteArray("the new copy")
            << "does not say which file was its new copy";
        QTest::newRow("the copy as the record says: going back is proven")
            << QByteArray("pair-commit 2") << "untouched"
            << "size and time" << putBack << QByteArray("the old ledger") << "in place again";
        QTest::newRow("the copy worked on since the record")
            << QByteArray("pair-commit 2") << "worked on"
            << "size and time" << setAside << QByteArray("three days of work")
            << "were changed or put back since";
        QTest::newRow("the new copy gone, the previous file set aside")
            << QByteArray("pair-commit 2") << "gone"
            << "size and time" << putBack << QByteArray("the old ledger") << "in place again";
        QTest::newRow("the new copy gone, a first-format record")
            << QByteArray("pair-commit 1") << "gone"
            << "none" << putBack << QByteArray("the old ledger") << "in place again";
    }

    void theRepairTakesBackOnlyWhatItsRecordProves()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, dataState);
        QFETCH(QString, identity);
        QFETCH(int, action);
        QFETCH(QByteArray, dataAfter);
        QFETCH(QString, says);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString data = working + QStringLiteral("/data.mdb");
        test::writeFile(data, "the new copy");
        const QByteArray copyIdentity = identityOf(data);
        test::writeFile(working + QStringLiteral("/.data.mdb.previous-0a0b0c"), "the old ledger");
        test::writeFile(working + QStringLiteral("/Datapay.mdb"), "the old payroll");
        test::writeFile(working + QStringLiteral("/.Datapay.mdb.partial-0a0b0c"), "new payroll");
        if (dataState == QLatin1StringView("worked on")) {
            QFile file(data);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("three days of work");
            file.close();
            QFile(data).setFileTime(
                QDateTime::currentDateTime().addDays(3), QFileDevice::FileModificationTime);
        }
        if (dataState == QLatin1StringView("gone"))
            QVERIFY(QFile::remove(data));
        const bool v1 = identity == QLatin1StringView("none");
        const QByteArray dataCopy = v1           ? QByteArray()
            : identity == QLatin1StringView("-") ? QByteArray("\t-")
                                                 : '\t' + copyIdentity;
        const QByteArray payCopy = v1 ? QByteArray() : QByteArray("\t-");
        test::writeFile(working + QStringLiteral("/.data.mdb.commit"),
            header + "\n.\tdata.mdb\t.data.mdb.partial-0a0b0c\t.data.mdb.previous-0a0b0c\t1"
                + dataCopy
                + "\n.\tDatapay.mdb\t.Datapay.mdb.partial-0a0b0c\t.Datapay.mdb.previous-0a0b0c\t1"
                + payCopy + "\nend\n");
        const QList<QByteArray> before = contentsUnder(working);

        const std::optional<RepairNote> note = repairFolderAtStart(working);
        QVERIFY(note);
        QCOMPARE(int(note->action), action);
        const QString message = repairMessage(*note);
        QVERIFY2(message.contains(says), qPrintable(message));
        QCOMPARE(test::readFile(data), dataAfter);
        QCOMPARE(test::readFile(working + QStringLiteral("/Datapay.mdb")),
            QByteArray("the old payroll"));
        // Nothing that was the user's leaves the disk: the only bytes gone are the run's own
        // copies, and only where the record proved them the run's.
        const QList<QByteArray> after = contentsUnder(working);
        for (const QByteArray& bytes : before) {
            if (bytes.startsWith(header) || bytes == "new payroll"
                || (action == int(RepairAction::PutBack) && bytes == "the new copy"))
                continue;
            QVERIFY2(after.contains(bytes), bytes.constData());
        }
        // The next start finds nothing more to do.
        QVERIFY(!repairFolderAtStart(working));
    }

    // A backup folder on a stick whose data files are links: a restore reads none of them, says
    // which file is a link and to what, and changes nothing in the working folder.
    void aRestoreReadsNothingThroughALink_data()
    {
        QTest::addColumn<QString>("link"); // which file is a link
        QTest::addColumn<QString>("to");
        QTest::newRow("data.mdb, to a file of this computer") << "data.mdb"
                                                              << "secret";
        QTest::newRow("Datapay.mdb, to a device") << "Datapay.mdb"
                                                  << "/dev/zero";
        QTest::newRow("data.mdb, to a file beside it") << "data.mdb"
                                                       << "data-copy.mdb";
    }

    void aRestoreReadsNothingThroughALink()
    {
        QFETCH(QString, link);
        QFETCH(QString, to);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString stick = dir.createDir(QStringLiteral("stick"));
        const QString secret = dir.createFile(QStringLiteral("secret"), "a file of this computer");
        test::putPair(working, { "today's ledger", "today's payroll" });
        test::putPair(stick, { "the backup's ledger", "the backup's payroll" });
        test::writeFile(stick + QStringLiteral("/data-copy.mdb"), "another ledger");
        const QString target = to == QLatin1StringView("secret") ? secret : to;
        QVERIFY(QFile::remove(stick + QLatin1Char('/') + link));
        QVERIFY(QFile::link(target, stick + QLatin1Char('/') + link));
        const auto before = treeOf(working);

        const CopyReport report = copyPair(test::runFor(restoreProfile(), stick, working));
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::SourceIsLink));
        QCOMPARE(treeOf(working), before);
        const QString message = failureMessage(failure, restoreProfile());
        for (const QString& part : { QStringLiteral("\u201C%1\u201D in").arg(link),
                 QStringLiteral("is a link to \u201C%1\u201D").arg(target),
                 QStringLiteral("Nothing was restored; the data files in"),
                 QStringLiteral("are unchanged") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // The working folder is the user's own: a data file there that is a link the user made is
    // backed up as it always was, through the link.
    void aBackupFollowsTheUsersOwnLink()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString stick = dir.createDir(QStringLiteral("stick"));
        const QString ledger = dir.createFile(QStringLiteral("ledgers/data.mdb"), "the ledger");
        test::writeFile(working + QStringLiteral("/Datapay.mdb"), "the payroll");
        QVERIFY(QFile::link(ledger, working + QStringLiteral("/data.mdb")));
        QVERIFY(copyPair(test::runFor(backupProfile(), stick, working)).outcome.ok());
        QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")), QByteArray("the ledger"));
    }

    // The folders the programs keep replaced pairs in are theirs, and pruned: no backup goes
    // there, and the message says where to go instead. A restore from one is how a user goes
    // back a backup or undoes a restore, and stays allowed.
    void noBackupIntoAKeptFolder_data()
    {
        QTest::addColumn<QString>("chosen"); // relative to the test's folder; RUN: a kept run
        QTest::addColumn<QString>("kept"); // the programs' folder named; empty: allowed
        QTest::newRow("the stick's Earlier backups") << "stick/Earlier backups"
                                                     << "stick/Earlier backups";
        QTest::newRow("an earlier backup on the stick") << "stick/Earlier backups/RUN"
                                                        << "stick/Earlier backups";
        QTest::newRow("a folder made inside an earlier backup") << "stick/Earlier backups/RUN/mine"
                                                                << "stick/Earlier backups";
        QTest::newRow("the working folder's Replaced by restore") << "working/Replaced by restore"
                                                                  << "working/Replaced by restore";
        QTest::newRow("a pair a restore replaced") << "working/Replaced by restore/RUN"
                                                   << "working/Replaced by restore";
        QTest::newRow("the user's own folder named like a date") << "stick/2026-01-05 10.00"
                                                                 << "";
        QTest::newRow("the stick's backup folder itself") << "stick"
                                                          << "";
    }

    void noBackupIntoAKeptFolder()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, kept);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString stick = dir.createDir(QStringLiteral("stick"));
        dir.createDir(QStringLiteral("stick/2026-01-05 10.00"));
        const QString other = dir.createDir(QStringLiteral("other"));
        // Two backups and a restore leave a kept pair in each of the programs' folders.
        for (const char* ledger : { "Monday's ledger", "Tuesday's ledger" }) {
            test::putPair(working, { ledger, "the payroll" });
            QVERIFY(copyPair(test::runFor(backupProfile(), stick, working)).outcome.ok());
        }
        test::putPair(other, { "another ledger", "another payroll" });
        QVERIFY(copyPair(test::runFor(restoreProfile(), other, working)).outcome.ok());
        const QString earlier = stick + QStringLiteral("/Earlier backups");
        const QString replaced = working + QStringLiteral("/Replaced by restore");
        const QString earlierRun
            = QDir(earlier).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        const QString replacedRun
            = QDir(replaced).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        QVERIFY(!earlierRun.isEmpty() && !replacedRun.isEmpty());
        chosen.replace(
            QStringLiteral("Earlier backups/RUN"), QStringLiteral("Earlier backups/") + earlierRun);
        chosen.replace(QStringLiteral("Replaced by restore/RUN"),
            QStringLiteral("Replaced by restore/") + replacedRun);
        const QString folder = dir.createDir(chosen);
        const auto before = treeOf(dir.path());

        const CopyReport report = copyPair(test::runFor(backupProfile(), folder, working));
        if (kept.isEmpty()) {
            QVERIFY(report.outcome.ok());
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::InsideKeptFolder));
        QCOMPARE(failure.keptFolder, dir.path(kept));
        QCOMPARE(treeOf(dir.path()), before);
        const QString message = failureMessage(failure, backupProfile());
        QVERIFY2(message.contains(QStringLiteral("\u201C%1\u201D").arg(dir.path(kept))),
            qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("Nothing was copied")), qPrintable(message));
        // The folder above is offered instead where it is a backup folder, not the working one.
        const QString parent = QFileInfo(dir.path(kept)).path();
        QCOMPARE(message.contains(QStringLiteral("for example \u201C%1\u201D").arg(parent)),
            parent != working);

        // Restoring from the pair kept there is allowed.
        const QString keptPair = kept.startsWith(QStringLiteral("stick"))
            ? earlier + QLatin1Char('/') + earlierRun
            : replaced + QLatin1Char('/') + replacedRun;
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        test::putPair(elsewhere, { "x", "y" });
        QVERIFY(copyPair(test::runFor(restoreProfile(), keptPair, elsewhere)).outcome.ok());
        QCOMPARE(test::pairIn(elsewhere), test::pairIn(keptPair));
    }
};

QTEST_GUILESS_MAIN(ForeignInputTest)
#include "foreign_input_test.moc"
