#pragma once

// The lock a run holds on each folder it uses, so that two runs never work in one folder at once.
//
// Two locks make it. flock() on the folder, exclusive where the run writes and shared where it
// reads, keeps out the runs that reach the folder through the same mount. It is not seen through
// another mount of the same folder (two computers backing up into one network folder, or one
// folder seen through two bind mounts), so where a run writes it also makes a lock file in the
// folder (".data.mdb.lock", created only if it is not there) that names the computer, its boot,
// the process and the process's start time.
//
// A lock file found in a folder is read as untrusted input. One from a live run (on this
// computer: the process is there with that start time; on another computer: its file was touched
// within the last 30 minutes, as a run touches its own every 5 while it holds it) keeps the run
// out. One from this computer whose process is gone, or from an earlier boot, is stale and taken
// over; so is one of another computer left untouched for longer, and that is told. One that
// cannot be read as a lock (cut short by a power cut) is taken over once it has stayed so for a
// moment, because a run writes its line the moment it makes the file. Anything under the lock
// file's name that is not a plain file is no lock of the program's: it is never opened or
// followed, and never taken over.
//
// A run that only reads a folder makes no lock file there, unless the drive keeps no flock locks;
// it is kept out by a live lock file all the same, except on a drive mounted read-only (and no
// network share), where no run can write and so no lock file is anyone's claim. Runs that only
// read share a folder. A lock error never lets a run go on unlocked, except on a drive where
// neither lock can be made at all (a read-only medium): no run can write there either.

#include "core/copy_failure.h"
#include "core/lock_text.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace km {

enum class FolderUse { Write, Read };

// The name of the lock file in a folder a run writes into.
extern const char lockFileName[];

// Whether the folder holds the record of an unfinished change, or may: one that cannot be looked
// for counts as there. Looked for through the calls of the run that asks.
bool holdsCommitRecord(SystemCalls& calls, int folder);

// Touches a run's lock file while the run holds it (folder_lock.cpp).
class LockRefresher;

class FolderLock {
public:
    // Another computer's lock file that was taken over, and when it had last been refreshed.
    struct Takeover {
        QString computer;
        QDateTime refreshed;
    };
    // What stands under the lock file's name when it is not a plain file.
    struct NameTaken {
        EntryKind kind = EntryKind::Folder;
        QString linkTarget; // where a link leads, read from the link, never followed
    };

    FolderLock();
    // Locks nothing yet; the folder is not owned and must stay open while the lock is held. A
    // lock file the run holds is touched at each refresh interval.
    FolderLock(SystemCalls& calls, int folder,
        std::chrono::milliseconds refreshEvery = std::chrono::minutes(locks::lockRefreshMinutes));
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Each of these takes its lock without waiting (but for a moment, with a limit, where only
    // another run's moment of repair is in the way) and fails with EWOULDBLOCK when another run
    // holds the folder (holder() then names its computer, where that is another one), EEXIST
    // when something that is not a plain file stands under the lock file's name where the run
    // needs one (nameTaken() says what), or the errno of another failure.

    // The lock of a run that writes into the folder: exclusive flock and the lock file. EROFS
    // where the drive is mounted read-only, whatever lock file stands there.
    SysResult<void> lockForWriting();
    // The first lock where a run reads from the folder: the exclusive flock, so that a change an
    // earlier run left unfinished there can be put right, and the lock file only when the folder
    // holds such a change. Where another run that only reads holds the folder, the shared flock
    // beside it, and nothing is put right: a folder that holds such a change is then refused
    // (EWOULDBLOCK, and repairWaits()). Kept out by a live lock file, except on a drive no run
    // can write.
    SysResult<void> lockForRepair();
    // The lock of a run that reads from the folder, taken after lockForRepair whatever it
    // returned: the shared flock, or where the drive keeps none, the lock file. A lock file made
    // for a repair goes, as a run that reads leaves none where flock works.
    SysResult<void> lockForReading();

    // Whether the lock file is still this run's, as it is unless something else removed or
    // replaced it: fails with EWOULDBLOCK when it is not, or the errno of the failure to read it.
    SysResult<void> checkStillHeld();

    // Whether the run holds the lock file: where it only reads, only then may it change anything
    // in the folder.
    bool holdsLockFile() const { return !text_.isEmpty(); }

    // The computer a live lock file of another run names, shown as a name: printable and short;
    // and when that file was last refreshed.
    QString holder() const { return holder_; }
    QDateTime holderRefreshed() const { return holderRefreshed_; }

    // Whether the folder was refused because a change left unfinished there waits for a repair
    // that another run, reading from the folder, keeps from being made now.
    bool repairWaits() const { return repairWaits_; }

    // What stands under the lock file's name, when the run was refused for it.
    std::optional<NameTaken> nameTaken() const { return nameTaken_; }

    // Another computer's stale lock this run took over, told once: empty after it was asked.
    std::optional<Takeover> tookOver() { return std::exchange(takenOver_, std::nullopt); }

    // Removes the lock file, if it is still this run's, and releases flock.
    void release();

private:
    enum class Flock { None, Shared, Exclusive };

    SysResult<void> takeFlock(Flock mode);
    SysResult<void> takeLockFile();
    SysResult<void> createLockFile(const QByteArray& text);
    SysResult<void> replaceLockFile(
        const QByteArray& text, const QByteArray& token, const QByteArray& stale);
    SysResult<void> shareWithReader();
    SysResult<QByteArray> judgeExisting();
    void clearStaleTakeovers();
    void dropLockFile();
    bool noRunCanWrite();

    SystemCalls* calls_ = nullptr;
    int folder_ = -1;
    std::chrono::milliseconds refreshEvery_ { 0 };
    Flock flock_ = Flock::None;
    bool flockUnsupported_ = false;
    std::optional<bool> readOnly_; // the drive, once asked
    QByteArray text_; // this run's lock file, as written; empty when it holds none
    QByteArray token_; // the run's token in it
    std::unique_ptr<LockRefresher> refresher_; // while it holds one
    QString holder_;
    QDateTime holderRefreshed_;
    bool repairWaits_ = false;
    std::optional<NameTaken> nameTaken_;
    std::optional<Takeover> staleFound_; // another computer's stale lock, judged just now
    std::optional<Takeover> takenOver_;
};

} // namespace km
