// The texts a run leaves in a folder and reads back from one, which may come from anywhere: the
// record of a change to the pair, the note of the runs that may have left files, and the lock.
#include "core/commit_record.h"
#include "core/lock_text.h"

#include <QTest>

using namespace km;

namespace {

// The order matters: sampleRecord writes its entries in it, so "data.mdb" is the entry that gets a
// hash and a previous file, and the same list is what parseRecord is told to accept as the pair.
const QList<QByteArray> pair = { "data.mdb", "Datapay.mdb" };

// A record as a run writes it; a backup's names its sums file third.
CommitRecord sampleRecord(bool keptAway, bool withSums = false)
{
    CommitRecord record;
    record.runId = "0a1b2c";
    QList<QByteArray> names = pair;
    if (withSums)
        names << sumsFileName;
    // The copy in names shares its data with pair until something is appended; as_const keeps the
    // loop itself from detaching it.
    for (const QByteArray& name : std::as_const(names)) {
        RecordEntry entry;
        // Taken before push_back, so it is true for "data.mdb" alone.
        const bool first = record.entries.empty();
        entry.target = name;
        entry.temporary = temporaryName(entry.target, record.runId);
        entry.previous = keptAway ? "Replaced by restore/2026-12-19 10.00/" + entry.target
                                  : previousName(entry.target, record.runId);
        // "Datapay.mdb" is the one entry without a previous file, so both values of the flag go
        // through the text and back.
        entry.existed = first || name == sumsFileName;
        // The sizes come out as 70000, 70001 and 70002, since the count is read before the entry
        // is added. A reader that mixed up the lines would fail the comparison. The hash is set
        // for the first entry and empty for the others, so both forms are written and read.
        entry.copy = CopyIdentity { 70000 + qint64(record.entries.size()), 1766138400, 123456789,
            first ? QByteArray::fromHex("00ff10aa") : QByteArray() };
        record.entries.push_back(entry);
    }
    return record;
}

// One line of a record as an earlier version wrote it: folder, target, temporary, previous and
// whether there was a previous file.
QByteArray v1Line(const QByteArray& folder, const QByteArray& target, const QByteArray& id,
    const QByteArray& previous = {})
{
    // v1Line(".", "data.mdb", "00ff00") gives the fields ".", "data.mdb",
    // ".data.mdb.partial-00ff00", ".data.mdb.previous-00ff00" and "1", parted by tabs. An empty
    // previous selects the name beside the target, so a line with an empty fourth field has to be
    // written by hand.
    return folder + '\t' + target + "\t." + target + ".partial-" + id + '\t'
        + (previous.isEmpty() ? '.' + target + ".previous-" + id : previous) + "\t1\n";
}

// Each argument brings its own line break, so one argument may hold several lines: the row with a
// line too many passes the second line doubled.
QByteArray v1Record(const QByteArray& first, const QByteArray& second)
{
    return "pair-commit 1\n" + first + second + "end\n";
}

} // namespace

// Qt Test calls each test slot once for every row its _data slot adds, and QFETCH finds a column
// by name and type. A column renamed or retyped in one of the two must be changed in the other
// too.
class RecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordsWrittenAreReadBack_data()
    {
        QTest::addColumn<bool>("keptAway");
        QTest::addColumn<bool>("withSums");
        QTest::newRow("previous files beside the new") << false << false;
        QTest::newRow("previous files kept in a folder of their own") << true << false;
        QTest::newRow("a backup's, with its sums file") << false << true;
        QTest::newRow("a backup's, its sums file kept with the pair") << true << true;
    }

    // The round trip needs no expected text: recordText and parseRecord are held against each
    // other. A change made alike to both still passes here, and it is the fixed "pair-commit 1"
    // rows of recordsFound that hold the reader to a form already written.
    void recordsWrittenAreReadBack()
    {
        QFETCH(bool, keptAway);
        QFETCH(bool, withSums);
        const CommitRecord record = sampleRecord(keptAway, withSums);
        const ParsedRecord parsed = parseRecord(recordText(record), pair);
        QCOMPARE(int(parsed.reading), int(RecordReading::Whole));
        QCOMPARE(parsed.record.runId, record.runId);
        // A failed QCOMPARE returns from the slot, so the loop below never indexes past the
        // entries that were read.
        QCOMPARE(parsed.record.entries.size(), record.entries.size());
        for (std::size_t i = 0; i < record.entries.size(); ++i) {
            const RecordEntry& got = parsed.record.entries[i];
            const RecordEntry& put = record.entries[i];
            QCOMPARE(got.target, put.target);
            QCOMPARE(got.temporary, put.temporary);
            QCOMPARE(got.previous, put.previous);
            QCOMPARE(got.existed, put.existed);
            QVERIFY(got.copy == put.copy);
        }
    }

    // Every record found is read as the program's own for this pair, as one cut short while it
    // was written (which never led to a rename), or as foreign: then nothing it names is touched.
    void recordsFound_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("reading");
        const int whole = int(RecordReading::Whole);
        const int cutShort = int(RecordReading::CutShort);
        const int foreign = int(RecordReading::Foreign);
        const QByteArray whole2 = recordText(sampleRecord(false));
        const QByteArray data = v1Line(".", "data.mdb", "00ff00");
        const QByteArray pay = v1Line(".", "Datapay.mdb", "00ff00");

        QTest::newRow("as this version writes it") << whole2 << whole;
        QTest::newRow("as an earlier version wrote it") << v1Record(data, pay) << whole;
        QTest::newRow("empty") << QByteArray() << cutShort;
        QTest::newRow("only zeros, where the text never reached the drive")
            << QByteArray(512, '\0') << cutShort;
        QTest::newRow("cut short in its header") << QByteArray("pair-com") << cutShort;
        QTest::newRow("cut short in a line") << whole2.left(40) << cutShort;
        QTest::newRow("cut short, then zeros")
            << whole2.left(40) + QByteArray(100, '\0') << cutShort;
        // Only the final line break is missing, and the record still counts as cut short: an "end"
        // without it is not proof that the whole text was written.
        QTest::newRow("cut short before its last line break") << whole2.chopped(1) << cutShort;
        QTest::newRow("some other file") << QByteArray("hello\nend\n") << foreign;
        // A missing end is not enough to count as cut short. "pair-com" above is the beginning of
        // a header, while this text departs from the header at its first byte.
        QTest::newRow("some other text, not ended")
            << QByteArray("#!/bin/sh\nrm -rf /\n") << foreign;
        // The path kept has three parts: the folder of replaced pairs, a run's folder in the form
        // isKeptRunName accepts, here with its "(2)", and the target's own name.
        QTest::newRow("a kept path as a run names it") << v1Record(
            v1Line(".", "data.mdb", "00ff00", "Replaced by restore/2026-12-19 10.00 (2)/data.mdb"),
            pay) << whole;
        QTest::newRow("another folder, absolute")
            << v1Record(v1Line("/home/user/Documents", "data.mdb", "00ff00"), pay) << foreign;
        QTest::newRow("another folder, above")
            << v1Record(v1Line("..", "data.mdb", "00ff00"), pay) << foreign;
        QTest::newRow("an absolute previous name")
            << v1Record(v1Line(".", "data.mdb", "00ff00", "/etc/passwd"), pay) << foreign;
        QTest::newRow("a previous name above the folder")
            << v1Record(v1Line(".", "data.mdb", "00ff00", "../../data.mdb"), pay) << foreign;
        // Three parts ending in the right file name, as in the whole row above, so the number of
        // parts and the last one cannot be all that is checked.
        QTest::newRow("a kept path through a folder above")
            << v1Record(v1Line(".", "data.mdb", "00ff00", "../x/data.mdb"), pay) << foreign;
        QTest::newRow("a kept path into a folder no run would name so")
            << v1Record(v1Line(".", "data.mdb", "00ff00", "Mine/2024/data.mdb"), pay) << foreign;
        // The replacement works on a copy, as whole2 is const and other rows use it. It also
        // relies on the hash standing in the text as lowercase hex after a colon: if nothing were
        // replaced, the record would read as whole and the row would fail.
        QTest::newRow("a hash that is not one")
            << QByteArray(whole2).replace(":00ff10aa", ":00ff10zz") << foreign;
        QTest::newRow("a kept path of another file")
            << v1Record(v1Line(".", "data.mdb", "00ff00", "a/b/letter.odt"), pay) << foreign;
        QTest::newRow("a file that is not of the pair")
            << v1Record(v1Line(".", "letter.odt", "00ff00"), pay) << foreign;
        // Written by hand, because v1Line derives the temporary name from the target and cannot
        // produce a wrong one.
        QTest::newRow("a temporary name the program does not make")
            << QByteArray("pair-commit 1\n.\tdata.mdb\tletter.odt\t.data.mdb.previous-00ff00\t1\n")
                + pay + "end\n"
            << foreign;
        // Both lines carry the same ID, so what is refused is its form and not a difference
        // between the lines, which the next row covers.
        QTest::newRow("a run ID that is not one") << v1Record(v1Line(".", "data.mdb", "00FF0G"),
            v1Line(".", "Datapay.mdb", "00FF0G")) << foreign;
        QTest::newRow("two runs' IDs")
            << v1Record(data, v1Line(".", "Datapay.mdb", "111111")) << foreign;
        QTest::newRow("one file twice") << v1Record(data, data) << foreign;
        QTest::newRow("a line too many") << v1Record(data, pay + pay) << foreign;
        const QByteArray withSums = recordText(sampleRecord(false, true));
        // Splitting gives the header at 0, the lines of "data.mdb", "Datapay.mdb" and the sums
        // file at 1 to 3, "end" at 4 and an empty part after the last line break. The rows below
        // put these together in another order, adding the line breaks again.
        const QList<QByteArray> lines = withSums.split('\n');
        QTest::newRow("a backup's, with its sums file") << withSums << whole;
        // The cut falls five bytes into the sums file's name, after ".data". Both files of the
        // pair have complete lines by then, but the record is still not whole.
        QTest::newRow("a backup's, cut short in its sums file's line")
            << withSums.left(withSums.indexOf(".data.mdb.sums") + 5) << cutShort;
        // The number in the header settles how many file lines must follow, so a mismatch is
        // foreign in either direction, even where each line is sound by itself.
        QTest::newRow("three files under the header of two")
            << QByteArray(withSums).replace("pair-commit 3", "pair-commit 2") << foreign;
        QTest::newRow("two files under the header of three")
            << QByteArray(whole2).replace("pair-commit 2", "pair-commit 3") << foreign;
        QTest::newRow("the sums file first") << QByteArray(
            lines[0] + '\n' + lines[3] + '\n' + lines[2] + '\n' + lines[1] + '\n' + lines[4] + '\n')
                                             << foreign;
        // Every occurrence of the name is replaced, not just the target.
        QTest::newRow("a third file that is not the sums file")
            << QByteArray(withSums).replace(".data.mdb.sums", ".data.mdb.lock") << foreign;
        QTest::newRow("the sums file twice") << QByteArray(
            lines[0] + '\n' + lines[3] + '\n' + lines[3] + '\n' + lines[3] + '\n' + lines[4] + '\n')
                                             << foreign;
    }

    void recordsFound()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, reading);
        const ParsedRecord parsed = parseRecord(text, pair);
        QCOMPARE(int(parsed.reading), reading);
        // A foreign reading must come with a reason.
        if (parsed.reading == RecordReading::Foreign)
            QVERIFY(!parsed.why.isEmpty());
    }

    // A lock file is read as a lock only with its header and a computer's name; it is whole,
    // and so can stand for a live run, only with its process and boot and its end of line.
    void lockLines_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("read");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("shown");
        // The name holds a blank, and blanks also part the fields of the line, so "office pc"
        // comes back in one piece only if lockLine and parseLock agree on how to escape it.
        const locks::LockOwner office { "office pc", "m1", "b1", "4242", "123456" };
        const QByteArray line = locks::lockLine(office, "0123456789abcdef");
        // Qt Test stores a plain literal streamed into a row as a QString, which suits the last
        // column; texts for the first one must be QByteArray.
        QTest::newRow("as a run writes it") << line << true << true << "office pc";
        QTest::newRow("cut short before its end")
            << line.chopped(1) << true << false << "office pc";
        QTest::newRow("cut short after the name")
            << line.left(line.indexOf(" machine=")) << true << false << "office pc";
        // There is no machine field here and the lock is still whole, so that field is not
        // required, and an unknown one does no harm.
        QTest::newRow("fields in another order, one unknown")
            << QByteArray("pair-lock pid=7 colour=red boot=b start=9 host=pc\n") << true << true
            << "pc";
        QTest::newRow("a process that is not a number")
            << QByteArray("pair-lock host=pc boot=b pid=x start=9\n") << true << false << "pc";
        QTest::newRow("no computer's name")
            << QByteArray("pair-lock boot=b pid=7 start=9\n") << false << false << "";
        QTest::newRow("not a lock") << QByteArray("hello host=pc\n") << false << false << "";
        // Unescaped and without its two control characters, the name starts with "bad[31mname", 11
        // characters. With 53 of the 100 x's that makes 64, and the ellipsis shows that the rest
        // was cut.
        QTest::newRow("a name with escapes and controls, too long")
            << "pair-lock host=bad%1B%5B31mname%07" + QByteArray(100, 'x')
                + " boot=b pid=7 start=9\n"
            << true << true
            << QStringLiteral("bad[31mname") + QString(53, QLatin1Char('x')) + QChar(0x2026);
        QTest::newRow("a name of quotes only")
            << QByteArray("pair-lock host=%E2%80%9C%E2%80%9D boot=b pid=7 start=9\n") << true
            << true << "(a computer without a name)";
    }

    void lockLines()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, read);
        QFETCH(bool, whole);
        QFETCH(QString, shown);
        const std::optional<locks::LockText> lock = locks::parseLock(text);
        QCOMPARE(lock.has_value(), read);
        // The comparison above has already settled that no lock was expected, so the other two
        // columns of such a row go unused.
        if (!lock)
            return;
        QCOMPARE(lock->whole, whole);
        QCOMPARE(locks::shownName(lock->host), shown);
    }

    void startTimes_data()
    {
        QTest::addColumn<QByteArray>("stat");
        QTest::addColumn<QByteArray>("start");
        // The text follows Linux's /proc/<pid>/stat, where the start time is field 22. The state
        // "S" is field 3, which makes 987654 the twentieth value of this tail.
        const QByteArray tail = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
        QTest::newRow("a plain command") << "4242 (sleep)" + tail << QByteArray("987654");
        // Blanks inside the command shift a plain count from the front: "S" would become field 5,
        // and field 22 would be the "1" two places before the start time. Counting has to begin
        // after the last closing parenthesis.
        QTest::newRow("a command with blanks and parentheses")
            << "4242 (a (b) c)" + tail << QByteArray("987654");
        QTest::newRow("cut short") << QByteArray("4242 (sleep) S 1 1") << QByteArray();
        QTest::newRow("no command") << QByteArray("4242 sleep S") << QByteArray();
    }

    void startTimes()
    {
        QFETCH(QByteArray, stat);
        QFETCH(QByteArray, start);
        // No start time and an empty one compare alike here; the rows that expect none give an
        // empty array.
        QCOMPARE(locks::startTimeOf(stat).value_or(QByteArray()), start);
    }

    void runNotes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QByteArray>>("ids");
        QTest::newRow("two runs") << QByteArray("0a1b2c\nffffff\n")
                                  << QList<QByteArray> { "0a1b2c", "ffffff" };
        // The last line has no line break, so its ID may be incomplete and is dropped, while the
        // complete line before it still counts.
        QTest::newRow("cut short in the last line")
            << QByteArray("0a1b2c\nfff") << QList<QByteArray> { "0a1b2c" };
        // An ID is six lowercase hex digits: "ABCDEF" fails by its case and "1234567" by its
        // length. The zero bytes are built apart because a literal would end at the first of them.
        QTest::newRow("junk lines among them") << QByteArray("0a1b2c\n../../x\n\nABCDEF\n1234567\n")
                + QByteArray(2, '\0')
                + "\nffffff\n" << QList<QByteArray> { "0a1b2c", "ffffff" };
        QTest::newRow("one run noted twice")
            << QByteArray("0a1b2c\n0a1b2c\n") << QList<QByteArray> { "0a1b2c" };
        // The run at the end must be found however much junk comes before it, so reading only the
        // beginning of a long note would lose it.
        QTest::newRow("a long note of junk, a run at its end") << QByteArray(20000, 'x')
                + "\n0a1b2c\n" << QList<QByteArray> { "0a1b2c" };
    }

    void runNotes()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<QByteArray>, ids);
        QCOMPARE(runIdsOfNote(text), ids);
    }

    // Only a folder named as the program names kept pairs is taken for one: anything else in the
    // folder of earlier backups is the user's.
    void keptRunNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a date and a time") << QByteArray("2026-03-14 17.05") << true;
        QTest::newRow("the second of a minute") << QByteArray("2026-03-14 17.05 (2)") << true;
        QTest::newRow("the twelfth of a minute") << QByteArray("2026-03-14 17.05 (12)") << true;
        QTest::newRow("no number in the brackets") << QByteArray("2026-03-14 17.05 ()") << false;
        QTest::newRow("a word in the brackets") << QByteArray("2026-03-14 17.05 (a)") << false;
        QTest::newRow("no closing bracket") << QByteArray("2026-03-14 17.05 (2") << false;
        QTest::newRow("no blank before the bracket") << QByteArray("2026-03-14 17.05(2)") << false;
        QTest::newRow("text after the time") << QByteArray("2026-03-14 17.05 old") << false;
        QTest::newRow("a colon in the time") << QByteArray("2026-03-14 17:05") << false;
        QTest::newRow("a two-digit year") << QByteArray("26-03-14 17.05") << false;
        QTest::newRow("a letter for a digit") << QByteArray("2026-03-1x 17.05") << false;
        // A regular expression closed with "$" would also match before a final line break; the
        // whole name has to fit.
        QTest::newRow("a line break after it") << QByteArray("2026-03-14 17.05\n") << false;
        // A date and time take 16 characters, and this name has 15.
        QTest::newRow("cut short") << QByteArray("2026-03-14 17.0") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("the user's folder") << QByteArray("Ledger March") << false;
    }

    void keptRunNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, kept);
        QCOMPARE(isKeptRunName(name), kept);
    }
};

// These tests need no display, so the main function sets up a QCoreApplication only.
QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
