/*
 * Turns the owner of a lock into one line of text and reads such a line back. lockLine writes the
 * header and key=value words parted by blanks; parseLock splits at the same blanks and undoes the
 * encoding, and its result goes to isThisComputer for comparison with the running computer.
 * startTimeOf yields a start time in the byte form that LockOwner holds, and shownName prepares a
 * host for display.
 */
#include "core/lock_text.h"

#include <QList>

namespace km::locks {

namespace {

constexpr char lockHeader[] = "pair-lock";
constexpr qsizetype shownNameLimit = 64;

} // namespace

QByteArray lockLine(const LockOwner& self, const QByteArray& token)
{
    // Percent-encoding keeps blanks and line breaks out of the values, which parseLock needs to
    // split the line: the host "my pc" becomes host=my%20pc. The pid, start and token are written
    // as they are, so they must hold no blank, line break or percent sign.
    return QByteArray(lockHeader) + " host=" + self.host.toPercentEncoding()
        + " machine=" + self.machine.toPercentEncoding() + " boot=" + self.boot.toPercentEncoding()
        + " pid=" + self.pid + " start=" + self.start + " run=" + token + '\n';
}

std::optional<LockText> parseLock(const QByteArray& text)
{
    // Only the first line counts. Without a line break the whole text is read, but the lock cannot
    // then be whole.
    const qsizetype end = text.indexOf('\n');
    const QList<QByteArray> words = text.left(end < 0 ? text.size() : end).split(' ');
    if (words.isEmpty() || words.first() != lockHeader)
        return std::nullopt;
    LockText lock;
    for (const QByteArray& word : words) {
        // The header has no equals sign, so it is skipped here, as is a word with nothing before
        // the sign. If a key comes twice, the later value wins.
        const qsizetype equals = word.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = word.left(equals);
        const QByteArray value = QByteArray::fromPercentEncoding(word.mid(equals + 1));
        if (key == "host")
            lock.host = value;
        else if (key == "machine")
            lock.machine = value;
        else if (key == "boot")
            lock.boot = value;
        else if (key == "pid")
            lock.pid = value;
        else if (key == "start")
            lock.start = value;
        else if (key == "run")
            lock.run = value;
    }
    if (lock.host.isEmpty())
        return std::nullopt;
    bool pidNumber = false;
    const qlonglong pid = lock.pid.toLongLong(&pidNumber);
    // A lock that fails this is still returned, with whole false, so the caller can name its
    // computer. The machine ID and the run token are not required.
    lock.whole = end >= 0 && pidNumber && pid > 0 && !lock.start.isEmpty() && !lock.boot.isEmpty();
    return lock;
}

bool isThisComputer(const LockText& lock, const LockOwner& self)
{
    if (lock.host != self.host)
        return false;
    // Two computers can share a name; their machine IDs tell them apart where both have one.
    return lock.machine.isEmpty() || self.machine.isEmpty() || lock.machine == self.machine;
}

QString shownName(const QByteArray& host)
{
    QString shown;
    for (const QChar c : QString::fromUtf8(host)) {
        if (c.isPrint() && c != QChar(0x201C) && c != QChar(0x201D))
            shown += c;
        // Checked after each added character, so the result is at most 64 characters and the
        // ellipsis.
        if (shown.size() >= shownNameLimit) {
            shown += QChar(0x2026);
            break;
        }
    }
    return shown.isEmpty() ? QStringLiteral("(a computer without a name)") : shown;
}

std::optional<QByteArray> startTimeOf(const QByteArray& stat)
{
    // What follows the command name holds no parenthesis, so the last one in the line ends the
    // name.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3, the state.
    constexpr int startField = 22 - 3;
    // Index 19 is field 22, so at least 20 fields must follow the name.
    if (fields.size() <= startField)
        return std::nullopt;
    const QByteArray start = fields[startField];
    bool number = false;
    // The conversion only checks that the field is a number; the bytes themselves are returned.
    start.toULongLong(&number);
    return number ? std::optional(start) : std::nullopt;
}

} // namespace km::locks
