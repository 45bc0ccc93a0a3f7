#include "engine/mount_table.h"

#include "engine/system_calls.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/sysmacros.h>

namespace km {

namespace {

// The mount table as the kernel shows it now, or empty when it cannot be opened; what was read
// before a failure to read on. It is asked for outside a run as well as in one, so it is read
// through the programs' own calls.
QByteArray mountInfoText()
{
    SystemCalls& calls = systemCalls();
    const SysResult<FileHandle> file
        = calls.open(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (!file)
        return {};
    // Read into the text itself, doubled as it fills, so each piece is read in place.
    constexpr qsizetype piece = 16384;
    QByteArray text;
    qsizetype got = 0;
    for (;;) {
        if (text.size() - got < piece)
            text.resize(std::max(text.size() * 2, got + piece));
        const SysResult<std::size_t> n
            = calls.read(file->get(), text.data() + got, std::size_t(text.size() - got));
        if (!n || *n == 0)
            break;
        got += qsizetype(*n);
    }
    text.truncate(got);
    return text;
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
