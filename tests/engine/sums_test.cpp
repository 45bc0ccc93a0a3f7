// The sums a backup leaves beside its pair, and the restore that checks a backup against them:
// a sound backup restores; a changed, cut or mixed pair, or a sums file that cannot be trusted,
// is refused before anything in the working folder is replaced, with a message that names what
// is wrong and what the user can do. A folder without sums restores as it always did. The texts
// of the sums file are read as anything found on a drive is.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/pair_sums.h"
#include "engine/run/run.h"
#include "engine/sys/sys.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <unistd.h>

using namespace km;

namespace {

using test::Pair;

const Pair earlierPair { "the ledger of last month", "the payroll of last month" };
const Pair backupPair { QByteArray(90000, 'L') + "end of ledger", QByteArray(40000, 'P') };
const Pair workingPair { "today's ledger, not to be lost", "today's payroll, not to be lost" };

enum class Change {
    None,
    FlipData, // one byte of data.mdb changed, its size kept
    FlipPay,
    FlipBoth,
    CutData, // data.mdb cut short
    PayFromEarlier, // Datapay.mdb copied in by hand from the earlier backup
    SumsFlipped, // one byte of the sums file changed
    SumsCut,
    SumsForeign, // a sums file of other files
    SumsHuge,
    SumsLink, // a link to a sound sums file elsewhere
    SumsFolder,
    NoSums, // a backup made before sums were kept, or by hand
};

// Every file under a folder, by path, with its bytes: what a refused restore must leave as it was.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder,
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, QFileInfo(path).isDir() ? QByteArray("<folder>") : test::readFile(path));
    }
    return files;
}

void flipByte(const QString& path, qsizetype at)
{
    QByteArray bytes = test::readFile(path);
    bytes[at] = char(bytes[at] ^ 0x01);
    test::writeFile(path, bytes);
}

} // namespace

class SumsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void backupLeavesSums()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const VariantProfile& profile = backupProfile();
        test::putPair(working, earlierPair);
        QVERIFY(copyPair(test::runFor(profile, chosen, working)).outcome.ok());
        QVERIFY(test::sumsAgree(chosen));
        test::putPair(working, backupPair);
        QVERIFY(copyPair(test::runFor(profile, chosen, working)).outcome.ok());
        QCOMPARE(test::namesIn(chosen), test::backupNames());
        QVERIFY(test::sumsAgree(chosen));
        QCOMPARE(test::pairIn(chosen), backupPair);
        // The pair it replaced is kept with its own sums.
        const QString keep = chosen + QLatin1Char('/') + toQString(profile.replacedFolderName);
        const QStringList kept = QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        const QString earlier = keep + QLatin1Char('/') + kept.first();
        QCOMPARE(test::pairIn(earlier), earlierPair);
        QVERIFY(test::sumsAgree(earlier));
        // A restore writes no sums into the working folder.
        QVERIFY(copyPair(test::runFor(restoreProfile(), chosen, working)).outcome.ok());
        QCOMPARE(test::namesIn(working),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // Only a plain file under the sums file's name is the program's to replace: a folder or a
    // link there is someone else's, and the backup leaves it and the pair as they are.
    void backupLeavesWhatIsNotItsOwn_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("a folder under the sums file's name") << false;
        QTest::newRow("a link under the sums file's name") << true;
    }

    void backupLeavesWhatIsNotItsOwn()
    {
        QFETCH(bool, link);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        test::putPair(working, backupPair);
        test::putPair(chosen, earlierPair);
        const QString sumsPath = chosen + QStringLiteral("/.data.mdb.sums");
        const QString elsewhere = dir.createFile(QStringLiteral("notes.txt"), "the user's notes");
        if (link) {
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(),
                         QFile::encodeName(sumsPath).constData()),
                0);
        } else {
            QVERIFY(QDir().mkdir(sumsPath));
        }
        const auto before = treeOf(chosen);
        const CopyReport report = copyPair(test::runFor(backupProfile(), chosen, working));
        QVERIFY(!report.outcome.ok());
        QCOMPARE(int(report.outcome.failure().kind), int(CopyFailureKind::NotAFile));
        QCOMPARE(treeOf(chosen), before);
        QCOMPARE(test::readFile(elsewhere), QByteArray("the user's notes"));
    }

    void restoreChecksTheBackup_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("earlier"); // the backup folder keeps an earlier backup
        QTest::addColumn<int>("kind"); // -1: the restore completes
        QTest::addColumn<QString>("named"); // what the message names
        const int damaged = int(CopyFailureKind::BackupDamaged);
        const int mixed = int(CopyFailureKind::BackupMixed);
        const int uncheckable = int(CopyFailureKind::BackupUncheckable);
        const QString sums = QStringLiteral("\u201C.data.mdb.sums\u201D");
        QTest::newRow("a sound backup restores") << int(Change::None) << true << -1 << QString();
        QTest::newRow("without sums it restores as it always did")
            << int(Change::NoSums) << true << -1 << QString();
        QTest::newRow("one byte changed in data.mdb")
            << int(Change::FlipData) << true << damaged << QStringLiteral("\u201Cdata.mdb\u201D");
        QTest::newRow("one byte changed in Datapay.mdb, no earlier backup") << int(
            Change::FlipPay) << false << damaged << QStringLiteral("\u201CDatapay.mdb\u201D");
        QTest::newRow("one byte changed in each file")
            << int(Change::FlipBoth) << true << damaged << QStringLiteral("Both data files");
        QTest::newRow("data.mdb cut short")
            << int(Change::CutData) << true << damaged << QStringLiteral("\u201Cdata.mdb\u201D");
        QTest::newRow("Datapay.mdb from the earlier backup")
            << int(Change::PayFromEarlier) << true << mixed
            << QStringLiteral("/Earlier backups/"); // the folder it is kept in
        QTest::newRow("the sums file changed") << int(Change::SumsFlipped) << true << uncheckable
                                               << QStringLiteral("is not one this program writes");
        QTest::newRow("the sums file cut short")
            << int(Change::SumsCut) << false << uncheckable << QStringLiteral("cut short");
        QTest::newRow("the sums file of other files")
            << int(Change::SumsForeign) << true << uncheckable << QStringLiteral("other files");
        QTest::newRow("the sums file far too large")
            << int(Change::SumsHuge) << true << uncheckable << QStringLiteral("larger");
        QTest::newRow("the sums file a link to sound sums")
            << int(Change::SumsLink) << true << uncheckable << QStringLiteral("is a link");
        QTest::newRow("a folder under the sums file's name")
            << int(Change::SumsFolder) << true << uncheckable << sums;
    }

    void restoreChecksTheBackup()
    {
        QFETCH(int, change);
        QFETCH(bool, earlier);
        QFETCH(int, kind);
        QFETCH(QString, named);
        test::TestDir dir;
        const QString source = dir.createDir(QStringLiteral("source"));
        const QString chosen = dir.createDir(QStringLiteral("stick"));
        const QString working = dir.createDir(QStringLiteral("working"));
        // Two backups onto the stick: the first is kept as the earlier one.
        test::putPair(source, earlierPair);
        const VariantProfile& backup = backupProfile();
        QVERIFY(copyPair(test::runFor(backup, chosen, source)).outcome.ok());
        test::putPair(source, backupPair);
        QVERIFY(copyPair(test::runFor(backup, chosen, source)).outcome.ok());
        const QString keep = chosen + QLatin1Char('/') + toQString(backup.replacedFolderName);
        const QString earlierFolder = keep + QLatin1Char('/')
            + QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        QCOMPARE(test::pairIn(earlierFolder), earlierPair);
        if (!earlier)
            QVERIFY(QDir(keep).removeRecursively());

        const QString sumsPath = chosen + QStringLiteral("/.data.mdb.sums");
        const QString data = chosen + QStringLiteral("/data.mdb");
        const QString pay = chosen + QStringLiteral("/Datapay.mdb");
        switch (Change(change)) {
        case Change::None:
            break;
        case Change::FlipData:
            flipByte(data, 70000);
            break;
        case Change::FlipPay:
            flipByte(pay, 3);
            break;
        case Change::FlipBoth:
            flipByte(data, 0);
            flipByte(pay, 39999);
            break;
        case Change::CutData:
            QVERIFY(QFile::resize(data, 65536));
            break;
        case Change::PayFromEarlier:
            test::writeFile(pay, test::readFile(earlierFolder + QStringLiteral("/Datapay.mdb")));
            break;
        case Change::SumsFlipped:
            flipByte(sumsPath, 2);
            break;
        case Change::SumsCut:
            QVERIFY(QFile::resize(sumsPath, QFileInfo(sumsPath).size() - 5));
            break;
        case Change::SumsForeign: {
            QByteArray text = test::readFile(sumsPath);
            text.replace("Datapay.mdb", "Payroll.mdb");
            test::writeFile(sumsPath, text);
            break;
        }
        case Change::SumsHuge:
            test::writeFile(sumsPath, test::readFile(sumsPath) + QByteArray(sumsLimit, '\n'));
            break;
        case Change::SumsLink: {
            const QString elsewhere = dir.path(QStringLiteral("sound.sums"));
            QVERIFY(QFile::rename(sumsPath, elsewhere));
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(),
                         QFile::encodeName(sumsPath).constData()),
                0);
            break;
        }
        case Change::SumsFolder:
            QVERIFY(QFile::remove(sumsPath));
            QVERIFY(QDir().mkdir(sumsPath));
            break;
        case Change::NoSums:
            QVERIFY(QFile::remove(sumsPath));
            break;
        }

        test::putPair(working, workingPair);
        const auto stickBefore = treeOf(chosen);
        const auto workingBefore = treeOf(working);
        const CopyReport report = copyPair(test::runFor(restoreProfile(), chosen, working));
        // Whatever it found, the restore never changed the backup.
        QCOMPARE(treeOf(chosen), stickBefore);
        if (kind < 0) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), restoreProfile())));
            QCOMPARE(test::pairIn(working), test::pairIn(chosen));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), kind);
        // The working pair, byte for byte, and nothing else made there.
        QCOMPARE(treeOf(working), workingBefore);
        const QString message = failureMessage(failure, restoreProfile());
        QVERIFY2(message.contains(named), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("Nothing was restored; the data files in \u201C")
                     + working + QStringLiteral("\u201D are unchanged.")),
            qPrintable(message));
        QVERIFY2(
            message.contains(QStringLiteral("remove the hidden file \u201C.data.mdb.sums\u201D")),
            qPrintable(message));
        QCOMPARE(message.contains(QStringLiteral("Backups made before this one are kept in \u201C")
                     + keep + QStringLiteral("\u201D")),
            earlier);
    }

    // What a backup writes reads back as itself; anything else is not acted on.
    void sumsTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("sound");
        PairSums sums;
        sums.files[0] = FileSum { "data.mdb", 70000, QByteArray(16, '\x5a') };
        sums.files[1] = FileSum { "Datapay.mdb", 0, QByteArray() };
        sums.made = QDateTime(QDate(2026, 12, 19), QTime(9, 30), Qt::UTC);
        const QByteArray whole = sumsText(sums);
        QTest::newRow("as written") << whole << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("without its end") << whole.chopped(4) << false;
        QTest::newRow("another format")
            << QByteArray(whole).replace("pair-sums 1", "pair-sums 9") << false;
        QTest::newRow("files in the other order") << QByteArray(whole)
                                                         .replace("data.mdb\t", "DATA\t")
                                                         .replace("Datapay.mdb\t", "data.mdb\t")
                                                         .replace("DATA\t", "Datapay.mdb\t")
                                                  << false;
        QTest::newRow("a path for a name")
            << QByteArray(whole).replace("data.mdb\t", "../data.mdb\t") << false;
        QTest::newRow("a negative size")
            << QByteArray(whole).replace("\t70000\t", "\t-1\t") << false;
        QTest::newRow("a short hash") << QByteArray(whole).replace(
            QByteArray("5a").repeated(16), QByteArray("5a").repeated(8))
                                      << false;
        QTest::newRow("a hash in capitals") << QByteArray(whole).replace(
            QByteArray("5a").repeated(16), QByteArray("5A").repeated(16))
                                            << false;
        QTest::newRow("a line more")
            << QByteArray(whole).replace("made", "extra\t1\nmade") << false;
        QTest::newRow("no date") << QByteArray(whole).replace("2026-12-19T09:30:00Z", "soon")
                                 << false;
        QTest::newRow("a zero in it")
            << QByteArray(whole).replace("70000", QByteArray("7\0", 2)) << false;
        QTest::newRow("too long") << whole + QByteArray(sumsLimit, 'x') << false;
    }

    void sumsTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, sound);
        const ParsedSums parsed = parseSums(text, { "data.mdb", "Datapay.mdb" });
        QCOMPARE(parsed.sound, sound);
        if (sound) {
            QCOMPARE(sumsText(parsed.sums), text);
        } else {
            QVERIFY(!parsed.why.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(SumsTest)
#include "sums_test.moc"
