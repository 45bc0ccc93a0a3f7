#pragma once

// The run of one pair copy, from its checks to its commit: the steps of copyPair. Its parts are
// kept by theme: run_steps.cpp holds the list of steps and the commit; run_folders.cpp the two
// folders (opening, locking, repairing, and that the chosen one is still where it was chosen);
// run_checks.cpp what is checked of the files before anything is written; run_stage.cpp the
// copies under their temporary names; run_keep.cpp the pair a run keeps; run_sums.cpp the
// sums file a backup leaves beside its pair and a restore checks the backup against.

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/pair_sums.h"
#include "core/path_text.h"
#include "engine/commit/commit.h"
#include "engine/copy/copy.h"
#include "engine/keep/keep.h"
#include "engine/lock/lock.h"
#include "engine/run/file_copy.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <array>
#include <exception>
#include <optional>
#include <sys/stat.h>

namespace km {

inline QByteArray encoded(const QString& path)
{
    return pathBytes(path);
}

inline bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class PairCopier {
public:
    PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor);

    PairCopier(const PairCopier&) = delete;
    PairCopier& operator=(const PairCopier&) = delete;

    // Never throws for what its steps throw: a fault inside the program ends the run as its
    // failure (see faultOutcome).
    CopyReport run();

    // What a fault inside the program (an exception) that stopped the run means for it.
    Outcome faultOutcome(const std::exception_ptr& fault) const;

private:
    Outcome steps();

    // The pair, and the sums file where the run writes one.
    PairEntries entries() const;

    // The temporary copies this run made, when it ends before its commit.
    void discardCopies();

    // Once kept pairs were given up for its room, a run goes on to its end.
    bool cancelled() const { return !roomMade_ && monitor_ && monitor_->cancelRequested(); }

    // The chosen folder must still be on the drive it was chosen on: a stick pulled out leaves
    // an empty mount point on the system disk, and a copy into it would land there.
    Outcome checkChosenDrive() const;

    CopyFailure busyFailure(const FolderLock& lock, CopySide side) const;

    CopyFailure lockFailure(const FolderLock& lock, int err, CopySide side) const;

    // Another computer's stale lock, taken over while the folder was locked, is told with what
    // was found.
    void noteTakeover(FolderLock& lock, const QString& name);

    // Locks a folder for the run and resolves what an earlier run left unfinished there.
    Outcome claimFolder(
        FolderLock& lock, int folder, FolderUse use, CopySide side, const QString& name);

    // The names of the files a run changes in a folder: the pair's, and the sums file's.
    QList<QByteArray> targets() const
    {
        return { files_[0].sourceName, files_[1].sourceName, QByteArray(sumsFileName) };
    }

    bool writesSums() const { return direction_ == CopyDirection::ToChosenFolder; }

    // A failure of one of the two folders, not of a file in it.
    CopyFailure folderFailure(int err, CopySide side) const;

    // What stops the run after a repair, if anything.
    Outcome refusalFor(const RepairNote& note, CopySide side) const;

    // Before anything is replaced, the destination must still be this run's alone: a run that
    // reached the folder through another mount may have taken its lock for a stale one.
    Outcome checkStillLocked();

    Outcome openSourceFolder();

    Outcome openDestinationFolder();

    static CopyFailure sameFileFailure(const FileInTransit& file);

    // How a source is looked up: through a link for a backup, never for a restore.
    int sourceLookup() const;
    CopyFailure sourceIsLink(const FileInTransit& file) const;

    Outcome checkSource(FileInTransit& file) const;

    // A backup is not put into a folder the programs keep replaced pairs in.
    Outcome checkNotInKeptFolder() const;
    bool isKeptRunFolder(const QByteArray& path) const;
    QString keptFolderAround(const QString& chosen) const;
    // The chosen folder's entries looked at for the runs' folders; a larger folder is the user's.
    static constexpr std::size_t keptLookLimit = 1000;

    // A destination that is a symbolic link is refused: the copy would replace the file it
    // leads to, which may be anywhere (another folder, another drive, a drive held in memory),
    // or the pair's other file.
    Outcome resolveTarget(FileInTransit& file);

    bool isVolatile(int folder) const;

    // No other program may hold a file of either side open: one still writing to a source
    // gives a copy of no single moment, and one holding a destination would go on writing to
    // the file the run replaced.
    Outcome checkNotHeldElsewhere() const;

    // A format that can hold each file, and room for both new copies beside the old ones; where
    // kept pairs must be given up for it, how much (see makeRoom).
    Outcome checkRoom();
    CopyFailure noRoom(const FileInTransit& file, qint64 need, qint64 available, qint64 kept) const;
    // A restore's sources against the backup's sums, read once, before kept pairs are given up.
    Outcome proveSources();
    bool pairAlreadyInPlace() const;
    // A backup: the sums file in the folder it writes into is sound and says what the sources
    // hold (their hashes as proveSources or digestOf read them).
    bool sumsInPlaceAgree() const;
    std::optional<PairSums> sumsInPlace() const;
    // Gives up the kept pairs checkRoom found must go, just before the copies are made.
    Outcome makeRoom();
    std::optional<qint64> freeBytesIn(int folder) const;

    // One name for the run, under which neither file has a temporary or a previous copy yet.
    Outcome nameCopies();

    Outcome stage(FileInTransit& file);

    static CopyFailure sourceChanged(const FileInTransit& file);

    Outcome checkSourceUnchanged(const FileInTransit& file) const;

    // The folder's path must still lead to the folder the copies were written into.
    Outcome checkFolderStillThere() const;

    // fileDone: bytes of the file copied, or in the check after the copy, read back;
    // fileChecked: bytes of the copy read back while it was being copied.
    void report(int index, CopyPhase phase, qint64 fileDone, qint64 fileChecked = 0);

    Outcome carryMetadata(int out, const FileInTransit& file) const;

    // The files this run replaces in its own folder, which a restore keeps.
    QList<FileInTransit*> filesToKeep();

    Outcome keepFailure(const CopyFailure& fault) const;

    // A folder to keep the replaced pair in that can never be used is refused before anything
    // is copied.
    Outcome checkKeptFolder();

    // The folder the replaced pair goes into, made before anything is replaced, so that a
    // failure to make it leaves the pair as it was. A pair with exactly the bytes of the one
    // coming in is not kept again: nothing of it would be lost.
    Outcome keepReplacedPair();

    // A backup: what stands under the sums file's name in the folder it writes into.
    Outcome resolveSumsTarget();

    // A backup: the sums of the pair as it was read, under the run's temporary name, flushed.
    Outcome stageSums();

    // A backup: when the backup it replaces was made, as its sums file records it, when that
    // file says what the pair there is.
    std::optional<QDateTime> replacedBackupMade() const;

    // The time the folder of the pair this run keeps is named by: a backup's, when the backup
    // it replaces was made; a restore's, now.
    QDateTime keptPairTime(const QDateTime& now) const;

    // A restore: the sums file of the folder it restores from, read before anything is copied.
    // A folder without one restores as it always did; one that cannot be trusted is refused.
    Outcome readSums();

    // A restore: what was read of the backup must be what the backup's sums say, before
    // anything in the working folder is replaced.
    Outcome checkAgainstSums() const;

    // Where the backup folder keeps earlier backups, when it holds one; empty otherwise.
    QByteArray earlierBackupsName() const;
    QString earlierBackupsFolder() const;

    // When one of the earlier backups kept beside the folder restored from holds the file as it
    // was read: when that backup was made, and the folder it is kept in.
    struct EarlierBackup {
        QDateTime made;
        QString folder;
    };
    std::optional<EarlierBackup> earlierBackupHolding(const FileInTransit& file) const;

    Outcome commit();

    const TransferPair& pair_;
    const CopyOptions& options_;
    CopyMonitor* monitor_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2> files_;
    std::array<bool, 2> staged_ {};
    CopyDirection direction_;
    PairEntry sums_; // a backup's sums file, its names and its new copy
    bool sumsStaged_ = false;
    std::optional<PairSums> expected_; // a restore's: the backup's sums, when it has any
    FileHandle source_;
    struct stat sourceInfo_ { };
    FileHandle destination_;
    struct stat destinationInfo_ { };
    // After the folders, so that each lock goes before its folder is closed.
    FolderLock sourceLock_;
    FolderLock destinationLock_;
    bool lockLost_ = false; // another run took the destination's lock file
    CopyBuffer buffer_;
    CopyBuffer checkBuffer_; // what is read back of the copy
    QList<RepairNote> repairs_;
    std::optional<KeptPairs> kept_; // where the pair this run replaces is kept, if anywhere
    bool committing_ = false;
    bool committed_ = false; // the new pair is in place
    bool alreadyInPlace_ = false; // the folder holds this very pair already: nothing to replace
    bool sourcesProven_ = false; // a restore's sources were read against the sums
    qint64 roomToMake_ = 0; // what kept pairs must give up before the copies are made
    qint64 roomNeeded_ = 0; // the free space the copies need then
    bool roomMade_ = false; // kept pairs were given up: the run is no longer stopped on request
    QByteArray runId_; // names this run's temporary and previous files
    bool noted_ = false; // the run's ID is noted in the destination folder
    qint64 pairTotal_ = 0;
    qint64 workTotal_ = 0;
    qint64 copiedBefore_ = 0;
    qint64 checkedBefore_ = 0;
};

} // namespace km
