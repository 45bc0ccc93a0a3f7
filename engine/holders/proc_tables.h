#pragma once

// What the kernel keeps in memory of the processes, read through /proc without asking any drive:
// the mount table, a descriptor's fdinfo and link text, and a process's mappings. Internal to the
// open-file check.

#include "engine/holders/open_files.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace km::procfs {

// One mapping of a process as the kernel tells it through an ioctl on /proc/PID/maps (Linux 6.11
// and later). Spelled out here because the installed kernel headers may be older than the kernel.
struct MappingQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104);
inline constexpr unsigned long queryMapping = _IOWR('f', 17, MappingQuery);
// Only shared mappings of files, the first at or after the address asked.
inline constexpr std::uint64_t sharedFileMappingAtOrAfter = 0x08 | 0x10 | 0x20;

inline constexpr std::string_view deletedMark = " (deleted)";

template <typename Number> bool parseNumber(std::string_view& text, Number& value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc())
        return false;
    text.remove_prefix(std::size_t(end - text.data()));
    return true;
}

inline bool skip(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

inline std::string_view nextLine(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// A buffer that files of /proc are read into whole, grown as needed and kept for the next file,
// so reading many processes makes no allocation for each.
class TextBuffer {
public:
    // Reads a file to its end; false when it cannot be opened or read.
    bool read(int at, const char* path)
    {
        const SysResult<FileHandle> file
            = systemCalls().open(at, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        return file && readFrom(file->get());
    }

    bool readFrom(int fd)
    {
        size_ = 0;
        for (;;) {
            if (capacity_ - size_ < 4096)
                grow();
            const SysResult<std::size_t> got
                = systemCalls().read(fd, data_.get() + size_, capacity_ - size_);
            if (!got)
                return false;
            if (*got == 0)
                return true;
            size_ += *got;
        }
    }

    std::string_view text() const { return { data_.get(), size_ }; }

private:
    void grow()
    {
        const std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 16384);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_ > 0)
            std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

struct Mount {
    int id = 0;
    dev_t device = 0;
    std::string type;
};

// What fdinfo tells of a descriptor: the mount it was opened through, the file's inode, and
// whether it was opened for reading only.
struct Descriptor {
    std::optional<int> mount;
    std::optional<std::uint64_t> inode; // fdinfo shows it from Linux 5.14 on
    bool readOnly = false; // false where its flags are not shown
};

// A watched file as the search compares it.
struct Target {
    dev_t device = 0;
    std::uint64_t inode = 0;
    // Whether device and inode alone name the file. They do not where the file's device is not
    // the one its mount shows: a btrfs subvolume, an overlay, some FUSE drives, whose devices or
    // inode numbers are their own; there the inode and the path the kernel shows must both agree.
    bool byPath = false;
    // A file of more than one link may have been opened by another of its names.
    bool anyName = false;
    std::string name; // "/data.mdb"
    std::string path; // the full path, as the kernel shows it
    // Whether only a holder that may write to the file counts: a descriptor not opened for
    // reading only, or a shared mapping.
    bool writersOnly = false;
    // Whether a process running the file as its program counts: it holds the file, as a lease
    // that found the file held shows, without a descriptor or a shared mapping of it.
    bool asProgram = false;
};

// How a listing is known to be whole. Any folder: when a read finds nothing more. A process's
// descriptors in /proc: also when a read leaves room for an entry of the longest name, since the
// kernel lists them into the buffer until it is full or none is left; that spares the reader one
// call for each process.
enum class ListingEnd { EmptyRead, ShortRead };

// The longest entry getdents64 gives: its 19 bytes before the name, a name of 255 bytes and its
// end, rounded up to 8.
inline constexpr std::size_t longestEntry = 280;

// The directory entries one getdents64 call gives of an open folder, into a buffer of the
// caller's, each handed to `each` until it says to stop: how many bytes the call read, 0 at the
// folder's end, -1 when the call failed or `each` stopped.
template <typename Each> long readEntries(int folder, char* buffer, std::size_t size, Each each)
{
    const SysResult<std::size_t> read = systemCalls().readEntries(folder, buffer, size);
    const long got = read ? long(*read) : -1;
    for (long at = 0; at < got;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        if (!each(std::string_view(name)))
            return -1;
        at += length;
    }
    return got;
}

// Directory entries of an open folder, read with getdents64 into a buffer of the caller's.
template <typename Each>
void forEachEntry(int folder, char* buffer, std::size_t size, ListingEnd end, Each each)
{
    for (;;) {
        const long got = readEntries(folder, buffer, size, each);
        if (got <= 0 || (end == ListingEnd::ShortRead && size - std::size_t(got) >= longestEntry))
            return;
    }
}

// The mount table, read once per check into a buffer of the caller's and ordered by mount ID.
std::vector<Mount> readMounts(TextBuffer& text);

// The device of one mount in a process's mount table as text, found by the mount's ID.
std::optional<dev_t> deviceOfMount(std::string_view table, int id);

const Mount* findMount(const std::vector<Mount>& mounts, int id);

Descriptor parseFdInfo(std::string_view text);

// File systems where one mount's device holds many subvolumes, each numbering its inodes anew.
bool numbersInodesPerSubvolume(std::string_view type);

std::string linkText(const char* path);

Target targetOf(const WatchedFile& file, const std::vector<Mount>& mounts, TextBuffer& text);

bool endsWith(std::string_view text, std::string_view end);

std::string_view withoutDeletedMark(std::string_view text);

// Whether a descriptor's link text could be the file: it ends with the file's name (followed by
// the kernel's mark for a file whose name was removed), or is any file at all where the file has
// more than one name.
bool mayBe(const Target& target, std::string_view link);

bool isProcess(std::string_view name);

} // namespace km::procfs
