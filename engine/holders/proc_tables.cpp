#include "engine/holders/proc_tables.h"

#include <fcntl.h>

namespace km::procfs {

// The mount table, read once per check into a buffer of the caller's and ordered by mount ID.
std::vector<Mount> readMounts(TextBuffer& text)
{
    std::vector<Mount> mounts;
    if (!text.read(AT_FDCWD, "/proc/self/mountinfo"))
        return mounts;
    forEachMount(text.text(), [&mounts](const MountLine& line) {
        mounts.push_back({ line.id, line.device, line.fsType });
    });
    std::sort(
        mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) { return a.id < b.id; });
    return mounts;
}

// The device of one mount in a process's mount table as text, found by the mount's ID.
std::optional<dev_t> deviceOfMount(std::string_view table, int id)
{
    std::optional<dev_t> device;
    forEachMount(table, [&device, id](const MountLine& line) {
        if (line.id == id && !device)
            device = line.device;
    });
    return device;
}

const Mount* findMount(const std::vector<Mount>& mounts, int id)
{
    const auto it = std::lower_bound(mounts.begin(), mounts.end(), id,
        [](const Mount& mount, int wanted) { return mount.id < wanted; });
    return it != mounts.end() && it->id == id ? &*it : nullptr;
}

Descriptor parseFdInfo(std::string_view text)
{
    Descriptor descriptor;
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, colon);
        line.remove_prefix(colon + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        if (key == "mnt_id") {
            int id = 0;
            if (parseNumber(line, id))
                descriptor.mount = id;
        } else if (key == "ino") {
            std::uint64_t inode = 0;
            if (parseNumber(line, inode))
                descriptor.inode = inode;
        } else if (key == "flags") {
            unsigned flags = 0;
            if (parseNumber(line, flags, 8))
                descriptor.readOnly = (flags & O_ACCMODE) == O_RDONLY;
        }
    }
    return descriptor;
}

// File systems where one mount's device holds many subvolumes, each numbering its inodes anew.
bool numbersInodesPerSubvolume(std::string_view type)
{
    return type == "btrfs" || type == "bcachefs";
}

std::string linkText(const char* path)
{
    char text[PATH_MAX + 1];
    const SysResult<std::size_t> length
        = systemCalls().readLinkInto(AT_FDCWD, path, text, sizeof text);
    return length && *length > 0 && *length < sizeof text ? std::string(text, *length)
                                                          : std::string();
}

Target targetOf(const WatchedFile& file, const std::vector<Mount>& mounts, TextBuffer& text)
{
    Target target;
    target.device = file.info.st_dev;
    target.inode = std::uint64_t(file.info.st_ino);
    target.anyName = file.info.st_nlink > 1;
    target.name = '/' + file.name.toStdString();
    const std::string self = "/proc/self/fd/" + std::to_string(file.folder);
    const std::string folder = linkText(self.c_str());
    if (!folder.empty())
        target.path = (folder == "/" ? std::string() : folder) + target.name;
    // The watched file's mount, from the folder it was found in, tells whether its device can
    // be trusted.
    const std::string info = "/proc/self/fdinfo/" + std::to_string(file.folder);
    const Mount* mount = nullptr;
    if (text.read(AT_FDCWD, info.c_str())) {
        if (const std::optional<int> id = parseFdInfo(text.text()).mount)
            mount = findMount(mounts, *id);
    }
    target.byPath
        = !mount || mount->device != target.device || numbersInodesPerSubvolume(mount->type);
    return target;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string_view withoutDeletedMark(std::string_view text)
{
    return endsWith(text, deletedMark) ? text.substr(0, text.size() - deletedMark.size()) : text;
}

// Whether a descriptor's link text could be the file: it ends with the file's name (followed by
// the kernel's mark for a file whose name was removed), or is any file at all where the file has
// more than one name.
bool mayBe(const Target& target, std::string_view link)
{
    if (target.anyName)
        return !link.empty() && link.front() == '/';
    return endsWith(withoutDeletedMark(link), target.name);
}

bool isProcess(std::string_view name)
{
    return !name.empty()
        && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace km::procfs
