#include "engine/open_files.h"

#include "engine/file_handle.h"
#include "engine/proc_tables.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace km {

using namespace procfs;

namespace {

// Set once a kernel has said it does not know the query; every later process is read as text.
std::atomic<bool> queryUnknown { false };

// What all readers of one check share; read-only once the readers start, except for the marks.
struct Search {
    int proc = -1;
    std::vector<Target> targets;
    std::vector<Mount> mounts;
    TextBuffer mountText; // what the mounts' types point into
    MappingsRead mappings = MappingsRead::Asked;
    bool namesWanted = false; // whether a mapping's path is needed to compare it
    std::vector<pid_t> pids;
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> found { false };
};

struct Found {
    pid_t pid = 0;
    int file = -1;
};

// Reads processes one after another for one search, with buffers of its own made once.
class Reader {
public:
    explicit Reader(Search& search)
        : search_(search)
        , entries_(new char[entriesSize])
    {
    }

    // Takes processes from the search until all are read or one holds a file.
    Found run()
    {
        for (;;) {
            const std::size_t from = search_.next.fetch_add(chunk);
            if (from >= search_.pids.size() || search_.found.load(std::memory_order_relaxed))
                return {};
            const std::size_t to = std::min(from + chunk, search_.pids.size());
            for (std::size_t i = from; i < to; ++i) {
                const int file = heldBy(search_.pids[i]);
                if (file >= 0) {
                    search_.found = true;
                    return { search_.pids[i], file };
                }
            }
        }
    }

private:
    static constexpr std::size_t entriesSize = 32768;
    static constexpr std::size_t chunk = 32;

    // Which file the process holds open or has mapped, or -1.
    int heldBy(pid_t pid)
    {
        pidEnd_ = std::to_chars(path_, path_ + 16, pid).ptr;
        std::memcpy(pidEnd_, "/fd", 4);
        const FileHandle fds(
            ::openat(search_.proc, path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        // A process this user may not look into shows neither its descriptors nor its maps; one
        // that ended is gone from both.
        if (!fds.valid())
            return -1;
        int found = -1;
        forEachEntry(fds.get(), entries_.get(), entriesSize, [&](std::string_view name) {
            if (name.front() != '.')
                found = heldOpen(fds.get(), name.data());
            return found < 0;
        });
        return found >= 0 ? found : mapped();
    }

    int heldOpen(int fds, const char* fd)
    {
        const ssize_t length = ::readlinkat(fds, fd, link_, sizeof link_);
        if (length <= 0 || std::size_t(length) >= sizeof link_)
            return -1;
        const std::string_view link(link_, std::size_t(length));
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
        if (!text_.read(search_.proc, path_))
            return -1;
        const Descriptor descriptor = parseFdInfo(text_.text());
        const std::string_view shown = withoutDeletedMark(link);
        for (std::size_t i = 0; i < search_.targets.size(); ++i) {
            const Target& target = search_.targets[i];
            if (!may(target) || (descriptor.inode && *descriptor.inode != target.inode))
                continue;
            if (target.byPath || !descriptor.inode) {
                if (shown == target.path)
                    return int(i);
                continue;
            }
            const std::optional<dev_t> device = deviceOf(descriptor.mount);
            if (device ? *device == target.device : shown == target.path)
                return int(i);
        }
        return -1;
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
        if (!text_.read(search_.proc, path_))
            return std::nullopt;
        std::string_view rest = text_.text();
        while (!rest.empty()) {
            const std::optional<Mount> mount = parseMount(nextLine(rest));
            if (mount && mount->id == *id)
                return mount->device;
        }
        return std::nullopt;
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
        const FileHandle maps(::openat(search_.proc, path_, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!maps.valid())
            return -1;
        if (search_.mappings == MappingsRead::Asked
            && !queryUnknown.load(std::memory_order_relaxed)) {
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
                if (::ioctl(maps.get(), queryMapping, &query) != 0) {
                    if (errno != ENOTTY)
                        return -1; // no more such mappings, or none at all (a kernel thread)
                    queryUnknown = true;
                    break;
                }
                const int file = matchMapping(makedev(query.deviceMajor, query.deviceMinor),
                    query.inode, std::string_view(name_, ::strnlen(name_, sizeof name_)));
                if (file >= 0 || query.end <= address)
                    return file;
                address = query.end;
            }
        }
        return mappedAsText(maps.get());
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
    std::unique_ptr<char[]> entries_;
    char path_[64] {}; // "PID/fdinfo/FD", built in place
    char* pidEnd_ = path_;
    char link_[PATH_MAX + 1] {};
    char name_[PATH_MAX] {};
    TextBuffer text_;
};

// The processes other than this one, as /proc lists them.
std::vector<pid_t> otherProcesses(int proc)
{
    std::vector<pid_t> pids;
    pids.reserve(4096);
    const FileHandle list(::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list.valid())
        return pids;
    const pid_t self = ::getpid();
    const std::unique_ptr<char[]> buffer(new char[65536]);
    forEachEntry(list.get(), buffer.get(), 65536, [&](std::string_view name) {
        pid_t pid = 0;
        if (isProcess(name)
            && std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc()
            && pid != self)
            pids.push_back(pid);
        return true;
    });
    return pids;
}

// How many threads read processes: one for each 128 processes, as many as the machine has cores
// and 16 at most. Each process costs a few system calls for each descriptor and one for its
// mappings, so a machine with thousands of processes is read in a tenth of the time.
unsigned readersFor(std::size_t processes)
{
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return unsigned(std::min<std::size_t>({ processes / 128 + 1, cores, 16 }));
}

std::optional<Found> searchProcesses(Search& search)
{
    const unsigned readers = readersFor(search.pids.size());
    std::vector<Found> results(readers);
    std::vector<std::thread> threads;
    threads.reserve(readers);
    for (unsigned i = 1; i < readers; ++i) {
        try {
            threads.emplace_back(
                [&search, &result = results[i]] { result = Reader(search).run(); });
        } catch (const std::system_error&) {
            break; // no more threads now: the threads made and this one read the rest
        }
    }
    results[0] = Reader(search).run();
    for (std::thread& thread : threads)
        thread.join();
    for (const Found& result : results) {
        if (result.file >= 0)
            return result;
    }
    return std::nullopt;
}

QString commandOf(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("process %1").arg(pid);
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

// A lock another process holds on any part of the file, or beyond its end, as a program that
// locks records or the file takes it; POSIX and open-file locks both count.
std::optional<pid_t> lockHolder(const WatchedFile& file)
{
    const FileHandle fd(::openat(file.folder, file.name.constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info { };
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_dev != file.info.st_dev
        || info.st_ino != file.info.st_ino)
        return std::nullopt;
    struct flock probe { };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0; // to the end and beyond
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return std::nullopt;
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

} // namespace

std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files, MappingsRead mappings)
{
    if (files.isEmpty())
        return std::nullopt;
    for (int i = 0; i < files.size(); ++i) {
        if (const std::optional<pid_t> pid = lockHolder(files[i]))
            return FileHolder { i, *pid, *pid > 0 ? commandOf(*pid) : QString() };
    }
    const FileHandle proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid())
        return std::nullopt;
    Search search;
    search.proc = proc.get();
    search.mappings = mappings;
    search.mounts = readMounts(search.mountText);
    TextBuffer text;
    for (const WatchedFile& file : files) {
        search.targets.push_back(targetOf(file, search.mounts, text));
        search.namesWanted = search.namesWanted || search.targets.back().byPath;
    }
    search.pids = otherProcesses(proc.get());
    const std::optional<Found> found = searchProcesses(search);
    if (!found)
        return std::nullopt;
    return FileHolder { found->file, found->pid, commandOf(found->pid) };
}

} // namespace km
