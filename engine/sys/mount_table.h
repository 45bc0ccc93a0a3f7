#pragma once

// The system's mount table now, and what it tells of a drive: the mount that holds a folder,
// the type of the file system on a device, and a drive's free space.

#include "core/mount_info.h"

#include <QString>

#include <optional>
#include <sys/statvfs.h>

namespace km {

// The mount that holds a folder in the system's mount table now.
std::optional<MountEntry> mountHolding(const QString& folder);

// The type of the file system on a device ("ext4", "vfat", "fuse.fusefat"), from the mount
// table; empty when the device is not mounted.
QString fileSystemType(quint64 device);

// The free space a drive reports, or none when it reports no size (some FUSE drivers).
std::optional<qint64> freeBytesOf(const struct ::statvfs& space);

} // namespace km
