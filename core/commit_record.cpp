/*
 * Turns a commit record into text and back, and makes and recognises the names a run gives its
 * files. Writing and reading share the same name functions: parseRecord takes the run's ID out of
 * a temporary name, builds the names again from it and the target, and refuses the record if they
 * differ. A change to a name or to the line format therefore has to be made for both directions,
 * and records already lying in folders must still be readable. Nothing is kept between calls and
 * no file is touched here; callers pass text in and get text or a verdict back.
 */
#include "core/commit_record.h"

#include "core/shared_texts.h"

#include <algorithm>

namespace km {

namespace {

constexpr char headerStart[] = "pair-commit ";
constexpr char headerV1[] = "pair-commit 1";
constexpr char headerV2[] = "pair-commit 2";
// A record of three files: the pair and its sums file.
constexpr char headerV3[] = "pair-commit 3";
constexpr char recordEnd[] = "end";
constexpr qsizetype runIdLength = 6;

// Accepts exactly one path component. Refusing the empty name also makes isKeptPath refuse an
// absolute path, whose first part is empty once it is split at the slashes.
bool isPlainName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/')
        && !name.contains('\0');
}

// A size of 4096 modified at 1700000000 s and 5 ns gives "4096:1700000000.5". The part after the
// dot is a whole number of nanoseconds without padding, not a decimal fraction, and parseIdentity
// reads it back the same way. A known hash follows as a third part.
QByteArray identityText(const CopyIdentity& copy)
{
    QByteArray text = QByteArray::number(copy.size) + ':' + QByteArray::number(copy.modifiedSeconds)
        + '.' + QByteArray::number(copy.modifiedNanoseconds);
    if (!copy.hash.isEmpty())
        text += ':' + copy.hash.toHex();
    return text;
}

std::optional<CopyIdentity> parseIdentity(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    const QList<QByteArray> time = parts[1].split('.');
    if (time.size() != 2)
        return std::nullopt;
    CopyIdentity copy;
    bool ok[3] = {};
    copy.size = parts[0].toLongLong(&ok[0]);
    copy.modifiedSeconds = time[0].toLongLong(&ok[1]);
    copy.modifiedNanoseconds = time[1].toLongLong(&ok[2]);
    // Only the size is refused when negative; a modification time may lie before 1970.
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) || copy.size < 0)
        return std::nullopt;
    if (parts.size() == 3) {
        copy.hash = QByteArray::fromHex(parts[2]);
        // fromHex skips characters that are not hexadecimal digits, so the bytes are encoded again
        // and compared. Upper-case digits, an odd count or stray characters are refused this way:
        // "AB" comes back as "ab".
        if (copy.hash.isEmpty() || copy.hash.toHex() != parts[2])
            return std::nullopt;
    }
    return copy;
}

ParsedRecord foreign(const char* why)
{
    ParsedRecord parsed;
    parsed.reading = RecordReading::Foreign;
    parsed.why = QString::fromLatin1(why);
    return parsed;
}

// A record is flushed whole before the first rename, so one that does not end as a record ends
// was cut short by a crash or a power cut while it was written: the start of a record, or the
// zeros a drive leaves where the text never reached it.
bool looksCutShort(QByteArrayView text)
{
    const qsizetype zero = text.indexOf('\0');
    const QByteArrayView written = zero < 0 ? text : text.first(zero);
    // Zeros count as a lost tail only if nothing follows them, so text that resumes after a zero
    // is not a record cut short.
    if (!std::all_of(text.begin() + written.size(), text.end(), [](char c) { return c == '\0'; }))
        return false;
    const QByteArrayView start(headerStart);
    // The text may be longer than the fixed start or shorter than it, hence both directions:
    // "pair-commit 2" passes by the first test and "pair-co" by the second. An empty file, or one
    // of zeros only, passes by the second too.
    return written.startsWith(start) || start.startsWith(written);
}

} // namespace

QList<QByteArray> pairFileNames()
{
    return { QByteArray(texts::dataFileSuffix).mid(1), QByteArray(texts::payFileSuffix).mid(1) };
}

bool isRunId(QByteArrayView text)
{
    return text.size() == runIdLength && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

QByteArray temporaryName(const QByteArray& target, const QByteArray& runId)
{
    // For "data.mdb" and the run 0a1b2c this is ".data.mdb.partial-0a1b2c". The ID stands last,
    // after a dash, because parseRecord cuts it off at the last dash.
    return (target.startsWith('.') ? target : '.' + target) + ".partial-" + runId;
}

QByteArray previousName(const QByteArray& target, const QByteArray& runId)
{
    return (target.startsWith('.') ? target : '.' + target) + ".previous-" + runId;
}

// A date and a time as the program writes them ("2026-03-14 17.05"), and " (2)" after them for a
// second folder made within the same minute. Matched by hand: this is asked of every name in a
// folder of kept pairs, and a pattern would be compiled at each program's first use.
bool isKeptRunName(const QByteArray& name)
{
    static constexpr char shape[] = "dddd-dd-dd dd.dd";
    constexpr qsizetype fixed = qsizetype(sizeof shape) - 1;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() < fixed)
        return false;
    for (qsizetype i = 0; i < fixed; ++i) {
        // A 'd' in the shape stands for any digit and other characters for themselves. Ranges are
        // not checked, so "2026-99-99 99.99" has the right shape as well.
        if (shape[i] == 'd' ? !digit(name[i]) : name[i] != shape[i])
            return false;
    }
    if (name.size() == fixed)
        return true;
    // The shortest ending is " (2)", four characters. Requiring them leaves at least one character
    // for the number, which matters because all_of is true for an empty one.
    if (name.size() < fixed + 4 || !name.mid(fixed).startsWith(" (") || !name.endsWith(')'))
        return false;
    // For "2026-03-14 17.05 (2)", 20 characters long, this takes 20 - 16 - 3 = 1 character from
    // position 18: "2".
    const QByteArray number = name.mid(fixed + 2, name.size() - fixed - 3);
    return std::all_of(number.begin(), number.end(), digit);
}

bool isKeptPath(const QByteArray& previous, const QByteArray& target)
{
    const QList<QByteArray> parts = previous.split('/');
    return parts.size() == 3 && isPlainName(parts[0]) && isPlainName(parts[1])
        && isKeptRunName(parts[1]) && parts[2] == target;
}

// Names are percent-encoded, so a tab or a line break inside one cannot be taken for the end of a
// field or a line.
QByteArray recordText(const CommitRecord& record)
{
    // The number of entries decides the version. The first version is still read by parseRecord
    // but no longer written.
    QByteArray text = QByteArray(record.entries.size() > 2 ? headerV3 : headerV2) + '\n';
    for (const RecordEntry& entry : record.entries) {
        // The first field names the folder the files are in: always the record's own.
        text += ".\t" + entry.target.toPercentEncoding() + '\t'
            + entry.temporary.toPercentEncoding() + '\t' + entry.previous.toPercentEncoding() + '\t'
            + (entry.existed ? '1' : '0') + '\t'
            + (entry.copy ? identityText(*entry.copy) : QByteArray("-")) + '\n';
    }
    // The end line is written last because parseRecord takes its presence as the sign that the
    // text is complete.
    return text + recordEnd + '\n';
}

ParsedRecord parseRecord(QByteArrayView text, const QList<QByteArray>& targets)
{
    if (!text.endsWith(QByteArray(recordEnd) + '\n'))
        return looksCutShort(text) ? ParsedRecord { RecordReading::CutShort, {}, {} }
                                   : foreign("it is not a record this program writes");
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    const QByteArray first = lines.value(0);
    const bool v1 = first == headerV1;
    // An unknown first line also gets 2 here; the test that follows refuses it.
    const qsizetype count = first == headerV3 ? 3 : 2;
    // The lines are the header, one for each entry, the end line and the empty piece after the
    // last line break: five for two entries, six for three. The size is tested before lines[count
    // + 1] is read.
    if ((!v1 && first != headerV2 && first != headerV3) || lines.size() != count + 3
        || lines[count + 1] != recordEnd)
        return foreign("it is not a record this program writes");
    ParsedRecord parsed;
    parsed.reading = RecordReading::Whole;
    CommitRecord& record = parsed.record;
    record.entries.resize(std::size_t(count));
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const QList<QByteArray> fields = lines[qsizetype(i) + 1].split('\t');
        // The first version has five fields; later ones add a sixth for the copy's identity, "-"
        // where it is not known.
        if (fields.size() != (v1 ? 5 : 6) || (fields[4] != "0" && fields[4] != "1"))
            return foreign("it is not a record this program writes");
        if (QByteArray::fromPercentEncoding(fields[0]) != ".")
            return foreign("it names files in another folder");
        RecordEntry& entry = record.entries[i];
        entry.target = QByteArray::fromPercentEncoding(fields[1]);
        entry.temporary = QByteArray::fromPercentEncoding(fields[2]);
        entry.previous = QByteArray::fromPercentEncoding(fields[3]);
        entry.existed = fields[4] == "1";
        if (!v1 && fields[5] != "-") {
            entry.copy = parseIdentity(fields[5]);
            if (!entry.copy)
                return foreign("it is not a record this program writes");
        }
        for (const QByteArray* name : { &entry.target, &entry.temporary, &entry.previous }) {
            if (name->startsWith('/') || name->split('/').contains(".."))
                return foreign("it names files in another folder");
        }
        // The third file is the sums file and nothing else; the first two are data files.
        if (i < 2 ? !targets.contains(entry.target) || entry.target == sumsFileName
                  : entry.target != sumsFileName)
            return foreign("it names files that are not the data files");
        // Without a dash lastIndexOf gives -1, so the whole name is taken as the ID and the checks
        // below refuse it.
        const QByteArray id = entry.temporary.mid(entry.temporary.lastIndexOf('-') + 1);
        if (!isRunId(id) || (i > 0 && id != record.runId)
            || entry.temporary != temporaryName(entry.target, id)
            || (entry.previous != previousName(entry.target, id)
                && !isKeptPath(entry.previous, entry.target)))
            return foreign("it names files that this program does not make");
        // Set only once the entry has passed, so the first entry's ID is the one the later entries
        // are held to.
        record.runId = id;
    }
    // The loop checks that each target is one of the pair's files, which a record naming the same
    // file in both entries would also pass.
    if (record.entries[0].target == record.entries[1].target)
        return foreign("it names one data file twice");
    return parsed;
}

QList<QByteArray> runIdsOfNote(QByteArrayView text)
{
    QList<QByteArray> ids;
    for (const QByteArray& line : text.toByteArray().split('\n')) {
        // IDs keep the order in which they first appear. A last line cut to fewer than six
        // characters fails isRunId and is dropped.
        if (isRunId(line) && !ids.contains(line))
            ids << line;
    }
    return ids;
}

} // namespace km
