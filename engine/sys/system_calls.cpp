// The seam's calls on files: opening, reading, writing, flushing, copying, asking about them and
// setting their mode, owner and times.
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

int FileHandle::close()
{
    // The number is given up before the call, so a second close or the destructor cannot close it
    // again after the system has handed it to another file.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0)
        return 0;
    SystemCalls& calls = calls_ != nullptr ? *calls_ : systemCalls();
    return calls.close(fd).error();
}

// The errno is dropped here, as a destructor has nobody to give it to; code that wrote to the file
// has to call close() itself to learn of a failure.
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
    // The handle keeps a pointer to this object for its close, so this object must outlive it.
    return FileHandle(int(result), this);
}

SysResult<void> SystemCalls::close(int fd)
{
    const Site site { .call = Call::Close, .fd = fd };
    const int err = refused(site);
    // A close releases the descriptor even when it fails, so a refused one is still made.
    const long long result = ::close(fd) == 0 ? 0 : -errno;
    // The hook is told what the real close gave, even when the caller will get the refusal
    // instead.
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
    // Fewer bytes than asked is no failure, and 0 means the end of the file.
    return std::size_t(result);
}

// pread takes its own offset and leaves the descriptor's position alone, so it can be mixed with
// read() without moving it.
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
    // The system call is the same as in readAt; only the kind in the Site differs, which lets a
    // hook tell the two apart.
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
    // The count may be less than size; a caller that needs all of it written has to go on from
    // there, as writeWhole does.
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
    // Both flushes are reported as Call::Sync; flags 1 marks the one made with fdatasync, which
    // may leave out metadata not needed to read the data back, such as the times.
    const Site site { .call = Call::Sync, .fd = fd, .flags = 1 };
    const long long result = hooked(site, [&] { return ::fdatasync(fd); });
    if (result < 0)
        return failed(result);
    return {};
}

// This starts or waits for the writing of cached pages only. It flushes neither metadata nor the
// drive's own cache, so it cannot stand in for sync. A length of 0 reaches to the end of the file.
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
        // The kernel advances the offsets it is pointed to, so it gets copies, and the positions
        // of both descriptors stay where they were. The caller moves its offsets by the count
        // returned: when 1 MiB is asked and 256 KiB copied, the next call starts 256 KiB further
        // in both files.
        loff_t in = fromOffset;
        loff_t out = toOffset;
        return ::copy_file_range(from, &in, to, &out, size, 0);
    });
    if (result < 0)
        return failed(result);
    return std::size_t(result);
}

// The destination comes first here, the other way round from copyRange, because the request is
// made on the destination with the source as its argument. It fails where the file system cannot
// share blocks between the two files.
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
    // A refused advice returns before the call is made, and after() is not told of it; a refused
    // close differs in both.
    if (const int err = refused(site))
        return SysError { err };
    // posix_fadvise returns its errno rather than setting it.
    const int err = ::posix_fadvise(fd, offset, length, advice);
    // Negated to match the other calls, where a failure is below zero: an EINVAL of 22 is reported
    // as -22, and success stays 0.
    after(site, -err);
    if (err != 0)
        return SysError { err };
    return {};
}

SysResult<std::vector<unsigned char>> SystemCalls::cachedPages(int fd, std::size_t size)
{
    // Several questions share Call::Stat, and flags tells them apart: 1 for fstatfs, 2 for
    // fstatvfs, 3 for this one and 4 for access. statAt puts its real flags there.
    const Site site { .call = Call::Stat, .fd = fd, .size = size, .flags = 3 };
    if (const int err = refused(site))
        return SysError { err };
    constexpr std::size_t pageSize = 4096;
    // Mapping the file reads none of its pages, so asking does not change the answer. An empty
    // mapping is not allowed, so size 0 fails with EINVAL without a call.
    void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        const int err = size > 0 ? errno : EINVAL;
        after(site, -err);
        return SysError { err };
    }
    // One byte for each page, rounded up: 4096 bytes need 1 and 4097 need 2. The lowest bit of
    // each tells whether the page is in memory.
    std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
    // The errno is taken before munmap, which could overwrite it.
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
    // With flags 0 the check is made for the real user and group, not the effective ones, and a
    // link is followed.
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

// The caller's flags decide whether a link is followed; without AT_SYMLINK_NOFOLLOW the answer is
// about what the link points to.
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

// The result suits freeBytesOf, which multiplies its f_bavail by f_frsize.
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
    // Unlike the mode given to open, this one is not cut down by the umask.
    const long long result = hooked(site, [&] { return ::fchmod(fd, mode); });
    if (result < 0)
        return failed(result);
    return {};
}

// An ID of -1 leaves that owner or group as it is. A change of owner can clear the setuid and
// setgid bits, so a mode that has them must be set afterwards.
SysResult<void> SystemCalls::setOwner(int fd, uid_t owner, gid_t group)
{
    const Site site { .call = Call::SetOwner, .fd = fd };
    const long long result = hooked(site, [&] { return ::fchown(fd, owner, group); });
    if (result < 0)
        return failed(result);
    return {};
}

// The first time is the last access and the second the last modification. A later write would move
// the modification time again, so this belongs after the last one.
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
    // F_SETFL replaces the status flags rather than adding to them: passing only O_NONBLOCK clears
    // an O_APPEND set before.
    const long long result = hooked(site, [&] { return ::fcntl(fd, F_SETFL, flags); });
    if (result < 0)
        return failed(result);
    return {};
}

} // namespace km
