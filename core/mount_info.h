#pragma once

// The kernel's mount table as text (/proc/self/mountinfo), read into its lines, and which mount
// holds a folder. No system calls: the text is read by the caller.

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

QList<MountEntry> parseMountInfo(const QByteArray& text);

// True when folder is the mount point itself or lies below it.
bool isUnder(const QString& folder, const QString& mountPoint);

// The mount that holds a folder in a mount table: the one at the longest leading folder, and of
// several there the last, which hides the others. None for a relative path.
std::optional<MountEntry> mountHolding(const QList<MountEntry>& table, const QString& folder);

// Decodes escapes of the form backslash, marker, then a fixed number of digits in a base.
QString unescapeDigits(const QByteArray& text, const char* marker, int digits, int base);

} // namespace km
