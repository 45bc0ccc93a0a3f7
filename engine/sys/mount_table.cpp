#include "engine/sys/mount_table.h"

#include "core/path_text.h"
#include "engine/sys/small_file.h"

#include <libmount/libmount.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace km {

namespace {

// libmount gives a mount whose source the kernel shows as "/dev/root" the name of the device it
// guesses the root is on, from sysfs or from the kernel's command line; for a root named there by
// UUID, PARTUUID or label that has no link in /dev/disk, libblkid opens and probes every block
// device to find it. Reading a table must touch no device, so libmount is never shown that
// source: it is handed over under a stand-in name and given back by its mount's ID.
constexpr std::string_view rootDevice = "/dev/root";
constexpr std::string_view rootStandIn = "/dev/ROOT";
static_assert(rootDevice.size() == rootStandIn.size());

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Where the source stands in a mount line, as libmount finds it: after the separator " - " and
// the type; none where the source is empty.
std::optional<std::size_t> sourceAt(std::string_view line)
{
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos)
        return std::nullopt;
    std::size_t at = separator + 3;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    while (at < line.size() && !isBlank(line[at]))
        ++at;
    if (at + 1 < line.size() && line[at] == ' ' && line[at + 1] == ' ')
        return std::nullopt;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    return at;
}

// The text with each source shown as "/dev/root" under its stand-in, and the IDs of its mounts.
std::string withRootDeviceHidden(std::string_view text, std::vector<int>& ids)
{
    std::string hidden(text);
    for (std::size_t start = 0; start < hidden.size();) {
        const std::size_t end = std::min(hidden.find('\n', start), hidden.size());
        const std::string_view line(hidden.data() + start, end - start);
        const std::optional<std::size_t> at = sourceAt(line);
        if (at && line.substr(*at, rootDevice.size()) == rootDevice
            && (*at + rootDevice.size() == line.size() || isBlank(line[*at + rootDevice.size()]))) {
            std::size_t first = 0;
            while (first < line.size() && isBlank(line[first]))
                ++first;
            int id = 0;
            std::from_chars(line.data() + first, line.data() + line.size(), id);
            ids.push_back(id);
            hidden.replace(start + *at, rootStandIn.size(), rootStandIn);
        }
        start = end + 1;
    }
    return hidden;
}

struct TableFree {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IteratorFree {
    void operator()(libmnt_iter* iterator) const { mnt_free_iter(iterator); }
};

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// The mount table as the kernel shows it now, or empty when it cannot be read. It is asked for
// outside a run as well as in one, so it is read through the programs' own calls.
QByteArray mountInfoText()
{
    // A table longer than this is not one a computer with drives to choose from has.
    return readSystemText("/proc/self/mountinfo", qsizetype(64) << 20);
}

} // namespace

void forEachMount(std::string_view text, const std::function<void(const MountLine&)>& each)
{
    if (text.empty())
        return;
    std::vector<int> rootIds;
    std::string hidden;
    if (text.find(rootDevice) != std::string_view::npos) {
        hidden = withRootDeviceHidden(text, rootIds);
        text = hidden;
    }
    const std::unique_ptr<libmnt_table, TableFree> table(mnt_new_table());
    if (!table)
        return;
    // A stream over the text in memory: reading it is no call to the kernel.
    FILE* stream = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!stream)
        return;
    // The name a table is parsed under is looked up on disk, to learn which process's table it
    // is, which nothing here needs; an empty one is not looked up.
    mnt_table_parse_stream(table.get(), stream, "");
    std::fclose(stream);
    const std::unique_ptr<libmnt_iter, IteratorFree> iterator(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iterator)
        return;
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), iterator.get(), &fs) == 0) {
        MountLine line;
        line.id = mnt_fs_get_id(fs);
        line.device = mnt_fs_get_devno(fs);
        line.root = orEmpty(mnt_fs_get_root(fs));
        line.mountPoint = orEmpty(mnt_fs_get_target(fs));
        line.fsType = orEmpty(mnt_fs_get_fstype(fs));
        line.source = orEmpty(mnt_fs_get_source(fs));
        if (line.source == rootStandIn
            && std::find(rootIds.begin(), rootIds.end(), line.id) != rootIds.end())
            line.source = rootDevice.data();
        each(line);
    }
}

QList<MountEntry> parseMountInfo(const QByteArray& text)
{
    QList<MountEntry> table;
    forEachMount(std::string_view(text.constData(), std::size_t(text.size())),
        [&table](const MountLine& line) {
            table.append({ QStringLiteral("%1:%2").arg(major(line.device)).arg(minor(line.device)),
                pathText(line.root), pathText(line.mountPoint), pathText(line.fsType),
                pathText(line.source) });
        });
    return table;
}

QList<MountEntry> mountTable()
{
    return parseMountInfo(mountInfoText());
}

std::optional<MountEntry> mountHolding(const QString& folder)
{
    return mountHolding(mountTable(), folder);
}

QString fileSystemType(quint64 device)
{
    const QString id = QStringLiteral("%1:%2").arg(major(dev_t(device))).arg(minor(dev_t(device)));
    const QList<MountEntry> table = mountTable();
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
