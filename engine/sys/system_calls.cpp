#include "engine/sys/system_calls.h"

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

namespace {

// Makes a call again while a signal interrupts it; the result, or minus its errno.
template <class Call> long long retried(Call call)
{
    long long result = 0;
    do {
        result = static_cast<long long>(call());
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -errno : result;
}

SysError failed(long long result)
{
    return SysError { int(-result) };
}

} // namespace

template <class Work> long long SystemCalls::hooked(const Site& site, Work work)
{
    if (const int err = refused(site))
        return -err;
    const long long result = retried(work);
    after(site, result);
    return result;
}

int FileHandle::close()
{
    const int fd = std::exchange(fd_, -1);
    if (fd < 0)
        return 0;
    SystemCalls& calls = calls_ != nullptr ? *calls_ : systemCalls();
    return calls.close(fd).error();
}

void FileHandle::reset()
{
    (void)close();
}

SysResult<FileHandle> SystemCalls::open(int folder, const char* name, int flags, mode_t mode)
{
    const Site site { .call = Call::Open, .fd = folder, .name = name, .flags = flags };
    const long long result = hooked(site, [&] { return ::openat(folder, name, flags, mode); });
    if (result < 0)
        return failed(result);
    return FileHandle(int(result), this);
}

SysResult<void> SystemCalls::close(int fd)
{
    const Site site { .call = Call::Close, .fd = fd };
    const int err = refused(site);
    // A close releases the descriptor even when it fails, so a refused one is still made.
    const long long result = ::close(fd) == 0 ? 0 : -errno;
    after(site, result);
    if (err != 0)
        return SysError { err };
    // An interrupted close has closed the descriptor; it must not be made again.
    if (result < 0 && -result != EINTR)
        return failed(result);
    return {};
}

SysResult<std::size_t> SystemCalls::read(int fd, void* data, std::size_t size)
{
    const Site site { .call = Call::Read, .fd = fd, .size = size };
    const long long result = hooked(site, [&] { return ::read(fd, data, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<std::size_t> SystemCalls::readAt(int fd, void* data, std::size_t size, off_t offset)
{
    const Site site { .call = Call::Read, .fd = fd, .size = size, .offset = offset };
    const long long result = hooked(site, [&] { return ::pread(fd, data, size, offset); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<std::size_t> SystemCalls::readBack(int fd, void* data, std::size_t size, off_t offset)
{
    const Site site { .call = Call::ReadBack, .fd = fd, .size = size, .offset = offset };
    const long long result = hooked(site, [&] { return ::pread(fd, data, size, offset); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<std::size_t> SystemCalls::write(int fd, const void* data, std::size_t size)
{
    const Site site { .call = Call::Write, .fd = fd, .data = data, .size = size };
    const long long result = hooked(site, [&] { return ::write(fd, data, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<std::size_t> SystemCalls::writeAt(
    int fd, const void* data, std::size_t size, off_t offset)
{
    const Site site { .call = Call::Write, .fd = fd, .data = data, .size = size, .offset = offset };
    const long long result = hooked(site, [&] { return ::pwrite(fd, data, size, offset); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<void> SystemCalls::sync(int fd)
{
    const Site site { .call = Call::Sync, .fd = fd };
    const long long result = hooked(site, [&] { return ::fsync(fd); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::syncData(int fd)
{
    const Site site { .call = Call::Sync, .fd = fd, .flags = 1 };
    const long long result = hooked(site, [&] { return ::fdatasync(fd); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::syncRange(int fd, off_t offset, off_t length, unsigned flags)
{
    const Site site { .call = Call::SyncRange,
        .fd = fd,
        .size = std::size_t(length),
        .offset = offset,
        .flags = int(flags) };
    const long long result
        = hooked(site, [&] { return ::sync_file_range(fd, offset, length, flags); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<std::size_t> SystemCalls::copyRange(
    int from, off_t fromOffset, int to, off_t toOffset, std::size_t size)
{
    const Site site { .call = Call::CopyRange,
        .fd = from,
        .toFd = to,
        .size = size,
        .offset = fromOffset,
        .toOffset = toOffset };
    const long long result = hooked(site, [&] {
        loff_t in = fromOffset;
        loff_t out = toOffset;
        return ::copy_file_range(from, &in, to, &out, size, 0);
    });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<void> SystemCalls::cloneFile(int to, int from)
{
    const Site site { .call = Call::Clone, .fd = from, .toFd = to };
    const long long result = hooked(site, [&] { return ::ioctl(to, FICLONE, from); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::advise(int fd, off_t offset, off_t length, int advice)
{
    const Site site {
        .call = Call::Advise, .fd = fd, .size = std::size_t(length), .offset = offset
    };
    if (const int err = refused(site))
        return SysError { err };
    // posix_fadvise returns its errno rather than setting it.
    const int err = ::posix_fadvise(fd, offset, length, advice);
    after(site, -err);
    if (err != 0)
        return SysError { err };
    return {};
}

SysResult<std::vector<unsigned char>> SystemCalls::cachedPages(int fd, std::size_t size)
{
    const Site site { .call = Call::Stat, .fd = fd, .size = size, .flags = 3 };
    if (const int err = refused(site))
        return SysError { err };
    constexpr std::size_t pageSize = 4096;
    void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        const int err = size > 0 ? errno : EINVAL;
        after(site, -err);
        return SysError { err };
    }
    std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
    const int err = ::mincore(map, size, pages.data()) == 0 ? 0 : errno;
    ::munmap(map, size);
    after(site, -err);
    if (err != 0)
        return SysError { err };
    return pages;
}

SysResult<void> SystemCalls::access(int folder, const char* name, int mode)
{
    const Site site { .call = Call::Stat, .fd = folder, .name = name, .flags = 4 };
    const long long result = hooked(site, [&] { return ::faccessat(folder, name, mode, 0); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<struct stat> SystemCalls::stat(int fd)
{
    const Site site { .call = Call::Stat, .fd = fd };
    struct stat info { };
    const long long result = hooked(site, [&] { return ::fstat(fd, &info); });
    if (result < 0)
        return failed(result);
    return info;
}

SysResult<struct stat> SystemCalls::statAt(int folder, const char* name, int flags)
{
    const Site site { .call = Call::Stat, .fd = folder, .name = name, .flags = flags };
    struct stat info { };
    const long long result = hooked(site, [&] { return ::fstatat(folder, name, &info, flags); });
    if (result < 0)
        return failed(result);
    return info;
}

SysResult<struct statfs> SystemCalls::fileSystemOf(int fd)
{
    const Site site { .call = Call::Stat, .fd = fd, .flags = 1 };
    struct statfs info { };
    const long long result = hooked(site, [&] { return ::fstatfs(fd, &info); });
    if (result < 0)
        return failed(result);
    return info;
}

SysResult<struct statvfs> SystemCalls::spaceOf(int fd)
{
    const Site site { .call = Call::Stat, .fd = fd, .flags = 2 };
    struct statvfs info { };
    const long long result = hooked(site, [&] { return ::fstatvfs(fd, &info); });
    if (result < 0)
        return failed(result);
    return info;
}

SysResult<void> SystemCalls::setMode(int fd, mode_t mode)
{
    const Site site { .call = Call::SetMode, .fd = fd, .flags = int(mode) };
    const long long result = hooked(site, [&] { return ::fchmod(fd, mode); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::setOwner(int fd, uid_t owner, gid_t group)
{
    const Site site { .call = Call::SetOwner, .fd = fd };
    const long long result = hooked(site, [&] { return ::fchown(fd, owner, group); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::setTimes(int fd, const struct timespec times[2])
{
    const Site site { .call = Call::SetTimes, .fd = fd };
    const long long result = hooked(site, [&] { return ::futimens(fd, times); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::setStatusFlags(int fd, int flags)
{
    const Site site { .call = Call::Control, .fd = fd, .flags = flags };
    const long long result = hooked(site, [&] { return ::fcntl(fd, F_SETFL, flags); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::rename(
    int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    const Site site { .call = Call::Rename,
        .fd = fromFolder,
        .name = from,
        .toFd = toFolder,
        .toName = to,
        .flags = int(flags) };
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

SysResult<void> SystemCalls::makeFolder(int folder, const char* name, mode_t mode)
{
    const Site site { .call = Call::MakeFolder, .fd = folder, .name = name, .flags = int(mode) };
    const long long result = hooked(site, [&] { return ::mkdirat(folder, name, mode); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<void> SystemCalls::lock(int fd, int operation)
{
    const Site site { .call = Call::Lock, .fd = fd, .flags = operation };
    const long long result = hooked(site, [&] { return ::flock(fd, operation); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<struct flock> SystemCalls::testLock(int fd, struct flock asked)
{
    const Site site { .call = Call::TestLock, .fd = fd };
    const long long result = hooked(site, [&] { return ::fcntl(fd, F_GETLK, &asked); });
    if (result < 0)
        return failed(result);
    return asked;
}

SysResult<std::string> SystemCalls::readLink(int folder, const char* name)
{
    const Site site { .call = Call::ReadLink, .fd = folder, .name = name };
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

SysResult<std::vector<FolderEntry>> SystemCalls::readFolder(int folder, std::size_t limit)
{
    const Site site { .call = Call::ReadFolder, .fd = folder };
    if (const int err = refused(site))
        return SysError { err };
    // The listing reads through a descriptor of its own, so the caller's stays as it was.
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (listing == nullptr) {
        const int err = errno;
        if (own >= 0)
            ::close(own);
        after(site, -err);
        return SysError { err };
    }
    ::rewinddir(listing);
    std::vector<FolderEntry> entries;
    int err = 0;
    while (entries.size() < limit) {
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
    if (err != 0)
        return SysError { err };
    return entries;
}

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

SysResult<void> SystemCalls::duplicateTo(int fd, int number)
{
    const long long result = retried([&] { return ::dup2(fd, number); });
    if (result < 0)
        return failed(result);
    return {};
}

SysResult<FileHandle> SystemCalls::duplicate(int fd)
{
    const long long result = retried([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (result < 0)
        return failed(result);
    return FileHandle(int(result));
}

SysResult<std::size_t> SystemCalls::readLinkInto(
    int folder, const char* name, char* text, std::size_t size)
{
    const long long result = retried([&] { return ::readlinkat(folder, name, text, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

SysResult<std::size_t> SystemCalls::readEntries(int folder, char* buffer, std::size_t size)
{
    const long long result
        = retried([&] { return ::syscall(SYS_getdents64, folder, buffer, size); });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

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
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<unsigned long>(limit.rlim_cur);
}

int SystemCalls::processorsAllowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    return CPU_COUNT(&allowed);
}

bool SystemCalls::processMayExist(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

pid_t SystemCalls::processId()
{
    return ::getpid();
}

std::string SystemCalls::hostName()
{
    char name[256] = {};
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
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

SysResult<void> syncFolder(SystemCalls& calls, int folder)
{
    const SysResult<void> synced = calls.sync(folder);
    if (!synced && !isFlushUnsupported(synced.error()))
        return synced;
    return {};
}

} // namespace km
