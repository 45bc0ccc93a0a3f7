#pragma once

// A mount of the kernel's mount table and which mount of a table holds a folder, pure: the table
// is read and parsed in engine/sys (mount_table.h). Beside them, the decoding of the escapes the
// system writes into names, such as udev's \xHH in the links of /dev/disk/by-label.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace km {

// One line of the kernel's mount table (/proc/self/mountinfo).
struct MountEntry {
    QString deviceId; // "major:minor"
    QString root; // the folder of the file system mounted here; not "/" for bind mounts
    QString mountPoint;
    QString fsType;
    QString source; // the device or server, as mount was given it
};

// True when folder is the mount point itself or lies below it.
bool isUnder(const QString& folder, const QString& mountPoint);

// The mount that holds a folder in a mount table: the one at the longest leading folder, and of
// several there the last, which hides the others. None for a relative path.
std::optional<MountEntry> mountHolding(const QList<MountEntry>& table, const QString& folder);

// Decodes escapes of the form backslash, marker, then a fixed number of digits in a base.
QString unescapeDigits(const QByteArray& text, const char* marker, int digits, int base);

} // namespace km
