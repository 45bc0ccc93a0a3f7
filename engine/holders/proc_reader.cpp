#include "engine/holders/proc_search.h"

#include "engine/holders/proc_tables.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

// How one reader reads a process: its descriptors' link texts, the fdinfo of those that may be a
// watched file, and its shared mappings, asked of the kernel one at a time or read as text.

namespace km::procfs {

namespace {

// Set once a kernel has said it does not know the query; every later process is read as text.
std::atomic<bool> queryUnknown { false };

// This program's own executable, as /proc shows it, read once.
const std::string& ownProgram()
{
    static const std::string own = [] {
        char text[PATH_MAX + 1] {};
        const SysResult<std::size_t> length
            = systemCalls().readLinkInto(AT_FDCWD, "/proc/self/exe", text, sizeof text);
        if (!length || *length == 0 || *length >= sizeof text)
            return std::string();
        return std::string(withoutDeletedMark(std::string_view(text, *length)));
    }();
    return own;
}

// Reads processes one after another for one search, with buffers of its own made once.
//
// A reader on a thread of its own keeps a descriptor table of its own that holds only /proc, as
// descriptor 0. Every open and close takes the lock of the table it is made in, so readers
// sharing the program's table wait on one another there; and in a table of its own a reader
// need not close each file it opened, but closes them all with one call every so often. Nothing
// of the program's stays in that table, so a reader left waiting holds none of its files.
class Reader {
public:
    Reader(Search& search, Table table)
        : search_(search)
        , proc_(search.proc.get())
        , entries_(new char[entriesSize])
    {
        if (table == Table::Own)
            takeOwnTable();
    }

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // What the reader left open is closed within the check, not after it.
    ~Reader()
    {
        if (atOnce_ > 0)
            (void)systemCalls().closeRange(1, ~0U, 0);
    }

    // Takes processes from the search until all are taken, one holds a file or the search
    // stops; what it finds goes to the search.
    void run()
    {
        for (;;) {
            const std::size_t from = search_.next.fetch_add(chunk, std::memory_order_relaxed);
            const std::size_t to = std::min(from + chunk, search_.listedUpTo(from + chunk));
            for (std::size_t i = from; i < to; ++i) {
                if (search_.stop.load(std::memory_order_relaxed))
                    return;
                const int file = heldBy(search_.pids[i]);
                if (file >= 0) {
                    const std::lock_guard lock(search_.mutex);
                    if (search_.found.file < 0)
                        search_.found = { search_.pids[i], file };
                    search_.stop = true;
                    search_.changed.notify_all();
                    return;
                }
            }
            if (from >= to)
                return;
            search_.done.fetch_add(to - from, std::memory_order_relaxed);
        }
    }

private:
    static constexpr std::size_t entriesSize = 32768;
    // Few enough that a process the kernel keeps a reader waiting on holds back few others.
    static constexpr std::size_t chunk = 8;
    // Files a reader with a table of its own leaves open before it closes them all with one
    // call, two for each process; fewer under a low limit on open files.
    static constexpr unsigned openAtOnce = 64;

    void takeOwnTable()
    {
        const unsigned proc = unsigned(proc_);
        // close_range makes the thread a table of its own holding only what lies below the
        // range (Linux 5.9 and later); where it cannot, the reader shares the program's table.
        SystemCalls& calls = systemCalls();
        if (!calls.closeRange(proc + 1, ~0U, CLOSE_RANGE_UNSHARE))
            return;
        if (proc > 0) {
            if (!calls.duplicateTo(proc_, 0)) {
                // /proc stays where it was; each file is closed
                (void)calls.closeRange(0, proc - 1, 0);
                return;
            }
            (void)calls.closeRange(1, ~0U, 0);
            proc_ = 0;
        }
        atOnce_ = filesAtOnce();
    }

    // How many files the reader leaves open before it closes them all: besides those, /proc and,
    // while a process is read, its descriptors, its maps and one file more must stay below the
    // program's limit on open files, which in a table of its own the reader alone takes from.
    static unsigned filesAtOnce()
    {
        const std::optional<unsigned long> limit = systemCalls().openFileLimit();
        if (!limit)
            return openAtOnce;
        return *limit > 4 ? unsigned(std::min<unsigned long>(openAtOnce, *limit - 4)) : 0;
    }

    int open(const char* path, int flags)
    {
        const SysResult<int> fd
            = systemCalls().openDescriptor(proc_, path, flags | O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (!fd) {
            lastError_ = fd.error();
            return -1;
        }
        if (atOnce_ > 0)
            ++opened_;
        return *fd;
    }

    void release(int fd)
    {
        if (atOnce_ == 0)
            (void)systemCalls().close(fd);
    }

    // Which file the process holds open or has mapped, or -1.
    int heldBy(pid_t pid)
    {
        if (atOnce_ > 0 && opened_ >= atOnce_) {
            (void)systemCalls().closeRange(1, ~0U, 0);
            opened_ = 0;
        }
        pidEnd_ = std::to_chars(path_, path_ + 16, pid).ptr;
        std::memcpy(pidEnd_, "/fd", 4);
        const int fds = open(path_, O_DIRECTORY);
        // A process this user may not look into shows neither its descriptors nor its maps; one
        // that ended is gone from both.
        if (fds < 0) {
            if ((lastError_ == EACCES || lastError_ == EPERM) && !kernelThread())
                search_.someUnread.store(true, std::memory_order_relaxed);
            return -1;
        }
        int found = -1;
        forEachEntry(
            fds, entries_.get(), entriesSize, ListingEnd::ShortRead, [&](std::string_view name) {
                if (name.front() != '.')
                    found = heldOpen(fds, name.data());
                return found < 0;
            });
        release(fds);
        if (found < 0)
            found = mapped();
        return found >= 0 ? found : runs();
    }

    // Which file the process runs as its program, where that counts, or -1.
    int runs()
    {
        if (!search_.programsWanted)
            return -1;
        std::memcpy(pidEnd_, "/exe", 5);
        const SysResult<std::size_t> length
            = systemCalls().readLinkInto(proc_, path_, link_, sizeof link_);
        if (!length || *length == 0 || *length >= sizeof link_)
            return -1;
        const std::string_view shown = withoutDeletedMark(std::string_view(link_, *length));
        for (std::size_t i = 0; i < search_.targets.size(); ++i) {
            if (search_.targets[i].asProgram && shown == search_.targets[i].path)
                return int(i);
        }
        return -1;
    }

    int heldOpen(int fds, const char* fd)
    {
        const SysResult<std::size_t> length
            = systemCalls().readLinkInto(fds, fd, link_, sizeof link_);
        if (!length || *length == 0 || *length >= sizeof link_)
            return -1;
        const std::string_view link(link_, *length);
        const auto may = [&](const Target& target) { return mayBe(target, link); };
        if (std::none_of(search_.targets.begin(), search_.targets.end(), may))
            return -1;
        const std::size_t fdLength = std::strlen(fd);
        if (fdLength > 20)
            return -1; // no descriptor number is that long
        char* end = pidEnd_;
        std::memcpy(end, "/fdinfo/", 8);
        end += 8;
        std::memcpy(end, fd, fdLength + 1);
        if (!text_.read(proc_, path_))
            return -1;
        const Descriptor descriptor = parseFdInfo(text_.text());
        const std::string_view shown = withoutDeletedMark(link);
        for (std::size_t i = 0; i < search_.targets.size(); ++i) {
            const Target& target = search_.targets[i];
            if (!may(target) || (descriptor.inode && *descriptor.inode != target.inode)
                || (target.writersOnly && descriptor.readOnly))
                continue;
            if (target.byPath || !descriptor.inode) {
                if (shown == target.path)
                    return readingRun(descriptor) ? -1 : int(i);
                continue;
            }
            const std::optional<dev_t> device = deviceOf(descriptor.mount);
            if (device ? *device == target.device : shown == target.path)
                return readingRun(descriptor) ? -1 : int(i);
        }
        return -1;
    }

    // Whether a descriptor is another run of this program reading the file: opened for reading
    // only, by a process of this program's own executable. Two backups from one working folder
    // read its pair at once, each under its shared lock of the folder, and neither writes to it;
    // a run that writes there holds the folder's exclusive lock, which keeps both out. Anything
    // else that holds a data file, even only to read it, counts.
    bool readingRun(const Descriptor& descriptor)
    {
        if (!descriptor.readOnly || ownProgram().empty())
            return false;
        std::memcpy(pidEnd_, "/exe", 5);
        const SysResult<std::size_t> length
            = systemCalls().readLinkInto(proc_, path_, link_, sizeof link_);
        return length && *length > 0 && *length < sizeof link_
            && withoutDeletedMark(std::string_view(link_, *length)) == ownProgram();
    }

    // Whether the process whose path is being built is one of the kernel's own threads, which
    // hold no file of a user's and whose tables only the administrator may read: the flags of
    // its stat, which anyone may read, say so.
    bool kernelThread()
    {
        std::memcpy(pidEnd_, "/stat", 6);
        if (!text_.read(proc_, path_))
            return false;
        std::string_view fields = text_.text();
        const std::size_t name = fields.rfind(')');
        if (name == std::string_view::npos)
            return false;
        fields.remove_prefix(name + 1);
        // state, parent, group, session, terminal, its group, then the flags
        for (int skipped = 0; skipped < 6; ++skipped) {
            const std::size_t space = fields.find(' ', 1);
            if (space == std::string_view::npos)
                return false;
            fields.remove_prefix(space);
        }
        unsigned long flags = 0;
        if (!skip(fields, ' ') || !parseNumber(fields, flags))
            return false;
        constexpr unsigned long kernelThreadFlag = 0x00200000;
        return (flags & kernelThreadFlag) != 0;
    }

    // The device of a mount a descriptor was opened through: from this process's mount table,
    // or for a process in a mount namespace of its own, from that process's table.
    std::optional<dev_t> deviceOf(std::optional<int> id)
    {
        if (!id)
            return std::nullopt;
        if (const Mount* mount = findMount(search_.mounts, *id))
            return mount->device;
        std::memcpy(pidEnd_, "/mountinfo", 11);
        if (!text_.read(proc_, path_))
            return std::nullopt;
        return deviceOfMount(text_.text(), *id);
    }

    int matchMapping(dev_t device, std::uint64_t inode, std::string_view name) const
    {
        for (std::size_t i = 0; i < search_.targets.size(); ++i) {
            const Target& target = search_.targets[i];
            if (inode != target.inode)
                continue;
            if (target.byPath ? withoutDeletedMark(name) == target.path : device == target.device)
                return int(i);
        }
        return -1;
    }

    // Which file the process has mapped as shared, or -1. A private mapping is left out: what
    // is written to it never reaches the file.
    int mapped()
    {
        std::memcpy(pidEnd_, "/maps", 6);
        const int maps = open(path_, 0);
        if (maps < 0)
            return -1;
        const int file = search_.mappings == MappingsRead::Asked
                && !queryUnknown.load(std::memory_order_relaxed)
            ? mappedAsAsked(maps)
            : mappedAsText(maps);
        release(maps);
        return file;
    }

    int mappedAsAsked(int maps)
    {
        std::uint64_t address = 0;
        for (;;) {
            MappingQuery query {};
            query.size = sizeof query;
            query.queryFlags = sharedFileMappingAtOrAfter;
            query.queryAddress = address;
            if (search_.namesWanted) {
                query.nameAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(name_));
                query.nameSize = sizeof name_;
                name_[0] = '\0';
            }
            if (const SysResult<void> asked = systemCalls().control(maps, queryMapping, &query);
                !asked) {
                if (asked.error() != ENOTTY)
                    return -1; // no more such mappings, or none at all (a kernel thread)
                queryUnknown = true;
                return mappedAsText(maps);
            }
            const int file = matchMapping(makedev(query.deviceMajor, query.deviceMinor),
                query.inode, std::string_view(name_, ::strnlen(name_, sizeof name_)));
            if (file >= 0 || query.end <= address)
                return file;
            address = query.end;
        }
    }

    // The same from the text of maps: "start-end perms offset major:minor inode   path", the
    // device in hexadecimal, an "s" as the last of the four permission letters when shared.
    int mappedAsText(int maps)
    {
        if (!text_.readFrom(maps))
            return -1;
        std::string_view rest = text_.text();
        while (!rest.empty()) {
            std::string_view line = nextLine(rest);
            std::uint64_t start = 0;
            std::uint64_t end = 0;
            if (!parseNumber(line, start, 16) || !skip(line, '-') || !parseNumber(line, end, 16)
                || !skip(line, ' ') || line.size() < 5 || line[3] != 's')
                continue;
            line.remove_prefix(5);
            std::uint64_t offset = 0;
            unsigned major = 0;
            unsigned minor = 0;
            std::uint64_t inode = 0;
            if (!parseNumber(line, offset, 16) || !skip(line, ' ') || !parseNumber(line, major, 16)
                || !skip(line, ':') || !parseNumber(line, minor, 16) || !skip(line, ' ')
                || !parseNumber(line, inode) || inode == 0)
                continue;
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            const int file = matchMapping(makedev(major, minor), inode, line);
            if (file >= 0)
                return file;
        }
        return -1;
    }

    Search& search_;
    int proc_ = -1; // /proc in the table the reader opens files in
    unsigned atOnce_ = 0; // 0: each file is closed when done with
    unsigned opened_ = 0; // files left open since they were last closed
    int lastError_ = 0; // why the last open failed
    std::unique_ptr<char[]> entries_;
    char path_[64] {}; // "PID/fdinfo/FD", built in place
    char* pidEnd_ = path_;
    char link_[PATH_MAX + 1] {};
    char name_[PATH_MAX] {};
    TextBuffer text_;
};

} // namespace

void readWith(Search& search, Table table)
{
    if (search.readerStarts)
        search.readerStarts();
    Reader(search, table).run();
}

} // namespace km::procfs
