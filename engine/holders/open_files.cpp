#include "engine/holders/open_files.h"

#include "engine/holders/proc_tables.h"
#include "engine/sys/sys.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

// How long the kernel may take over the tables of a few processes before the check stops
// waiting for them. Nothing it reads asks a drive, but the mappings of a process are read under
// that process's memory lock, which a process in the middle of starting a program, or one
// changing its mappings while a drive keeps it waiting, can hold for as long as that lasts.
constexpr std::chrono::milliseconds answerLimit { 2000 };

// How often the check looks whether the readers still get on.
constexpr std::chrono::milliseconds progressStep { 50 };

struct Found {
    pid_t pid = 0;
    int file = -1;
};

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

// The processes /proc lists, in blocks that stay in place while more are added, so that readers
// take processes while the rest are still being listed. Only the lister adds; a reader looks only
// at entries the lister has since said are there.
class ProcessList {
public:
    ProcessList()
        : blocks_(maxBlocks)
    {
    }

    bool add(pid_t pid)
    {
        if (size_ == maxBlocks * blockSize)
            return false;
        std::unique_ptr<pid_t[]>& block = blocks_[size_ / blockSize];
        if (!block)
            block.reset(new pid_t[blockSize]);
        block[size_ % blockSize] = pid;
        ++size_;
        return true;
    }

    std::size_t size() const { return size_; }
    pid_t operator[](std::size_t i) const { return blocks_[i / blockSize][i % blockSize]; }

private:
    static constexpr std::size_t blockSize = 1024;
    static constexpr std::size_t maxBlocks = 4096; // 4,194,304: as many processes as Linux numbers

    std::vector<std::unique_ptr<pid_t[]>> blocks_;
    std::size_t size_ = 0;
};

// What all readers of one check share; read-only once the readers start, except for the list
// of processes, the counts, the marks and what was found. The check and its readers own it
// together, so that a reader the kernel keeps waiting past the check's limit can still finish
// whenever the kernel answers.
struct Search {
    FileHandle proc;
    std::vector<Target> targets;
    std::vector<Mount> mounts;
    MappingsRead mappings = MappingsRead::Asked;
    bool namesWanted = false; // whether a mapping's path is needed to compare it
    ProcessList pids;
    std::atomic<std::size_t> listed { 0 }; // entries of pids that readers may take
    std::atomic<bool> listingOver { false };
    std::atomic<std::size_t> next { 0 }; // the first process no reader has taken
    std::atomic<std::size_t> done { 0 }; // processes read, the check's sign that readers get on
    std::atomic<bool> stop { false }; // a holder was found, or the check stopped waiting
    std::mutex mutex;
    std::condition_variable moreListed;
    std::condition_variable changed;
    unsigned running = 0; // readers not yet ended, under the mutex
    Found found; // under the mutex
    // What the first reader that ended by an exception threw, under the mutex: the check then
    // cannot say that no other process holds a file.
    std::exception_ptr fault;
    std::function<void()> readerStarts; // a test's, called on each reader as it starts

    // Says that the entries added so far may be taken, or with `over`, that there are no more.
    void publish(bool over)
    {
        {
            const std::lock_guard lock(mutex);
            listed.store(pids.size(), std::memory_order_release);
            listingOver.store(over, std::memory_order_release);
        }
        moreListed.notify_all();
    }

    // How many processes may be taken, once there are `wanted` or the listing is over.
    std::size_t listedUpTo(std::size_t wanted)
    {
        if (const std::size_t count = listed.load(std::memory_order_acquire); count >= wanted)
            return count;
        std::unique_lock lock(mutex);
        for (;;) {
            const bool over = listingOver.load(std::memory_order_acquire);
            const std::size_t count = listed.load(std::memory_order_acquire);
            if (count >= wanted || over || stop.load(std::memory_order_relaxed))
                return count;
            // The lister does not wait on anything, but a reader waits no longer than the
            // check would on it.
            moreListed.wait_for(lock, progressStep);
        }
    }
};

// Whether a reader opens files of /proc in a descriptor table of its own or in the program's.
enum class Table { Own, Shared };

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
        if (!fd)
            return -1;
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
        if (fds < 0)
            return -1;
        int found = -1;
        forEachEntry(
            fds, entries_.get(), entriesSize, ListingEnd::ShortRead, [&](std::string_view name) {
                if (name.front() != '.')
                    found = heldOpen(fds, name.data());
                return found < 0;
            });
        release(fds);
        return found >= 0 ? found : mapped();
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
            if (!may(target) || (descriptor.inode && *descriptor.inode != target.inode))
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
    std::unique_ptr<char[]> entries_;
    char path_[64] {}; // "PID/fdinfo/FD", built in place
    char* pidEnd_ = path_;
    char link_[PATH_MAX + 1] {};
    char name_[PATH_MAX] {};
    TextBuffer text_;
};

// /proc opened again, so that its listing starts at its beginning; invalid when it cannot be.
FileHandle openProcList(int proc)
{
    SysResult<FileHandle> list = systemCalls().open(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return list ? std::move(list).value() : FileHandle();
}

// Lists the processes other than this one into the search, a few at a time, so that readers may
// start on the first while the rest are listed.
class Lister {
public:
    explicit Lister(Search& search)
        : search_(search)
        , list_(openProcList(search.proc.get()))
        , self_(systemCalls().processId())
    {
    }

    // Lists some more processes; false once there are no more.
    bool listSome()
    {
        if (!list_.valid()) {
            search_.publish(true);
            return false;
        }
        const long got
            = readEntries(list_.get(), buffer_, sizeof buffer_, [&](std::string_view name) {
                  pid_t pid = 0;
                  if (!isProcess(name)
                      || std::from_chars(name.data(), name.data() + name.size(), pid).ec
                          != std::errc()
                      || pid == self_)
                      return true;
                  return search_.pids.add(pid);
              });
        search_.publish(got <= 0);
        return got > 0;
    }

private:
    Search& search_;
    const FileHandle list_;
    const pid_t self_;
    // A few hundred processes for each call: readers start soon, and listing takes few calls.
    char buffer_[8192];
};

// How many threads read processes: one for each 48 processes, as many as this program may run
// on at once and 16 at most. Each process costs a system call for each descriptor and a few
// more, and a walk of its mappings, all of it the kernel's own work, so only more cores at once
// make it shorter; a thread costs about as much to start as a process to read, so a reader
// earns its start only with a few dozen to read. The number of processes is told before they
// are listed by the link count of /proc, which counts one for each.
unsigned readersFor(int proc)
{
    const SysResult<struct stat> info = systemCalls().stat(proc);
    const std::size_t processes = info ? std::size_t(info->st_nlink) : 0;
    const int allowed = systemCalls().processorsAllowed();
    const int cores = allowed > 0 ? allowed : int(std::thread::hardware_concurrency());
    return unsigned(
        std::min<std::size_t>({ processes / 48 + 1, std::size_t(std::max(cores, 1)), 16 }));
}

void readWith(Search& search, Table table)
{
    if (search.readerStarts)
        search.readerStarts();
    Reader(search, table).run();
}

// A reader on a thread of its own. What it throws (a failed allocation) ends the search: the
// processes it took are not read, so the check hands the fault on rather than answer that no
// other process holds a file.
void readProcesses(const std::shared_ptr<Search>& search)
{
    std::exception_ptr fault;
    try {
        readWith(*search, Table::Own);
    } catch (...) {
        fault = std::current_exception();
    }
    const std::lock_guard lock(search->mutex);
    if (fault && !search->fault) {
        search->fault = fault;
        search->stop = true;
    }
    --search->running;
    search->changed.notify_all();
}

// Lists the processes and reads them on threads of their own, started once the first few are
// listed; then waits for the readers as long as they get on. A reader the kernel keeps waiting
// past the limit on a few processes is left to finish on its own, and those processes count as
// ones this user may not look into.
std::optional<Found> searchProcesses(const std::shared_ptr<Search>& search)
{
    Lister lister(*search);
    bool more = lister.listSome();
    const unsigned readers = readersFor(search->proc.get());
    unsigned started = 0;
    for (; started < readers; ++started) {
        const std::lock_guard lock(search->mutex);
        try {
            std::thread([search] { readProcesses(search); }).detach();
        } catch (const std::system_error&) {
            break; // no more threads now: those made read all
        }
        ++search->running;
    }
    try {
        while (more)
            more = lister.listSome();
    } catch (...) {
        // The readers stop at once rather than wait for a listing that will not come.
        search->stop = true;
        throw;
    }
    if (started == 0) {
        readWith(*search, Table::Shared);
    } else {
        std::unique_lock lock(search->mutex);
        std::size_t done = search->done.load(std::memory_order_relaxed);
        auto lastProgress = std::chrono::steady_clock::now();
        const auto over
            = [&] { return search->running == 0 || search->found.file >= 0 || search->fault; };
        while (!search->changed.wait_for(lock, progressStep, over)) {
            const std::size_t now = search->done.load(std::memory_order_relaxed);
            if (now != done) {
                done = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress >= answerLimit) {
                search->stop = true;
                break;
            }
        }
    }
    const std::lock_guard lock(search->mutex);
    // A holder found is one all the same; without one, a reader's fault goes on to the caller,
    // on its own thread.
    if (search->found.file < 0 && search->fault)
        std::rethrow_exception(search->fault);
    if (search->found.file < 0)
        return std::nullopt;
    return search->found;
}

QString commandOf(pid_t pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/comm";
    const QByteArray comm = readSystemText(path.constData(), 4096).trimmed();
    if (comm.isEmpty())
        return QStringLiteral("process %1").arg(pid);
    return QString::fromLocal8Bit(comm);
}

// A lock another process holds on any part of the file, or beyond its end, as a program that
// locks records or the file takes it; POSIX and open-file locks both count.
std::optional<pid_t> lockHolder(SystemCalls& calls, const WatchedFile& file)
{
    const SysResult<FileHandle> fd = calls.open(file.folder, file.name.constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return std::nullopt;
    const SysResult<struct stat> info = calls.stat(fd->get());
    if (!info || info->st_dev != file.info.st_dev || info->st_ino != file.info.st_ino)
        return std::nullopt;
    struct flock asked { };
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    asked.l_start = 0;
    asked.l_len = 0; // to the end and beyond
    const SysResult<struct flock> held = calls.testLock(fd->get(), asked);
    if (!held || held->l_type == F_UNLCK)
        return std::nullopt;
    return held->l_pid > 0 ? held->l_pid : 0;
}

} // namespace

std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files, MappingsRead mappings,
    SystemCalls& calls, const HolderHooks& hooks)
{
    if (files.isEmpty())
        return std::nullopt;
    for (int i = 0; i < files.size(); ++i) {
        if (const std::optional<pid_t> pid = lockHolder(calls, files[i]))
            return FileHolder { i, *pid, *pid > 0 ? commandOf(*pid) : QString() };
    }
    const auto search = std::make_shared<Search>();
    SysResult<FileHandle> proc
        = systemCalls().open(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!proc)
        return std::nullopt;
    search->proc = std::move(proc).value();
    search->mappings = mappings;
    search->readerStarts = hooks.readerStarts;
    TextBuffer text;
    search->mounts = readMounts(text);
    for (const WatchedFile& file : files) {
        search->targets.push_back(targetOf(file, search->mounts, text));
        search->namesWanted = search->namesWanted || search->targets.back().byPath;
    }
    const std::optional<Found> found = searchProcesses(search);
    if (!found)
        return std::nullopt;
    return FileHolder { found->file, found->pid, commandOf(found->pid) };
}

} // namespace km
