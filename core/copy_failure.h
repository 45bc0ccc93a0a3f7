#pragma once

// What can stop a copy run, and the message the user reads about it. A failed run leaves the pair
// it was to replace as it was; where even putting it back failed (the drive went away during the
// last steps), the failure lists what is where, and the message says so file by file.

#include "core/copy_side.h"
#include "core/error_numbers.h"
#include "core/variant_profile.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace km {

enum class CopyFailureKind {
    MissingSource, // a source file is missing or is not a usable file name
    SameFile, // source and destination are the same file
    DestinationIsLink, // a destination file is a symbolic link: what it leads to is not replaced
    SourceChanged, // a source was written to while it was copied
    SourceOpenedForWriting, // another program opened a source for writing while it was copied
    Cancelled, // the user stopped the run
    System, // a system call failed; err says why
    VerifyMismatch, // the copy read back from the drive differs from the source
    NoRoom, // the destination's free space is below the pair's size
    TooLargeForDrive, // a file of 4 GiB or more for a FAT drive
    DriveMissing, // the chosen folder is an empty mount point: the drive is not plugged in
    DriveChanged, // the chosen folder is no longer on the drive it was chosen on
    FolderBusy, // another backup or restore is using one of the two folders
    LockFailed, // one of the two folders could not be locked for the run
    LockNameTaken, // something that is not a plain file stands under the lock file's name
    OpenElsewhere, // another program holds a file of the pair open
    NotAFile, // a folder or a special file stands where a destination file should be
    VolatileDrive, // a backup into a drive held in memory, lost at power-off
    KeepFailed, // the pair to be replaced could not be kept first
    KeepFolderUnusable, // the folder the replaced pair is kept in is not a folder of its own
    RepairFailed, // a folder holds a half-replaced pair that could not be put right
    Abandoned, // asked to stop, the run did not (a drive stopped answering) and was left to end
    BackupDamaged, // a restore read a backup file that is not what the backup's sums say
    BackupMixed, // a restore found the two files of a backup to come from different backups
    BackupUncheckable, // a restore found the backup's sums file, but cannot trust or read it
    SourceIsLink, // a restore's source file is a symbolic link on the chosen drive
    InsideKeptFolder, // a backup into a folder the programs keep replaced pairs in, and prune
    ProgramFault, // a fault inside the program stopped the run; reason holds a short detail
};

// The last kind. A new kind is added after it and named here instead: the table of texts does
// not build until it is, and the test of the texts walks the kinds up to this one.
inline constexpr CopyFailureKind lastFailureKind = CopyFailureKind::ProgramFault;

// What stands where the folder for the replaced pair should be, for KeepFolderUnusable.
enum class KeepFolderProblem {
    Link, // a link to another place
    NotAFolder, // a file (or a pipe, a device) rather than a folder
    OtherDrive, // a folder on another drive, mounted there
};

// What stands under a name of the program's when it is not a plain file.
enum class EntryKind {
    Folder,
    Link,
    Pipe,
    Device,
    Socket,
};

// Where one file of a pair stands after a change to the pair was cut off.
enum class FileState {
    Previous, // the previous file is in place, as before the run
    Absent, // there was none before the run, and there is none now
    New, // the new copy is in place; the previous one (if any) is kept under another name
    MovedAside, // neither is in place: the previous one and the new copy are kept under other names
    Unknown, // the names found fit no step of the change
};

struct FileLeft {
    QString fileName; // "data.mdb" or "Datapay.mdb"
    FileState state = FileState::Previous;
    QString previousName; // the hidden name the previous file is kept under, if any
    QString newName; // the hidden name the new copy is kept under, for MovedAside
};

struct CopyFailure {
    CopyFailureKind kind = CopyFailureKind::System;
    int number = 0; // the error number the run reports
    int err = 0; // the errno of the failing call, for System
    CopySide side = CopySide::Destination; // the side of the copy the failure hit
    QString fileName; // "data.mdb" or "Datapay.mdb"; empty when the failure is not one file's
    QString sourceFolder; // the folders as the user chose them or the program started in
    QString destinationFolder;
    QString chosenFolder; // the folder the user chose, for failures of the chosen drive
    QString reason; // the system's reason in plain words, for System
    qint64 needed = 0; // bytes, for NoRoom
    qint64 available = 0;
    qint64 keptBytes = 0; // for NoRoom: what the pairs kept there hold, which could not help
    // The run gave up the oldest kept pairs to make room for its copies before it stopped.
    bool keptGivenUp = false;
    // Whether the destination held either file of the pair before the run.
    bool destinationHadFiles = true;
    // For SameFile: the two folders are one (rather than a link between two).
    bool sameFolder = true;
    QString program; // for OpenElsewhere: the other program's name
    // For OpenElsewhere: the other program may be writing to the file. True of a file the run
    // copies, which only a writer holds; a file the run replaces counts when it is open at all,
    // a reader's too, so of it that is not known.
    bool holderMayWrite = true;
    // For OpenElsewhere: the other program was found by a lock it holds on the file.
    bool holderLocks = true;
    QString linkTarget; // for DestinationIsLink, SourceIsLink, and LockNameTaken with a link:
                        // where it leads
    QString keptFolder; // for InsideKeptFolder: the programs' folder the chosen one lies in
    // For Abandoned and ProgramFault: it had begun to put the new pair in place.
    bool committing = false;
    KeepFolderProblem keepProblem = KeepFolderProblem::Link; // for KeepFolderUnusable
    // For BackupDamaged: both files of the backup differ from its sums, not only fileName.
    bool bothFiles = false;
    // For BackupMixed: when the backup was made that fileName belongs to, and the folder it is
    // kept in.
    QDateTime otherBackupMade;
    QString otherBackupFolder;
    // For the Backup kinds: where earlier backups are kept beside the one restored from, when
    // there is one; empty otherwise.
    QString earlierBackups;
    // For FolderBusy: the other computer whose run holds the folder, as its lock file names it;
    // empty for a run on this one.
    QString computer;
    // For FolderBusy with a computer: when its lock file was last refreshed, as the drive tells.
    QDateTime lockRefreshed;
    // For FolderBusy: a pair half replaced by an earlier run waits in the folder, and cannot be
    // put right while the other run reads from it.
    bool repairWaits = false;
    // For LockNameTaken: what stands under the lock file's name.
    EntryKind entryKind = EntryKind::Folder;
    // Empty when the destination pair is as it was; otherwise where each file stands, because
    // the pair could not be put back.
    QList<FileLeft> left;
};

// What was found and done about a change to a pair that an earlier run left unfinished.
enum class RepairAction {
    PutBack, // the previous pair is in place again
    Finished, // the new pair was already in place; the change was completed
    NotRepaired,
    NotChecked, // whether the folder holds an unfinished change could not be read
    Held, // another program holds open a file the repair would move: nothing was changed
    SetAside, // the files no longer fit the record: they stay, the run's own were moved aside
    Foreign, // the record is not one of the program's own: nothing it names was touched
    // Another computer's lock file, not refreshed for longer than a run leaves one, was taken over.
    LockTakenOver,
    ProgramFault, // a fault inside the program stopped the repair; reason holds a short detail
};

// The last action, named as lastFailureKind is and for the same reasons.
inline constexpr RepairAction lastRepairAction = RepairAction::ProgramFault;

struct RepairNote {
    QString folder;
    RepairAction action = RepairAction::PutBack;
    int err = 0; // for NotRepaired and NotChecked: the errno
    // For NotRepaired and NotChecked: why; for Foreign: what is wrong with it; for ProgramFault:
    // what was thrown.
    QString reason;
    QList<FileLeft> left; // for NotRepaired: where each file stands
    QString program; // for Held: the other program, empty when it is not known
    QString fileName; // for Held: the file it holds
    QString movedTo; // for SetAside and Foreign: the folder things were moved to, in the folder
    QStringList moved; // for SetAside: the names they have there
    // For SetAside: the record names no copy the files could be told by (an earlier version's,
    // or one not of the program's making), so it proves nothing about what is in the folder.
    bool unproven = false;
    QString computer; // for LockTakenOver: the computer the lock named
    QDateTime lockRefreshed; // for LockTakenOver: when that lock was last refreshed
};

// Whether a run may go on in a folder after this was found there.
bool letsRunGoOn(RepairAction action);

// A failure of a run as a whole rather than of one file, told of its two folders as the pair
// names them (pairSourceFolder, pairDestinationFolder): a run left to end on its own, one a fault
// inside the program stopped. committing: it had begun to put the new pair in place.
CopyFailure wholeRunFailure(CopyFailureKind kind, int number, const QString& pairSourceFolder,
    const QString& pairDestinationFolder, bool committing);

// A desktop service's failure to move a list to what the user chose (chosen: the drive or the
// folder as given): a drive that is not ready (DeviceUnavailable) is DriveMissing, anything else
// a System failure with the errno (ENOENT for a folder or drive that is not there). number is the
// error number the window tells it by.
CopyFailure choiceFailure(ErrorNumber number, const QString& chosen, int err);

// The message for a failure; empty for a cancelled run, which the user asked for.
QString failureMessage(const CopyFailure& failure, const VariantProfile& profile);

// The message about a repaired (or unrepairable) folder.
QString repairMessage(const RepairNote& note);

} // namespace km
