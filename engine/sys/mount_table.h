#pragma once

// The kernel's mount tables (/proc/self/mountinfo, and another process's /proc/PID/mountinfo),
// parsed in one place with libmount, which reads their lines and their escapes as the system's
// own mount tools do; and what the table now tells of a drive: the mount that holds a folder, the
// type of the file system on a device, and a drive's free space. The text is read by the caller,
// a bounded read of the kernel's memory; the parser touches nothing but that text, no mount point
// and no device, so a drive that does not answer cannot hold it up.

#include "core/mount_info.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace km {

// One mount of a table as the parser hands it on, its escapes decoded. The texts are the
// parser's and live only as long as the call they are handed to.
struct MountLine {
    int id = 0;
    dev_t device = 0;
    const char* root = ""; // the folder of the file system mounted here; not "/" for bind mounts
    const char* mountPoint = "";
    const char* fsType = "";
    const char* source = ""; // the device or server, as mount was given it
};

// Hands each mount of a table's text to `each`, in the table's order; a line that is no mount is
// passed over. The first line of the text must be a mount, as the kernel's tables always begin.
void forEachMount(std::string_view text, const std::function<void(const MountLine&)>& each);

// The mounts of a table's text, in its order.
QList<MountEntry> parseMountInfo(const QByteArray& text);

// The system's mount table now, or empty when it cannot be read.
QList<MountEntry> mountTable();

// The mount that holds a folder in the system's mount table now.
std::optional<MountEntry> mountHolding(const QString& folder);

// The type of the file system on a device ("ext4", "vfat", "fuse.fusefat"), from the mount
// table; empty when the device is not mounted.
QString fileSystemType(quint64 device);

// The free space a drive reports, or none when it reports no size (some FUSE drivers).
std::optional<qint64> freeBytesOf(const struct ::statvfs& space);

} // namespace km
