// The seam's calls on names and folders (renames, removals, folders made, locks, links and
// listings), the open-file check's unhooked readers of /proc, and the questions about processes.
#include "engine/sys/system_calls.h"
#include "engine/sys/system_calls_steps.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace km {

using seam::failed;
using seam::retried;

// Goes through hooked, as do most calls here on names, locks and links: the hook may refuse the
// call before it is made, an interrupted call is repeated, and a negative result carries the errno
// that failed turns into the returned error.
SysResult<void> SystemCalls::rename(
    int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    const Site site { .call = Call::Rename,
        .fd = fromFolder,
        .name = from,
        .toFd = toFolder,
        .toName = to,
        .flags = int(flags) };
    // A plain rename needs only renameat. One with flags depends on the file system knowing them,
    // and renameat2 fails with EINVAL where it does not.
    const long long result = hooked(site, [&] {
        return flags == 0 ? ::renameat(fromFolder, from, toFolder, to)
                          : ::renameat2(fromFolder, from, toFolder, to, flags);
    });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::unlink(int folder, const char* name, int flags)
{
    const Site site { .call = Call::Unlink, .fd = folder, .name = name, .flags = flags };
    const long long result = hooked(site, [&] { return ::unlinkat(folder, name, flags); });
    if (result < 0)
        return failed(result);
    return {};
}

// The process's umask still takes bits from mode, and a name that already exists comes back as
// EEXIST.
SysResult<void> SystemCalls::makeFolder(int folder, const char* name, mode_t mode)
{
    const Site site { .call = Call::MakeFolder, .fd = folder, .name = name, .flags = int(mode) };
    const long long result = hooked(site, [&] { return ::mkdirat(folder, name, mode); });
    if (result < 0)
        return failed(result);
    return {};
}

// Without LOCK_NB this waits for the lock, and since EINTR is retried, a signal handler cannot end
// the wait. With LOCK_NB a lock held elsewhere comes back as EWOULDBLOCK.
SysResult<void> SystemCalls::lock(int fd, int operation)
{
    const Site site { .call = Call::Lock, .fd = fd, .flags = operation };
    const long long result = hooked(site, [&] { return ::flock(fd, operation); });
    if (result < 0)
        return failed(result);
    return {};
}

// The system writes its answer over asked, which is this call's own copy, so the caller's struct
// keeps the question.
SysResult<struct flock> SystemCalls::testLock(int fd, struct flock asked)
{
    const Site site { .call = Call::TestLock, .fd = fd };
    const long long result = hooked(site, [&] { return ::fcntl(fd, F_GETLK, &asked); });
    if (result < 0)
        return failed(result);
    return asked;
}

SysResult<void> SystemCalls::setLease(int fd, int type, int signal)
{
    const Site site { .call = Call::Lease, .fd = fd, .flags = type };
    // Both fcntl calls count as one for the hooks. If the signal cannot be set, no lease is asked
    // for; if the lease then fails, the signal stays set.
    const long long result = hooked(site, [&] {
        if (signal != 0 && ::fcntl(fd, F_SETSIG, signal) != 0)
            return -1;
        return ::fcntl(fd, F_SETLEASE, type);
    });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<int> SystemCalls::leaseOf(int fd)
{
    // Shares Call::Lease with setLease; flags of -1 is no lease type, so a hook can tell the
    // question from a change.
    const Site site { .call = Call::Lease, .fd = fd, .flags = -1 };
    const long long result = hooked(site, [&] { return ::fcntl(fd, F_GETLEASE); });
    if (result < 0)
        return failed(result);
    // F_RDLCK is 0 on Linux, so a zero here is a read lease; no lease is F_UNLCK.
    return int(result);
}

SysResult<std::string> SystemCalls::readLink(int folder, const char* name)
{
    const Site site { .call = Call::ReadLink, .fd = folder, .name = name };
    // readlinkat writes no closing zero, so its count alone gives the length. With a PATH_MAX of
    // 4096, a text of 4095 bytes is accepted and one of 4096 is refused.
    std::string text(PATH_MAX, '\0');
    const long long result
        = hooked(site, [&] { return ::readlinkat(folder, name, text.data(), text.size()); });
    if (result < 0)
        return failed(result);
    // A text that fills the whole buffer may have been cut.
    if (std::size_t(result) >= text.size())
        return SysError { ENAMETOOLONG };
    text.resize(std::size_t(result));
    return text;
}

// Several system calls make up one listing, so this keeps the order of hooked by hand: refused
// first, then after exactly once, with the number of entries or minus the errno.
SysResult<std::vector<FolderEntry>> SystemCalls::readFolder(int folder, std::size_t limit)
{
    const Site site { .call = Call::ReadFolder, .fd = folder };
    if (const int err = refused(site))
        return SysError { err };
    // The listing reads through a descriptor of its own, so the caller's stays as it was.
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    // Once fdopendir succeeds the listing owns the descriptor and closedir closes it; only when it
    // fails must own be closed here.
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (listing == nullptr) {
        // Kept before close, which may overwrite errno.
        const int err = errno;
        if (own >= 0)
            ::close(own);
        after(site, -err);
        return SysError { err };
    }
    ::rewinddir(listing);
    std::vector<FolderEntry> entries;
    int err = 0;
    // The two skipped names do not count towards limit. Stopping at the limit is a success, and
    // the result does not say whether more entries remain.
    while (entries.size() < limit) {
        // readdir returns null both at the end and on a failure, and leaves errno alone at the
        // end; cleared first, a non-zero errno can only mean a failure.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back({ name, entry->d_type, entry->d_ino });
    }
    ::closedir(listing);
    after(site, err == 0 ? (long long)entries.size() : -err);
    // A failure part way gives up the entries read so far, so a partial list is never taken for a
    // whole one.
    if (err != 0)
        return SysError { err };
    return entries;
}

// The caller owns the returned number and must close it; close-on-exec is set only if flags has
// O_CLOEXEC.
SysResult<int> SystemCalls::openDescriptor(int folder, const char* name, int flags)
{
    const long long result = retried([&] { return ::openat(folder, name, flags); });
    if (result < 0)
        return failed(result);
    return int(result);
}

SysResult<void> SystemCalls::closeRange(unsigned first, unsigned last, unsigned flags)
{
    if (::close_range(first, last, int(flags)) != 0)
        return SysError { errno };
    return {};
}

// Whatever number referred to before is closed without notice, and the new descriptor is not
// close-on-exec.
SysResult<void> SystemCalls::duplicateTo(int fd, int number)
{
    const long long result = retried([&] { return ::dup2(fd, number); });
    if (result < 0)
        return failed(result);
    return {};
}

// The new descriptor shares its file position and status flags with fd, so a seek or
// setStatusFlags through one is seen through the other.
SysResult<FileHandle> SystemCalls::duplicate(int fd)
{
    const long long result = retried([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (result < 0)
        return failed(result);
    return FileHandle(int(result));
}

// The text gets no closing zero, and a count equal to size may mean it was cut; unlike readLink,
// this leaves that check to the caller.
SysResult<std::size_t> SystemCalls::readLinkInto(
    int folder, const char* name, char* text, std::size_t size)
{
    const long long result = retried([&] { return ::readlinkat(folder, name, text, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

// Each call goes on from where the last one stopped, and 0 means the end of the folder.
SysResult<std::size_t> SystemCalls::readEntries(int folder, char* buffer, std::size_t size)
{
    const long long result
        = retried([&] { return ::syscall(SYS_getdents64, folder, buffer, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

// A non-negative ioctl result is dropped, so a request that answers by its return value cannot be
// used here.
SysResult<void> SystemCalls::control(int fd, unsigned long request, void* argument)
{
    const long long result = retried([&] { return ::ioctl(fd, request, argument); });
    if (result < 0)
        return failed(result);
    return {};
}

std::optional<unsigned long> SystemCalls::openFileLimit()
{
    rlimit limit {};
    // The soft limit is the one in force. A failure to read it also gives none.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<unsigned long>(limit.rlim_cur);
}

int SystemCalls::processorsAllowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Returns 0 when the set cannot be read, so a caller must not divide by the result unchecked.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    return CPU_COUNT(&allowed);
}

bool SystemCalls::processMayExist(pid_t pid)
{
    // Signal 0 sends nothing and only checks. EPERM means the process exists but belongs to
    // someone else, so ESRCH alone counts as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

pid_t SystemCalls::processId()
{
    return ::getpid();
}

std::string SystemCalls::hostName()
{
    char name[256] = {};
    // The last byte is left out of the size and stays zero, so even a cut name is terminated.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

SystemCalls& systemCalls()
{
    static SystemCalls calls;
    return calls;
}

bool isFlushUnsupported(int err)
{
    // Other errors, such as EIO or ENOSPC, mean data may be lost and stay failures.
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

SysResult<void> syncFolder(SystemCalls& calls, int folder)
{
    const SysResult<void> synced = calls.sync(folder);
    if (!synced && !isFlushUnsupported(synced.error()))
        return synced;
    return {};
}

SysResult<void> syncTogether(SystemCalls& calls, const std::vector<int>& files, int folder)
{
    // Only a start, and only where there is more than one file to flush: where the drive cannot
    // start writing early, the flushes below still write.
    if (files.size() > 1) {
        // Offset 0 with length 0 covers the file to its end.
        for (const int file : files)
            (void)calls.syncRange(file, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Files go before the folder, so a name is not flushed ahead of its data. The first failure
    // ends the run with the folder unflushed, and here even an unsupported flush counts as one.
    for (const int file : files)
        KM_TRY(calls.sync(file));
    return syncFolder(calls, folder);
}

} // namespace km
