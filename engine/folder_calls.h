#pragma once

// The calls by which a run creates, renames, removes, flushes and locks files in the folders it
// works in, and reads its copies back to check them. They are the system's own calls; the one hook
// before each lets a test count them and fail any one of them with a real errno, or end the process
// there, to prove that the pair survives a failure or a crash at every step.

#include <cstddef>
#include <sys/types.h>

namespace km {

class FolderCalls {
public:
    enum class Call { Open, Write, Sync, Rename, Unlink, Lock, MakeFolder, ReadBack };

    FolderCalls() = default;
    FolderCalls(const FolderCalls&) = delete;
    FolderCalls& operator=(const FolderCalls&) = delete;
    virtual ~FolderCalls() = default;

    // Each returns what the system call returns, with errno set on failure.
    int openAt(int folder, const char* name, int flags, mode_t mode = 0);
    ssize_t write(int fd, const void* data, std::size_t size);
    int sync(int fd);
    int rename(int fromFolder, const char* from, int toFolder, const char* to);
    int unlink(int folder, const char* name);
    int lock(int fd, int operation);
    int makeFolder(int folder, const char* name, mode_t mode);
    // A read of a copy to check it; the check may make it on a thread of its own.
    ssize_t readBack(int fd, void* data, std::size_t size, off_t offset);

protected:
    // Called before each call; a non-zero errno fails the call with it instead.
    virtual int before(Call) { return 0; }

private:
    // True, with errno set, when the hook fails the call.
    bool refused(Call call);
};

// The calls as the programs make them.
FolderCalls& systemFolderCalls();

// Whether a flush failed only because the drive cannot flush (some FUSE drives and shares): the
// data are then as safe as that drive makes them, and the run goes on.
bool isFlushUnsupported(int err);

// Flushes an open folder's names to the drive: 0, or the errno of the failure.
int syncFolder(FolderCalls& calls, int folder);

} // namespace km
