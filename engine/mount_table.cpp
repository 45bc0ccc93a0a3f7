#include "engine/mount_table.h"

#include <QFile>

#include <sys/sysmacros.h>

namespace km {

std::optional<MountEntry> mountHolding(const QString& folder)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return std::nullopt;
    return mountHolding(parseMountInfo(mountInfo.readAll()), folder);
}

QString fileSystemType(quint64 device)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return {};
    const QString id = QStringLiteral("%1:%2").arg(major(dev_t(device))).arg(minor(dev_t(device)));
    const QList<MountEntry> table = parseMountInfo(mountInfo.readAll());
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
