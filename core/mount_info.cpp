/*
 * Decodes escaped names and finds which mount of a table holds a folder, working on the text it is
 * given without asking the system.
 */
#include "core/mount_info.h"

#include "core/path_text.h"

#include <QDir>

#include <cstring>

namespace km {

// Decodes escapes of the form backslash, marker, then a fixed number of digits in a base.
QString unescapeDigits(const QByteArray& text, const char* marker, int digits, int base)
{
    const qsizetype markerLength = qsizetype(std::strlen(marker));
    // For "\x20" with marker "x" and two digits this is 1 + 1 + 2 = 4 characters.
    const qsizetype escapeLength = 1 + markerLength + digits;
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An escape cut off by the end of the text, or one whose digits do not parse, is copied as
        // it stands.
        if (text[i] == '\\' && i + escapeLength <= text.size()
            && text.mid(i + 1, markerLength) == QByteArray(marker)) {
            bool ok = false;
            const int code = text.mid(i + 1 + markerLength, digits).toInt(&ok, base);
            if (ok) {
                out.append(char(code));
                // One less than the escape, as the loop adds the last step itself.
                i += escapeLength - 1;
                continue;
            }
        }
        out.append(text[i]);
    }
    // Converted once at the end, so that several escaped bytes of one UTF-8 character come
    // together.
    return pathText(out);
}

bool isUnder(const QString& folder, const QString& mountPoint)
{
    if (mountPoint == QLatin1StringView("/"))
        return folder.startsWith(QLatin1Char('/'));
    // The slash test keeps "/mnt/usb2" out of "/mnt/usb". at() stays in range because a folder
    // that starts with the mount point and is not equal to it is longer.
    return folder == mountPoint
        || (folder.startsWith(mountPoint) && folder.at(mountPoint.size()) == QLatin1Char('/'));
}

std::optional<MountEntry> mountHolding(const QList<MountEntry>& table, const QString& folder)
{
    const QString clean = QDir::cleanPath(folder);
    std::optional<MountEntry> best;
    for (const MountEntry& entry : table) {
        // With >= a later entry at the same place replaces an earlier one; > would keep the hidden
        // mount.
        if (isUnder(clean, entry.mountPoint)
            && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = entry;
    }
    return best;
}

} // namespace km
