/*
 * Passes each folder call to the system after asking the before hook through refused. A refused
 * call never reaches the system but returns -1 with errno set, just as a real failure does, so
 * callers handle both alike.
 */
#include "engine/folder_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

int FolderCalls::openAt(int folder, const char* name, int flags, mode_t mode)
{
    if (refused(Call::Open))
        return -1;
    return ::openat(folder, name, flags, mode);
}

ssize_t FolderCalls::write(int fd, const void* data, std::size_t size)
{
    if (refused(Call::Write))
        return -1;
    return ::write(fd, data, size);
}

int FolderCalls::sync(int fd)
{
    if (refused(Call::Sync))
        return -1;
    return ::fsync(fd);
}

int FolderCalls::rename(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (refused(Call::Rename))
        return -1;
    return ::renameat(fromFolder, from, toFolder, to);
}

int FolderCalls::unlink(int folder, const char* name)
{
    if (refused(Call::Unlink))
        return -1;
    // With flags 0 this removes files but not folders.
    return ::unlinkat(folder, name, 0);
}

int FolderCalls::lock(int fd, int operation)
{
    if (refused(Call::Lock))
        return -1;
    int result = 0;
    // A signal can interrupt a waiting flock, so it is tried again; the hook is asked once,
    // however many tries follow.
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

int FolderCalls::makeFolder(int folder, const char* name, mode_t mode)
{
    if (refused(Call::MakeFolder))
        return -1;
    return ::mkdirat(folder, name, mode);
}

ssize_t FolderCalls::readBack(int fd, void* data, std::size_t size, off_t offset)
{
    if (refused(Call::ReadBack))
        return -1;
    // pread takes its own offset and leaves the descriptor's position alone.
    return ::pread(fd, data, size, offset);
}

bool FolderCalls::refused(Call call)
{
    const int err = before(call);
    // errno is left untouched when the hook lets the call through.
    if (err != 0)
        errno = err;
    return err != 0;
}

FolderCalls& systemFolderCalls()
{
    static FolderCalls calls;
    return calls;
}

bool isFlushUnsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

int syncFolder(FolderCalls& calls, int folder)
{
    if (calls.sync(folder) == 0)
        return 0;
    // errno still belongs to the failed sync here: EINVAL gives 0, while EIO is returned.
    return isFlushUnsupported(errno) ? 0 : errno;
}

} // namespace km
