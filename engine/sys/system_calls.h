#pragma once

// Every call the copy engine makes to the system goes through here: opening, reading, writing,
// flushing, copying, cloning, asking about, renaming, removing and locking files and folders, and
// reading folders and links. Each returns its value or the errno it failed with, and retries an
// interrupted call itself. The hook before each call lets a test count the calls and fail any one
// of them with a real errno, or end the process there; the hook after each lets a test record
// what a run did, to rebuild what a power cut at any point could have left on the drive.

#include "engine/sys/file_handle.h"
#include "engine/sys/sys_result.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

namespace km {

// An entry of a folder, as the folder lists it.
struct FolderEntry {
    std::string name;
    unsigned char type = 0; // DT_REG, DT_DIR, DT_LNK, ... or DT_UNKNOWN
    ino_t inode = 0;
};

class SystemCalls {
public:
    enum class Call {
        Open,
        Read,
        Write,
        Sync,
        SyncRange,
        CopyRange,
        Clone,
        Stat,
        SetMode,
        SetOwner,
        SetTimes,
        Rename,
        Unlink,
        MakeFolder,
        Lock,
        TestLock,
        ReadLink,
        ReadFolder,
        Advise,
        Control,
        Close,
        ReadBack,
        Lease,
    };

    // One call as the hooks see it: the file or folder it works on, a name in that folder, the
    // second file or folder of a rename or copy, the data of a write, and the call's own flags.
    struct Site {
        Call call;
        int fd = -1;
        const char* name = nullptr;
        int toFd = -1;
        const char* toName = nullptr;
        const void* data = nullptr;
        std::size_t size = 0;
        off_t offset = -1;
        off_t toOffset = -1;
        int flags = 0;
    };

    SystemCalls() = default;
    SystemCalls(const SystemCalls&) = delete;
    SystemCalls& operator=(const SystemCalls&) = delete;
    virtual ~SystemCalls() = default;

    // A file or folder by name within an open folder (or AT_FDCWD and a path).
    SysResult<FileHandle> open(int folder, const char* name, int flags, mode_t mode = 0);
    SysResult<void> close(int fd);

    // Reads and writes as the system makes them: a short count is not a failure.
    SysResult<std::size_t> read(int fd, void* data, std::size_t size);
    SysResult<std::size_t> readAt(int fd, void* data, std::size_t size, off_t offset);
    SysResult<std::size_t> write(int fd, const void* data, std::size_t size);
    SysResult<std::size_t> writeAt(int fd, const void* data, std::size_t size, off_t offset);
    // A read of a copy to check it; the check may make it on a thread of its own.
    SysResult<std::size_t> readBack(int fd, void* data, std::size_t size, off_t offset);

    // fsync, fdatasync, and sync_file_range, which starts writing or waits for a window.
    SysResult<void> sync(int fd);
    SysResult<void> syncData(int fd);
    SysResult<void> syncRange(int fd, off_t offset, off_t length, unsigned flags);
    // The drive copies a range of one file into another (copy_file_range), or shares the whole
    // of one file's blocks with another (the clone ioctl).
    SysResult<std::size_t> copyRange(
        int from, off_t fromOffset, int to, off_t toOffset, std::size_t size);
    SysResult<void> cloneFile(int to, int from);
    SysResult<void> advise(int fd, off_t offset, off_t length, int advice);
    // Which pages of an open file's first size bytes are in the cache: one byte per page, bit 0
    // set when cached. Reads nothing from the drive.
    SysResult<std::vector<unsigned char>> cachedPages(int fd, std::size_t size);
    // faccessat: whether the process may use a file as mode asks.
    SysResult<void> access(int folder, const char* name, int mode);

    SysResult<struct stat> stat(int fd);
    SysResult<struct stat> statAt(int folder, const char* name, int flags);
    SysResult<struct statfs> fileSystemOf(int fd);
    SysResult<struct statvfs> spaceOf(int fd);
    SysResult<void> setMode(int fd, mode_t mode);
    SysResult<void> setOwner(int fd, uid_t owner, gid_t group);
    SysResult<void> setTimes(int fd, const struct timespec times[2]);
    // fcntl F_SETFL: the open file's status flags (O_DIRECT, O_NONBLOCK, ...).
    SysResult<void> setStatusFlags(int fd, int flags);

    // renameat2: flags 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
    SysResult<void> rename(
        int fromFolder, const char* from, int toFolder, const char* to, unsigned flags = 0);
    // unlinkat: flags 0 or AT_REMOVEDIR.
    SysResult<void> unlink(int folder, const char* name, int flags = 0);
    SysResult<void> makeFolder(int folder, const char* name, mode_t mode);
    SysResult<void> lock(int fd, int operation);
    // fcntl F_GETLK: the first lock another process holds that would block the one asked for,
    // or the asked one with l_type F_UNLCK when none would.
    SysResult<struct flock> testLock(int fd, struct flock asked);
    // fcntl F_SETLEASE (F_RDLCK, F_WRLCK or F_UNLCK), told by `signal` when another open breaks
    // it (F_SETSIG first; 0 leaves the signal as it is), and F_GETLEASE: the lease the file
    // holds, or while a break is under way, the one it is being broken to.
    SysResult<void> setLease(int fd, int type, int signal = 0);
    SysResult<int> leaseOf(int fd);
    SysResult<std::string> readLink(int folder, const char* name);
    // The entries of an open folder but "." and "..", read from its start, no more than limit
    // of them.
    SysResult<std::vector<FolderEntry>> readFolder(int folder, std::size_t limit = SIZE_MAX);

    // The open-file check's readers of /proc, which make thousands of calls a check and keep
    // descriptors by number: a descriptor that is not closed by a handle, closing a range of them
    // (close_range; CLOSE_RANGE_UNSHARE gives the calling thread a table of its own), one moved
    // to another number (dup2), a link's text into the caller's buffer, raw folder entries
    // (getdents64), and an ioctl. They wait on no drive and are not hooked.
    SysResult<int> openDescriptor(int folder, const char* name, int flags);
    SysResult<void> closeRange(unsigned first, unsigned last, unsigned flags);
    SysResult<void> duplicateTo(int fd, int number);
    // A new descriptor of an open file (F_DUPFD_CLOEXEC), for a thread that must hold the file
    // longer than its owner may.
    SysResult<FileHandle> duplicate(int fd);
    SysResult<std::size_t> readLinkInto(int folder, const char* name, char* text, std::size_t size);
    SysResult<std::size_t> readEntries(int folder, char* buffer, std::size_t size);
    SysResult<void> control(int fd, unsigned long request, void* argument);

    // Questions about processes and the computer, which wait on no drive and are not hooked.
    bool processMayExist(pid_t pid);
    pid_t processId();
    std::string hostName();
    // The program's limit on open files; none when there is none.
    std::optional<unsigned long> openFileLimit();
    // How many processors the program may run on at once.
    int processorsAllowed();

protected:
    // Called before each call; a non-zero errno fails the call with it instead.
    virtual int before(const Site&) { return 0; }
    // Called after each call that was made: its result (a count, a new descriptor, or 0), or
    // minus its errno.
    virtual void after(const Site&, long long) { }

private:
    // The errno the hook fails the call with, or 0.
    int refused(const Site& site) { return before(site); }
    // Makes a call the hooks see: the result, or minus the errno the hook or the call failed
    // with; a call the hook fails is not made, and not told to the hook after.
    template <class Work> long long hooked(const Site& site, Work work);
};

// The calls as the programs make them.
SystemCalls& systemCalls();

// Whether a flush failed only because the drive cannot flush (some FUSE drives and shares): the
// data are then as safe as that drive makes them, and the run goes on.
bool isFlushUnsupported(int err);

// Flushes an open folder's names to the drive; a drive that cannot flush is not a failure.
SysResult<void> syncFolder(SystemCalls& calls, int folder);

// Flushes files written for one change, then the folder they are named in. The writing of every
// file is started before the first flush is waited for, so that a drive that writes its journal
// for the first flush finds the others' data written already, and their flushes cost little.
// Each file is still flushed on its own: none is taken to be on the drive on the word of
// another's flush. A drive that cannot flush its folder is not a failure.
SysResult<void> syncTogether(SystemCalls& calls, const std::vector<int>& files, int folder);

} // namespace km
