#pragma once

// The run's two folders: each opened once and held by its handle for the whole run, locked (the
// destination for writing, the source for reading, after a lock for writing that lets an earlier
// run's unfinished change there be put right first), and checked to be still where the user
// chose it. It owns the handles, the locks and the notes of what it repaired; every other part
// reaches the folders through the handles it gives, never by their paths.

#include "engine/commit/commit.h"
#include "engine/lock/lock.h"
#include "engine/run/run_pair.h"

#include <QList>

#include <sys/stat.h>

namespace km {

class RunFolders {
public:
    RunFolders(RunPair& pair, const CopyOptions& options);

    RunFolders(const RunFolders&) = delete;
    RunFolders& operator=(const RunFolders&) = delete;

    // The chosen folder must still be on the drive it was chosen on: a stick pulled out leaves
    // an empty mount point on the system disk, and a copy into it would land there.
    Outcome checkChosenDrive() const;

    Outcome openSourceFolder();

    Outcome openDestinationFolder();

    // The folder's path must still lead to the folder the copies were written into.
    Outcome checkFolderStillThere() const;

    // Before anything is replaced, the destination must still be this run's alone: a run that
    // reached the folder through another mount may have taken its lock for a stale one.
    Outcome checkStillLocked();

    // The locks go, the destination's first; the folders stay open until the run is gone.
    void releaseDestination() { destinationLock_.release(); }
    void releaseSource() { sourceLock_.release(); }

    int source() const { return source_.get(); }
    int destination() const { return destination_.get(); }
    const struct stat& destinationInfo() const { return destinationInfo_; }
    // Another run took the destination's lock file.
    bool lockLost() const { return lockLost_; }
    // The unfinished changes of earlier runs found in the two folders and resolved.
    const QList<RepairNote>& repairs() const { return repairs_; }

private:
    CopyFailure busyFailure(const FolderLock& lock, CopySide side) const;

    CopyFailure lockFailure(const FolderLock& lock, int err, CopySide side) const;

    // Another computer's stale lock, taken over while the folder was locked, is told with what
    // was found.
    void noteTakeover(FolderLock& lock, const QString& name);

    // Locks a folder for the run and resolves what an earlier run left unfinished there.
    Outcome claimFolder(
        FolderLock& lock, int folder, FolderUse use, CopySide side, const QString& name);

    // A failure of one of the two folders, not of a file in it.
    CopyFailure folderFailure(int err, CopySide side) const;

    // What stops the run after a repair, if anything.
    Outcome refusalFor(const RepairNote& note, CopySide side) const;

    bool isVolatile(int folder) const;

    RunPair& pair_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    FileHandle source_;
    struct stat sourceInfo_ { };
    FileHandle destination_;
    struct stat destinationInfo_ { };
    // After the folders, so that each lock goes before its folder is closed.
    FolderLock sourceLock_;
    FolderLock destinationLock_;
    bool lockLost_ = false; // another run took the destination's lock file
    QList<RepairNote> repairs_;
};

} // namespace km
