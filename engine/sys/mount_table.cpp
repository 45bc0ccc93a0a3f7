#include "engine/sys/mount_table.h"

#include "engine/sys/small_file.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/sysmacros.h>

namespace km {

namespace {

// The mount table as the kernel shows it now, or empty when it cannot be read. It is asked for
// outside a run as well as in one, so it is read through the programs' own calls.
QByteArray mountInfoText()
{
    // A table longer than this is not one a computer with drives to choose from has.
    return readSystemText("/proc/self/mountinfo", qsizetype(64) << 20);
}

} // namespace

std::optional<MountEntry> mountHolding(const QString& folder)
{
    return mountHolding(parseMountInfo(mountInfoText()), folder);
}

QString fileSystemType(quint64 device)
{
    const QString id = QStringLiteral("%1:%2").arg(major(dev_t(device))).arg(minor(dev_t(device)));
    const QList<MountEntry> table = parseMountInfo(mountInfoText());
    for (const MountEntry& entry : table) {
        if (entry.deviceId == id)
            return entry.fsType;
    }
    return {};
}

std::optional<qint64> freeBytesOf(const struct ::statvfs& space)
{
    if (space.f_blocks == 0)
        return std::nullopt;
    return qint64(space.f_bavail) * qint64(space.f_frsize);
}

} // namespace km
