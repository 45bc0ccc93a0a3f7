/*
 * Writes the sums of a pair as five lines of text and reads them back strictly. sumsText puts out
 * a header, one line for each file with tabs between name, size and hash, the time, and an end
 * mark. parseSums checks the same layout from the outside in: size, ending, line count, fields,
 * names, time. The first check that fails returns through notOurs, and sound is set only after the
 * last one.
 */
#include "core/pair_sums.h"

#include <algorithm>

namespace km {

namespace {

constexpr char header[] = "pair-sums 1";
constexpr char hashKind[] = "xxh3-128:";
constexpr char madeField[] = "made";
constexpr char sumsEnd[] = "end";
constexpr qsizetype hashBytes = 16;

// Eighteen digits fit a qint64, so a size that passes cannot overflow in toLongLong. Signs, blanks
// and an empty field are refused.
bool isDecimal(const QByteArray& text)
{
    return !text.isEmpty() && text.size() <= 18
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLowerHex(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A fresh result, so nothing read before the failure reaches the caller: sound stays false and the
// sums stay empty.
ParsedSums notOurs(const char* why)
{
    ParsedSums parsed;
    parsed.why = QString::fromLatin1(why);
    return parsed;
}

} // namespace

QByteArray sumsText(const PairSums& sums)
{
    QByteArray text = QByteArray(header) + '\n';
    for (const FileSum& file : sums.files) {
        // A file that was not hashed gets "-", which keeps the line at three fields, as in
        // "data.mdb", 4096, "-". Names are not escaped, so they must hold no tab or line break.
        text += file.name + '\t' + QByteArray::number(file.size) + '\t'
            + (file.hash.isEmpty() ? QByteArray("-") : hashKind + file.hash.toHex()) + '\n';
    }
    // Qt::ISODate writes whole seconds, so a time with milliseconds does not compare equal once it
    // is read back.
    text
        += QByteArray(madeField) + '\t' + sums.made.toUTC().toString(Qt::ISODate).toLatin1() + '\n';
    return text + sumsEnd + '\n';
}

ParsedSums parseSums(QByteArrayView text, const QList<QByteArray>& pairNames)
{
    // Comes first, so that oversized text is never copied or split.
    if (text.size() > sumsLimit)
        return notOurs("is larger than this program ever writes it");
    if (!text.endsWith(QByteArray(sumsEnd) + '\n'))
        return notOurs("is cut short, or is not one this program writes");
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    // Four lines, the end, and the empty piece after the last line break.
    if (lines.size() != 6 || lines[0] != header || lines[4] != sumsEnd || !lines[5].isEmpty())
        return notOurs("is not one this program writes");
    ParsedSums parsed;
    for (std::size_t i = 0; i < 2; ++i) {
        const QList<QByteArray> fields = lines[qsizetype(i) + 1].split('\t');
        if (fields.size() != 3 || !isDecimal(fields[1]))
            return notOurs("is not one this program writes");
        FileSum& file = parsed.sums.files[i];
        file.name = fields[0];
        file.size = fields[1].toLongLong();
        if (fields[2] != "-") {
            const QByteArrayView kind(hashKind);
            // sliced() may not start beyond the end, so a field shorter than the prefix gives an
            // empty view, which the next test refuses.
            const QByteArrayView hex
                = QByteArrayView(fields[2]).sliced(std::min(fields[2].size(), kind.size()));
            // QByteArray::fromHex skips characters that are not hex digits, so the length (32
            // digits for 16 bytes) and the digits are checked before it runs.
            if (!fields[2].startsWith(kind) || hex.size() != 2 * hashBytes || !isLowerHex(hex))
                return notOurs("is not one this program writes");
            file.hash = QByteArray::fromHex(hex.toByteArray());
        }
    }
    // The order counts: the same two names swapped are refused. value() gives an empty name where
    // pairNames is too short.
    if (parsed.sums.files[0].name != pairNames.value(0)
        || parsed.sums.files[1].name != pairNames.value(1))
        return notOurs("names other files than the two data files");
    const QList<QByteArray> made = lines[3].split('\t');
    if (made.size() != 2 || made[0] != madeField)
        return notOurs("is not one this program writes");
    parsed.sums.made = QDateTime::fromString(QString::fromLatin1(made[1]), Qt::ISODate);
    if (!parsed.sums.made.isValid())
        return notOurs("is not one this program writes");
    parsed.sums.made = parsed.sums.made.toUTC();
    parsed.sound = true;
    return parsed;
}

} // namespace km
