#include "engine/lock/folder_lock.h"

#include "core/commit_record.h"
#include "core/file_system_kinds.h"
#include "engine/lock/lock_file_steps.h"
#include "engine/lock/lock_owner.h"
#include "engine/sys/sys.h"

#include <QList>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace km {

using namespace locks;
using namespace lockfile;

namespace {

// How long a run that reads waits for another one's moment of exclusive lock (its look for a
// change to put right) to pass, before it counts the folder as held.
constexpr int shareLooks = 5;
constexpr std::chrono::milliseconds shareStep { 20 };

bool isFlockUnsupported(int err)
{
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Where no file can be made at all: no run can write there either.
bool cannotMakeFiles(int err)
{
    return err == EROFS || err == EACCES || err == EPERM;
}

} // namespace

bool holdsCommitRecord(SystemCalls& calls, int folder)
{
    const SysResult<struct stat> found
        = calls.statAt(folder, commitRecordName, AT_SYMLINK_NOFOLLOW);
    return found || found.error() != ENOENT;
}

FolderLock::FolderLock() = default;

FolderLock::FolderLock(SystemCalls& calls, int folder, std::chrono::milliseconds refreshEvery)
    : calls_(&calls)
    , folder_(folder)
    , refreshEvery_(refreshEvery)
{
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : calls_(std::exchange(other.calls_, nullptr))
    , folder_(std::exchange(other.folder_, -1))
    , refreshEvery_(other.refreshEvery_)
    , flock_(std::exchange(other.flock_, Flock::None))
    , flockUnsupported_(other.flockUnsupported_)
    , readOnly_(std::exchange(other.readOnly_, std::nullopt))
    , text_(std::exchange(other.text_, {}))
    , token_(std::exchange(other.token_, {}))
    , refresher_(std::move(other.refresher_))
    , holder_(std::move(other.holder_))
    , holderRefreshed_(std::move(other.holderRefreshed_))
    , repairWaits_(other.repairWaits_)
    , nameTaken_(std::exchange(other.nameTaken_, std::nullopt))
    , staleFound_(std::exchange(other.staleFound_, std::nullopt))
    , takenOver_(std::exchange(other.takenOver_, std::nullopt))
{
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        release();
        calls_ = std::exchange(other.calls_, nullptr);
        folder_ = std::exchange(other.folder_, -1);
        refreshEvery_ = other.refreshEvery_;
        flock_ = std::exchange(other.flock_, Flock::None);
        flockUnsupported_ = other.flockUnsupported_;
        readOnly_ = std::exchange(other.readOnly_, std::nullopt);
        text_ = std::exchange(other.text_, {});
        token_ = std::exchange(other.token_, {});
        refresher_ = std::move(other.refresher_);
        holder_ = std::move(other.holder_);
        holderRefreshed_ = std::move(other.holderRefreshed_);
        repairWaits_ = other.repairWaits_;
        nameTaken_ = std::exchange(other.nameTaken_, std::nullopt);
        staleFound_ = std::exchange(other.staleFound_, std::nullopt);
        takenOver_ = std::exchange(other.takenOver_, std::nullopt);
    }
    return *this;
}

FolderLock::~FolderLock()
{
    // A fault inside the program while the lock is let go (a failed allocation reading the lock
    // file) must not end the program from a destructor: flock goes with the folder's descriptor,
    // and a lock file left behind names no live run (see dropLockFile).
    try {
        release();
    } catch (...) {
    }
}

SysResult<void> FolderLock::lockForWriting()
{
    // What is so on a drive mounted read-only is that nothing can be written there, whatever
    // lock file it holds.
    if (noRunCanWrite())
        return SysError { EROFS };
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked)
        return SysError { locked.error() };
    return takeLockFile();
}

SysResult<void> FolderLock::lockForRepair()
{
    repairWaits_ = false;
    bool exclusive = true;
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked) {
        if (locked.error() != EWOULDBLOCK)
            return SysError { locked.error() };
        // Another run holds the folder. One that only reads from it shares it with this run,
        // though nothing left unfinished there can be put right meanwhile; one that writes
        // keeps this run out.
        if (const SysResult<void> shared = shareWithReader(); !shared)
            return SysError { shared.error() };
        exclusive = false;
    }
    // A change half made by a live run on another mount is that run's, not for a repair. On a
    // drive no run can write, no lock file is a live claim.
    if (!noRunCanWrite()) {
        const SysResult<QByteArray> found = judgeExisting();
        if (!found && found.error() != ENOENT) {
            // Something else under the lock file's name is no lock; it matters only where the
            // run must make its own there.
            if (found.error() != EEXIST || !nameTaken_)
                return SysError { found.error() };
            nameTaken_.reset();
        }
    }
    if (!holdsCommitRecord(*calls_, folder_))
        return {};
    if (!exclusive) {
        repairWaits_ = true;
        release();
        return SysError { EWOULDBLOCK };
    }
    if (noRunCanWrite())
        return SysError { EROFS };
    return takeLockFile();
}

SysResult<void> FolderLock::lockForReading()
{
    if (const SysResult<void> locked = takeFlock(Flock::Shared); !locked)
        return SysError { locked.error() };
    if (!flockUnsupported_) {
        dropLockFile();
    } else if (text_.isEmpty() && !noRunCanWrite()) {
        // Without flock the lock file is the only lock there is, even where the run only reads.
        const SysResult<void> taken = takeLockFile();
        if (taken || !cannotMakeFiles(taken.error()))
            return taken;
    }
    if (!text_.isEmpty() || noRunCanWrite())
        return {};
    const SysResult<QByteArray> found = judgeExisting();
    if (found || found.error() == ENOENT)
        return {};
    if (found.error() == EEXIST && nameTaken_) {
        nameTaken_.reset();
        return {};
    }
    return SysError { found.error() };
}

SysResult<void> FolderLock::checkStillHeld()
{
    if (text_.isEmpty())
        return {};
    struct stat info { };
    const SysResult<QByteArray> now = readLockFile(*calls_, folder_, &info);
    if (now.error() == ENOENT)
        return SysError { EWOULDBLOCK };
    if (!now)
        return SysError { now.error() };
    if (*now == text_)
        return {};
    const std::optional<LockText> lock = parseLock(*now);
    if (lock && !isThisComputer(*lock, ownLockOwner())) {
        holder_ = shownName(lock->host);
        holderRefreshed_ = modifiedAt(info);
    }
    return SysError { EWOULDBLOCK };
}

void FolderLock::release()
{
    refresher_.reset();
    if (!calls_)
        return;
    dropLockFile();
    if (flock_ != Flock::None)
        (void)calls_->lock(folder_, LOCK_UN);
    flock_ = Flock::None;
}

SysResult<void> FolderLock::takeFlock(Flock mode)
{
    const int operation = (mode == Flock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const SysResult<void> locked = calls_->lock(folder_, operation);
    if (locked) {
        flock_ = mode;
        flockUnsupported_ = false;
        return {};
    }
    const int err = locked.error();
    if (isFlockUnsupported(err)) {
        // The lock file stands in for it.
        flockUnsupported_ = true;
        return {};
    }
    return SysError { err == EAGAIN ? EWOULDBLOCK : err };
}

// The shared flock beside another run that holds the folder: at once where that run only reads,
// a moment later where it only looks for a change to put right before it reads; a run that writes
// keeps it out.
SysResult<void> FolderLock::shareWithReader()
{
    for (int look = 0;; ++look) {
        const SysResult<void> shared = takeFlock(Flock::Shared);
        if (shared || shared.error() != EWOULDBLOCK || look == shareLooks)
            return shared;
        std::this_thread::sleep_for(shareStep);
    }
}

// Whether no run can write into the folder: its drive is mounted read-only here and is no network
// share, which another computer may write while this one only reads it. A drive that cannot be
// asked counts as one that can be written.
bool FolderLock::noRunCanWrite()
{
    if (!readOnly_) {
        const SysResult<struct statfs> info = calls_->fileSystemOf(folder_);
        readOnly_ = info && (info->f_flags & ST_RDONLY) != 0
            && !isNetworkFileSystem(static_cast<quint32>(info->f_type));
    }
    return *readOnly_;
}

} // namespace km
