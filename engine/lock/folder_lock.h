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
// computer: the process is there with that start time; on another computer: always, as that
// cannot be checked from here) keeps the run out. One from this computer whose process is gone,
// or from an earlier boot, is stale and taken over. One that cannot be read as a lock (cut short
// by a power cut) is taken over once it has stayed so for a moment, because a run writes its line
// the moment it makes the file.
//
// A run that only reads a folder makes no lock file there, unless the drive keeps no flock locks;
// it is kept out by a live lock file all the same. A lock error never lets a run go on unlocked,
// except on a drive where neither lock can be made at all (a read-only medium): no run can write
// there either.

#include "engine/sys/sys.h"

#include <QByteArray>
#include <QString>

namespace km {

enum class FolderUse { Write, Read };

// The name of the lock file in a folder a run writes into.
extern const char lockFileName[];

// Whether the folder holds the record of an unfinished change, or may: one that cannot be looked
// for counts as there. Looked for through the calls of the run that asks.
bool holdsCommitRecord(SystemCalls& calls, int folder);

class FolderLock {
public:
    FolderLock() = default;
    // Locks nothing yet; the folder is not owned and must stay open while the lock is held.
    FolderLock(SystemCalls& calls, int folder);
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Each of these takes its lock without waiting and returns 0, EWOULDBLOCK when another run
    // holds the folder (holder() then names its computer, where that is another one), or the
    // errno of another failure.

    // The lock of a run that writes into the folder: exclusive flock and the lock file.
    int lockForWriting();
    // The first lock where a run reads from the folder: the exclusive flock, so that a change an
    // earlier run left unfinished there can be put right, and the lock file only when the folder
    // holds such a change. Kept out by a live lock file.
    int lockForRepair();
    // The lock of a run that reads from the folder, taken after lockForRepair whatever it
    // returned: the shared flock, or where the drive keeps none, the lock file. A lock file made
    // for a repair goes, as a run that reads leaves none where flock works.
    int lockForReading();

    // Whether the lock file is still this run's, as it is unless something else removed or
    // replaced it: 0, EWOULDBLOCK when it is not, or the errno of the failure to read it.
    int checkStillHeld();

    // Whether the run holds the lock file: where it only reads, only then may it change anything
    // in the folder.
    bool holdsLockFile() const { return !text_.isEmpty(); }

    // The computer a live lock file of another run names, shown as a name: printable and short.
    QString holder() const { return holder_; }

    // Removes the lock file, if it is still this run's, and releases flock.
    void release();

private:
    enum class Flock { None, Shared, Exclusive };

    SysResult<void> takeFlock(Flock mode);
    SysResult<void> takeLockFile();
    SysResult<void> createLockFile(const QByteArray& text);
    SysResult<void> replaceLockFile(
        const QByteArray& text, const QByteArray& token, const QByteArray& stale);
    SysResult<QByteArray> judgeExisting();
    void clearStaleTakeovers();
    void dropLockFile();

    SystemCalls* calls_ = nullptr;
    int folder_ = -1;
    Flock flock_ = Flock::None;
    bool flockUnsupported_ = false;
    QByteArray text_; // this run's lock file, as written; empty when it holds none
    QByteArray token_; // the run's token in it
    QString holder_;
};

} // namespace km
