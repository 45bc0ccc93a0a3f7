#include "engine/lock/folder_lock.h"

#include "core/commit_record.h"
#include "core/file_system_kinds.h"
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

namespace {

// A lock line is short; anything longer is not one of ours.
constexpr qsizetype lockReadLimit = 1024;
// How long a lock file that cannot be read as a lock is watched before it counts as cut short.
constexpr int settleLooks = 10;
// The entries of a folder looked through for stale takeovers; a folder a user filled with more
// is not looked through further.
constexpr std::size_t takeoverLimit = 4096;
constexpr std::chrono::milliseconds settleStep { 100 };
// How long a run that reads waits for another one's moment of exclusive lock (its look for a
// change to put right) to pass, before it counts the folder as held.
constexpr int shareLooks = 5;
constexpr std::chrono::milliseconds shareStep { 20 };
// How long releasing a lock waits for a refresh under way: it holds the lock file open, which
// some FUSE drives keep under a hidden name when it is removed meanwhile.
constexpr std::chrono::milliseconds refreshWait { 1000 };

bool isFlockUnsupported(int err)
{
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Where no file can be made at all: no run can write there either.
bool cannotMakeFiles(int err)
{
    return err == EROFS || err == EACCES || err == EPERM;
}

// The lock file, read without following a link or waiting on a pipe; fails with ENOENT when
// there is none, or the errno of another failure. What is longer than a lock line is cut at the
// limit, which makes it no lock. Where info is given, it takes the file read, as its descriptor
// tells it.
SysResult<QByteArray> readLockFile(SystemCalls& calls, int folder, struct stat* info = nullptr)
{
    KM_TRY(QByteArray text, readSmallFile(calls, folder, lockFileName, lockReadLimit + 1, info));
    text.truncate(std::min(text.size(), lockReadLimit));
    return text;
}

QDateTime modifiedAt(const struct stat& info)
{
    return QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec);
}

std::optional<EntryKind> entryKindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISFIFO(mode))
        return EntryKind::Pipe;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return EntryKind::Device;
    if (S_ISSOCK(mode))
        return EntryKind::Socket;
    return std::nullopt;
}

// Touches the lock file when it is still this run's. It is opened by its name (only when it is a
// plain file: a pipe put there is never opened), read through that descriptor, and touched through
// the same one only when it holds the run's own line, so that a lock another run took over, or
// anyone else's file, is never touched.
void touchLockFile(SystemCalls& calls, int folder, const QByteArray& text)
{
    const SysResult<struct stat> standing = calls.statAt(folder, lockFileName, AT_SYMLINK_NOFOLLOW);
    if (!standing || !S_ISREG(standing->st_mode))
        return;
    const SysResult<FileHandle> file = calls.open(
        folder, lockFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file)
        return;
    const SysResult<struct stat> info = calls.stat(file->get());
    if (!info || !S_ISREG(info->st_mode))
        return;
    const SysResult<QByteArray> seen = readOpenSmallFile(calls, file->get(), text.size() + 1);
    if (!seen || *seen != text)
        return;
    const struct timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
    (void)calls.setTimes(file->get(), now);
}

// Writes a new lock file's line, flushed, and closes it.
SysResult<void> fillLockFile(SystemCalls& calls, FileHandle& file, const QByteArray& text)
{
    KM_TRY(writeWhole(calls, file.get(), text));
    if (const SysResult<void> synced = calls.sync(file.get());
        !synced && !isFlushUnsupported(synced.error()))
        return synced;
    if (const int err = file.close())
        return SysError { err };
    return {};
}

// Removes a file this run made under the given name, unless the name now leads to another one.
void removeMade(SystemCalls& calls, int folder, const char* name, const struct stat& made)
{
    const SysResult<struct stat> now = calls.statAt(folder, name, AT_SYMLINK_NOFOLLOW);
    if (!now || now->st_dev != made.st_dev || now->st_ino != made.st_ino)
        return;
    (void)calls.unlink(folder, name);
}

} // namespace

// Touches a run's lock file at each interval, on a thread of its own: a drive that stops
// answering holds up only that thread, never the run or the window. It holds a descriptor of the
// folder of its own, so that a touch still under way when the run has ended (the drive did not
// answer) never reaches another folder.
class LockRefresher {
public:
    LockRefresher(
        SystemCalls& calls, FileHandle folder, QByteArray text, std::chrono::milliseconds every)
        : state_(std::make_shared<State>())
    {
        thread_ = std::thread([state = state_, calls = &calls, folder = std::move(folder),
                                  text = std::move(text), every] {
            std::unique_lock guard(state->mutex);
            while (!state->changed.wait_for(guard, every, [&] { return state->stop; })) {
                state->touching = true;
                guard.unlock();
                touchLockFile(*calls, folder.get(), text);
                guard.lock();
                state->touching = false;
                state->changed.notify_all();
            }
        });
    }
    LockRefresher(const LockRefresher&) = delete;
    LockRefresher& operator=(const LockRefresher&) = delete;

    // No touch begins once this returns. One under way is waited for a moment, with a limit;
    // past it the thread is left to end on its own when its call returns.
    ~LockRefresher()
    {
        std::unique_lock guard(state_->mutex);
        state_->stop = true;
        state_->changed.notify_all();
        if (state_->changed.wait_for(guard, refreshWait, [&] { return !state_->touching; })) {
            guard.unlock();
            thread_.join();
        } else {
            guard.unlock();
            thread_.detach();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        bool touching = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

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

int FolderLock::lockForWriting()
{
    // What is so on a drive mounted read-only is that nothing can be written there, whatever
    // lock file it holds.
    if (noRunCanWrite())
        return EROFS;
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked)
        return locked.error();
    return takeLockFile().error();
}

int FolderLock::lockForRepair()
{
    repairWaits_ = false;
    bool exclusive = true;
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked) {
        if (locked.error() != EWOULDBLOCK)
            return locked.error();
        // Another run holds the folder. One that only reads from it shares it with this run,
        // though nothing left unfinished there can be put right meanwhile; one that writes
        // keeps this run out.
        if (const SysResult<void> shared = shareWithReader(); !shared)
            return shared.error();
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
                return found.error();
            nameTaken_.reset();
        }
    }
    if (!holdsCommitRecord(*calls_, folder_))
        return 0;
    if (!exclusive) {
        repairWaits_ = true;
        release();
        return EWOULDBLOCK;
    }
    if (noRunCanWrite())
        return EROFS;
    return takeLockFile().error();
}

int FolderLock::lockForReading()
{
    if (const SysResult<void> locked = takeFlock(Flock::Shared); !locked)
        return locked.error();
    if (!flockUnsupported_) {
        dropLockFile();
    } else if (text_.isEmpty() && !noRunCanWrite()) {
        // Without flock the lock file is the only lock there is, even where the run only reads.
        const SysResult<void> taken = takeLockFile();
        if (taken || !cannotMakeFiles(taken.error()))
            return taken.error();
    }
    if (!text_.isEmpty() || noRunCanWrite())
        return 0;
    const SysResult<QByteArray> found = judgeExisting();
    if (found || found.error() == ENOENT)
        return 0;
    if (found.error() == EEXIST && nameTaken_) {
        nameTaken_.reset();
        return 0;
    }
    return found.error();
}

int FolderLock::checkStillHeld()
{
    if (text_.isEmpty())
        return 0;
    struct stat info { };
    const SysResult<QByteArray> now = readLockFile(*calls_, folder_, &info);
    if (now.error() == ENOENT)
        return EWOULDBLOCK;
    if (!now)
        return now.error();
    if (*now == text_)
        return 0;
    const std::optional<LockText> lock = parseLock(*now);
    if (lock && !isThisComputer(*lock, ownLockOwner())) {
        holder_ = shownName(lock->host);
        holderRefreshed_ = modifiedAt(info);
    }
    return EWOULDBLOCK;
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

SysResult<void> FolderLock::takeLockFile()
{
    if (!text_.isEmpty())
        return {};
    const QByteArray token = newToken();
    const QByteArray text = lockLine(ownLockOwner(), token);
    // Noted first, so that another run of this process never takes the new lock for a stale one;
    // forgotten however the taking fails, a fault inside the program too, so that a lock file it
    // left made names no live run and is taken over.
    noteToken(token);
    auto forget = qScopeGuard([&token] { forgetToken(token); });
    // A lock file that goes away while it is looked at is looked for again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SysResult<void> taken = createLockFile(text);
        bool replaced = false;
        if (taken.error() == EEXIST) {
            const SysResult<QByteArray> stale = judgeExisting();
            if (stale.error() == ENOENT)
                continue;
            replaced = stale.ok();
            if (stale)
                taken = replaceLockFile(text, token, *stale);
            else
                taken = SysError { stale.error() };
        }
        if (taken) {
            forget.dismiss();
            text_ = text;
            token_ = token;
            if (replaced && staleFound_)
                takenOver_ = std::exchange(staleFound_, std::nullopt);
            // A lock that cannot be refreshed (no descriptor left for the thread that would)
            // is still the run's; it only goes stale sooner to another computer.
            if (SysResult<FileHandle> folder = calls_->duplicate(folder_); folder)
                refresher_ = std::make_unique<LockRefresher>(
                    *calls_, std::move(folder).value(), text, refreshEvery_);
            clearStaleTakeovers();
            return {};
        }
        return taken;
    }
    return SysError { EWOULDBLOCK };
}

SysResult<void> FolderLock::createLockFile(const QByteArray& text)
{
    KM_TRY(FileHandle file,
        calls_->open(
            folder_, lockFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    const SysResult<struct stat> made = calls_->stat(file.get());
    const SysResult<void> filled = fillLockFile(*calls_, file, text);
    if (!filled && made)
        removeMade(*calls_, folder_, lockFileName, *made);
    return filled;
}

// A stale lock file is replaced in one step: the new one is written under a name of its own and
// renamed over it, so that the folder never holds no lock at all or half of one. Two runs that
// take over the same stale lock at once can both rename; each reads the lock back, and only the
// one whose line is there goes on.
SysResult<void> FolderLock::replaceLockFile(
    const QByteArray& text, const QByteArray& token, const QByteArray& stale)
{
    const QByteArray temporary = QByteArray(lockFileName) + ".new-" + token;
    KM_TRY(FileHandle file,
        calls_->open(folder_, temporary.constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    const SysResult<struct stat> made = calls_->stat(file.get());
    auto giveUp = [&](int err) -> SysResult<void> {
        if (made)
            removeMade(*calls_, folder_, temporary.constData(), *made);
        return SysError { err };
    };
    if (const SysResult<void> filled = fillLockFile(*calls_, file, text); !filled)
        return giveUp(filled.error());
    // Only the lock that was judged stale is replaced, not one another run made since.
    struct stat info { };
    if (const SysResult<QByteArray> now = readLockFile(*calls_, folder_, &info); now) {
        if (*now != stale) {
            const std::optional<LockText> lock = parseLock(*now);
            if (lock && !isThisComputer(*lock, ownLockOwner())) {
                holder_ = shownName(lock->host);
                holderRefreshed_ = modifiedAt(info);
            }
            return giveUp(EWOULDBLOCK);
        }
    } else if (now.error() != ENOENT) {
        return giveUp(now.error());
    }
    if (const SysResult<void> renamed
        = calls_->rename(folder_, temporary.constData(), folder_, lockFileName);
        !renamed)
        return giveUp(renamed.error());
    const SysResult<QByteArray> now = readLockFile(*calls_, folder_);
    if (!now)
        return SysError { now.error() == ENOENT ? EWOULDBLOCK : now.error() };
    if (*now != text)
        return SysError { EWOULDBLOCK };
    return {};
}

// Whether a lock file is there and whose: its text when it is stale (the text that was judged);
// fails with ENOENT when there is none, EWOULDBLOCK when a live run holds it, EEXIST when
// something that is not a plain file stands under its name (nameTaken_ says what), or the errno
// of another failure. What stands there is looked at before it is opened: a pipe is never opened
// and a link never followed.
SysResult<QByteArray> FolderLock::judgeExisting()
{
    holder_.clear();
    holderRefreshed_ = {};
    nameTaken_.reset();
    staleFound_.reset();
    const LockOwner self = ownLockOwner();
    for (int look = 0;; ++look) {
        KM_TRY(
            const struct stat standing, calls_->statAt(folder_, lockFileName, AT_SYMLINK_NOFOLLOW));
        if (const std::optional<EntryKind> kind = entryKindOf(standing.st_mode)) {
            NameTaken taken { *kind, {} };
            if (*kind == EntryKind::Link) {
                if (const SysResult<std::string> target = calls_->readLink(folder_, lockFileName))
                    taken.linkTarget = QString::fromLocal8Bit(*target);
            }
            nameTaken_ = taken;
            return SysError { EEXIST };
        }
        struct stat info { };
        SysResult<QByteArray> read = readLockFile(*calls_, folder_, &info);
        // Put there in place of the file looked at: looked at again.
        if (!read && (read.error() == EISDIR || read.error() == ELOOP) && look < settleLooks)
            continue;
        KM_TRY(QByteArray seen, std::move(read));
        const std::optional<LockText> lock = parseLock(seen);
        // A run writes its whole line the moment it makes the file; a lock that stays cut short
        // for a while has no run behind it.
        if ((lock && (lock->whole || isThisComputer(*lock, self))) || look == settleLooks) {
            const qint64 untouched
                = QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtim.tv_sec);
            if (!lock || judge(*lock, self, untouched) == Verdict::Stale) {
                if (lock && lock->whole && !isThisComputer(*lock, self))
                    staleFound_ = Takeover { shownName(lock->host), modifiedAt(info) };
                return seen;
            }
            if (!isThisComputer(*lock, self)) {
                holder_ = shownName(lock->host);
                holderRefreshed_ = modifiedAt(info);
            }
            return SysError { EWOULDBLOCK };
        }
        std::this_thread::sleep_for(settleStep);
    }
}

// A run ended while it took over a stale lock leaves its new lock under its own name. Once this
// run holds the lock, such a file is removed when it is a whole lock line of a run that is gone;
// a file under that name that is anything else is not the program's, and is left.
void FolderLock::clearStaleTakeovers()
{
    const QByteArray prefix = QByteArray(lockFileName) + ".new-";
    const SysResult<std::vector<FolderEntry>> entries = calls_->readFolder(folder_, takeoverLimit);
    if (!entries)
        return;
    const LockOwner self = ownLockOwner();
    for (const FolderEntry& entry : *entries) {
        const QByteArray name = QByteArray::fromStdString(entry.name);
        if (!name.startsWith(prefix) || name.size() == prefix.size())
            continue;
        const SysResult<struct stat> found
            = calls_->statAt(folder_, name.constData(), AT_SYMLINK_NOFOLLOW);
        if (!found || !S_ISREG(found->st_mode))
            continue;
        struct stat info { };
        const SysResult<QByteArray> text
            = readSmallFile(*calls_, folder_, name.constData(), lockReadLimit + 1, &info);
        if (!text || text->size() > lockReadLimit)
            continue;
        const std::optional<LockText> lock = parseLock(*text);
        const qint64 untouched = QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtim.tv_sec);
        if (!lock || !lock->whole || name != prefix + lock->run
            || judge(*lock, self, untouched) != Verdict::Stale)
            continue;
        removeMade(*calls_, folder_, name.constData(), *found);
    }
}

void FolderLock::dropLockFile()
{
    // No refresh touches the file once it is let go.
    refresher_.reset();
    if (text_.isEmpty())
        return;
    // Forgotten however this ends: a lock file that a fault inside the program left behind then
    // names no live run, and the next run takes it over.
    const auto forget = qScopeGuard([this] {
        forgetToken(token_);
        text_.clear();
        token_.clear();
    });
    if (const SysResult<QByteArray> now = readLockFile(*calls_, folder_); now && *now == text_)
        (void)calls_->unlink(folder_, lockFileName);
}

} // namespace km
