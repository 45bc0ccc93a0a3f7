// The exact text a user reads for every kind of failure, in the backup's program and in the
// restore's, and for everything a repair can find. The rows are made by walking each enum up to
// its last value, so a kind added without a text here fails this test.
#include "core/copy_failure.h"
#include "core/errno_meaning.h"

#include <QLocale>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

using namespace km;

namespace {

// Both folders are only text here: this file creates, opens and reads nothing at these paths. The
// rows of kindTexts spell the same two paths out in full, so changing either constant means
// changing the rows as well.
const QString working = QStringLiteral("/home/anna/accounts");
// The folder the user chose, in both programs. It is the destination of a backup and the source of
// a restore, which is why one kind of failure can name a different folder in each program. The
// repair notes do not use it: noteOf sets the shorter "/media/stick".
const QString stick = QStringLiteral("/media/stick/Backups");

// One failure of each kind, with the facts a run would give it: the two folders as the
// variant uses them, a file, and what that kind is told with.
CopyFailure failureOfKind(CopyFailureKind kind, bool backup)
{
    // Each call starts from a fresh value, so no row can pass facts on to the next. Fields this
    // function does not set, keptGivenUp among them, stay as CopyFailure sets them up;
    // keptGivenUpIsTold switches that one on for itself.
    CopyFailure f;
    f.kind = kind;
    f.fileName = QStringLiteral("data.mdb");
    // A backup copies from the working folder to the stick and a restore copies the other way. A
    // text about the destination therefore names "/media/stick/Backups" in the backup's row and
    // "/home/anna/accounts" in the restore's.
    f.sourceFolder = backup ? working : stick;
    f.destinationFolder = backup ? stick : working;
    // Not swapped with the variant: the chosen folder is the stick both times. SameFile,
    // DriveMissing and DriveChanged speak of the chosen folder, so one text can serve both
    // programs there.
    f.chosenFolder = stick;
    // Sets the three facts of a failed system call together. The reason is worked out from the
    // same errno value, so number and words cannot disagree. Because the words come from
    // plainReason, rewording that function changes the expected texts of the kinds that go through
    // here, for example "the drive is full" for ENOSPC. The capture is by reference, so the lambda
    // fills in the f that is returned.
    auto failedWith = [&f](int err, CopySide side) {
        f.err = err;
        f.side = side;
        f.reason = plainReason(err);
    };
    // Adds only what sets one kind apart. Kinds without a case, such as NoRoom or SameFile, are
    // told from the folders, the file name and the facts set after the switch. The default label
    // keeps a compiler from warning about an enum value that has no case, so a new kind that needs
    // facts of its own has to be given them here by hand.
    switch (kind) {
    case CopyFailureKind::MissingSource:
        failedWith(ENOENT, CopySide::Source);
        break;
    case CopyFailureKind::System:
        failedWith(ENOSPC, CopySide::Destination);
        break;
    case CopyFailureKind::LockFailed:
        failedWith(EACCES, CopySide::Destination);
        break;
    // Both kinds share one fault, EIO at the destination, so their expected texts carry the same
    // words about a read or write error and differ in the sentence around them. Giving one of them
    // another errno means separating the two labels and rewriting that row.
    case CopyFailureKind::KeepFailed:
    case CopyFailureKind::RepairFailed:
        failedWith(EIO, CopySide::Destination);
        break;
    // These are told from the side alone, with no errno and no reason. The source is the working
    // folder for a backup and the stick for a restore, so the two rows of each kind name opposite
    // folders.
    case CopyFailureKind::SourceChanged:
    case CopyFailureKind::SourceOpenedForWriting:
    case CopyFailureKind::BackupDamaged:
    case CopyFailureKind::BackupMixed:
    case CopyFailureKind::SourceIsLink:
        f.side = CopySide::Source;
        break;
    case CopyFailureKind::BackupUncheckable:
        f.side = CopySide::Source;
        // Written by hand instead of coming from plainReason, and it begins with its verb because
        // the message sets it straight after "which says what the two data files should hold,". A
        // reason that starts with a noun would not read as a sentence there.
        f.reason = QStringLiteral("is a link or not a plain file");
        break;
    case CopyFailureKind::LockNameTaken:
        // No data file is involved in this kind. The name the expected text shows,
        // ".data.mdb.lock", has to come from somewhere other than this field, and clearing it
        // makes a message that relies on it differ from the row. The entry kind supplies the words
        // "is a folder".
        f.fileName.clear();
        f.entryKind = EntryKind::Folder;
        break;
    case CopyFailureKind::InsideKeptFolder:
        // Replaces the chosen folder set above with one two levels further down, inside the folder
        // of kept pairs. The text names both paths, and the backup's text also offers
        // "/media/stick/Backups", the folder that holds the kept ones, as an example of a better
        // choice. The restore's text gives no example.
        f.chosenFolder = stick + QStringLiteral("/Earlier backups/2026-11-02 17.05");
        f.keptFolder = stick + QStringLiteral("/Earlier backups");
        break;
    case CopyFailureKind::ProgramFault:
        // The bare name of an exception, not a sentence for the user. It has to come out unchanged
        // after "Technical detail:" at the very end of the message.
        f.reason = QStringLiteral("std::bad_alloc");
        break;
    default:
        break;
    }
    // From here on the facts are set for every kind, needed or not. A message that mentions a
    // link, a program or a size where it should not will then show a real value and fail the exact
    // comparison, where an unset field might have gone unnoticed.
    f.linkTarget = QStringLiteral("/home/anna/old/data.mdb");
    f.program = QStringLiteral("wine");
    // Sizes are in bytes: 3 << 20 is 3,145,728, shown as "3.00 MiB", and 1 << 20 is shown as "1.00
    // MiB". The NoRoom text also asks the user to free the difference, 2.00 MiB, so changing
    // either number changes two figures in each of its rows.
    f.needed = 3 << 20;
    f.available = 1 << 20;
    // A fixed moment in UTC, so the clock time a user reads depends on the time zone of the
    // machine running the test. That is why the BackupMixed rows hold %1 in its place, filled in
    // by shownTime.
    f.otherBackupMade = QDateTime(QDate(2026, 11, 2), QTime(17, 5), Qt::UTC);
    // The digits in this folder name are plain text and do not move with the time zone. In a zone
    // one hour ahead of UTC the message shows the time as 18:05 in the local format, while the
    // folder is still called "2026-11-02 17.05".
    f.otherBackupFolder = stick + QStringLiteral("/Earlier backups/2026-11-02 17.05");
    // Selects the wording of KeepFolderUnusable, whose rows say "is a link to another place" and
    // "Rename or remove that link". Only this one problem is covered here; the enum walk goes over
    // the failure kinds and does not vary this field.
    f.keepProblem = KeepFolderProblem::Link;
    return f;
}

// Builds the note for one action. Everything but the action and the reason is the same for all of
// them, so a message that picks up a fact belonging to another action shows up as a difference
// from its row in actionTexts.
RepairNote noteOf(RepairAction action)
{
    RepairNote note;
    note.folder = QStringLiteral("/media/stick");
    note.action = action;
    note.err = EIO;
    // Three sorts of reason. Foreign needs a clause that can follow "but", ProgramFault takes a
    // bare exception name for the technical detail, and the other actions get the plain words for
    // EIO, the same number that is stored in err.
    note.reason = action == RepairAction::Foreign
        ? QStringLiteral("it names files in another folder")
        : action == RepairAction::ProgramFault ? QStringLiteral("std::bad_alloc")
                                               : plainReason(EIO);
    // One file in each state, so that the NotRepaired text has to tell both. The first is the new
    // copy with its predecessor kept under another name, which gives "the previous one is kept as
    // .data.mdb.previous-1"; the second is still the previous file and has no such name to report,
    // which gives "as before".
    note.left = { FileLeft { QStringLiteral("data.mdb"), FileState::New,
                      QStringLiteral(".data.mdb.previous-1"), QString() },
        FileLeft { QStringLiteral("Datapay.mdb"), FileState::Previous, QString(), QString() } };
    // The program and the file name are what Held tells: "data.mdb" is open in "wine". They stand
    // in the other notes too, whose texts must not mention the program.
    note.program = QStringLiteral("wine");
    note.fileName = QStringLiteral("data.mdb");
    // Relative to note.folder. The SetAside and Foreign texts show the two joined,
    // "/media/stick/Left by an unfinished backup or restore/x", so the joining is part of what is
    // compared.
    note.movedTo = QStringLiteral("Left by an unfinished backup or restore/x");
    // The entry already carries its explanation in brackets, and the SetAside text shows the whole
    // entry inside one pair of quotation marks. Taking the brackets out here would change the
    // expected text.
    note.moved = QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
    note.computer = QStringLiteral("office-pc");
    // No time zone is given, so Qt takes this as local time and the conversion in shownTime leaves
    // it at 15:02 on any machine. The backup's time in failureOfKind is in UTC and does shift.
    note.lockRefreshed = QDateTime(QDate(2026, 12, 18), QTime(15, 2));
    return note;
}

// One row for each kind of failure. Rows are looked up by kind, so their order is free, but the
// first match wins: a second row for the same kind would never be compared with anything.
struct KindTexts {
    CopyFailureKind kind;
    // Used only to label the test's rows in its output. A wrong name here misleads whoever reads a
    // failed run but makes no test fail.
    const char* name;
    const char* backup;
    const char* restore; // sameText where the restore's program says what the backup's does
};
// A null pointer instead of an empty string, because the empty string already has a meaning: a run
// that says nothing. The table's lookup compares pointers, not characters, so a restore text must
// be this constant or a literal of its own.
constexpr const char* sameText = nullptr;

// Holds a single text where KindTexts has two, since repairMessage takes the note alone and is
// given no profile: both programs say the same about a repair.
struct ActionText {
    RepairAction action;
    const char* name;
    const char* text;
};

// What the user reads, word for word; %1 stands for a time as the system's locale shows it.
const std::initializer_list<KindTexts> kindTexts {
    { CopyFailureKind::MissingSource, "MissingSource",
        "The Data files could not be found.  You may have major data loss.  Check the "
        "location of the files",
        "The data files could not be found.  Check the location of your data files" },
    { CopyFailureKind::SameFile, "SameFile",
        "The folder you chose, \u201C/media/stick/Backups\u201D, holds the very files "
        "the copy would replace: it is the working folder itself. Nothing was "
        "copied.\n\nChoose another folder, then press Commence again.",
        sameText },
    { CopyFailureKind::DestinationIsLink, "DestinationIsLink",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D is a link to "
        "\u201C/home/anna/old/data.mdb\u201D. A copy put there would replace the file "
        "the link leads to, in another place, so nothing was copied.\n\nPut the file "
        "itself in place of the link (or remove the link), then press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is a link to "
        "\u201C/home/anna/old/data.mdb\u201D. A copy put there would replace the file "
        "the link leads to, in another place, so nothing was copied.\n\nPut the file "
        "itself in place of the link (or remove the link), then press Commence again." },
    { CopyFailureKind::SourceChanged, "SourceChanged",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D changed while it was "
        "being copied, so the copy was not kept. The previous backup in that folder is "
        "unchanged.\n\nThe accounting program may be writing to its data files: close "
        "it, then press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D changed while it was "
        "being copied, so the copy was not kept. The data files in that folder are "
        "unchanged.\n\nSomething was writing to the backup files: wait until it has "
        "finished, then press Commence again." },
    { CopyFailureKind::SourceOpenedForWriting, "SourceOpenedForWriting",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D was opened for writing by "
        "another program while it was being copied, so the copy was not kept. The previous "
        "backup in that folder is unchanged.\n\nThe accounting program may be writing to its "
        "data files: close it, then press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D was opened for writing by "
        "another program while it was being copied, so the copy was not kept. The data files "
        "in that folder are unchanged.\n\nSomething was writing to the backup files: wait "
        "until it has finished, then press Commence again." },
    { CopyFailureKind::Cancelled, "Cancelled", "", sameText },
    { CopyFailureKind::System, "System",
        "Could not write \u201Cdata.mdb\u201D into \u201C/media/stick/Backups\u201D: the "
        "drive is full.\n\nThe previous backup in that folder is unchanged. Free some "
        "space on the drive or choose another drive, then press Commence again.",
        "Could not write \u201Cdata.mdb\u201D into \u201C/home/anna/accounts\u201D: the "
        "drive is full.\n\nThe data files in that folder are unchanged. Free some space "
        "on the drive that holds the working folder, then press Commence again." },
    { CopyFailureKind::VerifyMismatch, "VerifyMismatch",
        "The copy of \u201Cdata.mdb\u201D read back from "
        "\u201C/media/stick/Backups\u201D does not match the original, so it was not "
        "kept; the drive may be failing. The previous backup in that folder is "
        "unchanged.\n\nTry another drive, then press Commence again.",
        "The copy of \u201Cdata.mdb\u201D read back from \u201C/home/anna/accounts\u201D "
        "does not match the original, so it was not kept; the drive may be failing. The "
        "data files in that folder are unchanged.\n\nTry another drive, then press "
        "Commence again." },
    { CopyFailureKind::NoRoom, "NoRoom",
        "There is not enough free space in \u201C/media/stick/Backups\u201D. The data "
        "files there stay as they are until the new pair is complete, so the new pair "
        "needs 3.00 MiB beside them, and 1.00 MiB is free. Nothing was copied.\n\nFree "
        "at least 2.00 MiB on that drive or use a larger one, then press Commence again.",
        "There is not enough free space in \u201C/home/anna/accounts\u201D. The data "
        "files there stay as they are until the new pair is complete, so the new pair "
        "needs 3.00 MiB beside them, and 1.00 MiB is free. Nothing was copied.\n\nFree "
        "at least 2.00 MiB on that drive or use a larger one, then press Commence again." },
    { CopyFailureKind::TooLargeForDrive, "TooLargeForDrive",
        "\u201Cdata.mdb\u201D is 4 GB or larger, and the drive holding "
        "\u201C/media/stick/Backups\u201D is formatted as FAT, which cannot hold a file "
        "that large. Nothing was copied.\n\nChoose a drive formatted as exFAT or NTFS, "
        "then press Commence again.",
        "\u201Cdata.mdb\u201D is 4 GB or larger, and the drive holding "
        "\u201C/home/anna/accounts\u201D is formatted as FAT, which cannot hold a file "
        "that large. Nothing was copied.\n\nChoose a drive formatted as exFAT or NTFS, "
        "then press Commence again." },
    { CopyFailureKind::DriveMissing, "DriveMissing",
        "No drive is plugged in at \u201C/media/stick/Backups\u201D; it may have been "
        "removed. Nothing was copied.\n\nPlug the drive in, choose its folder again, "
        "then press Commence again.",
        sameText },
    { CopyFailureKind::DriveChanged, "DriveChanged",
        "The folder \u201C/media/stick/Backups\u201D is no longer on the drive it was "
        "chosen on; the drive may have been removed or swapped. Nothing was "
        "changed.\n\nPlug the drive in, choose its folder again, then press Commence "
        "again.",
        sameText },
    { CopyFailureKind::FolderBusy, "FolderBusy",
        "Another backup or restore is using \u201C/media/stick/Backups\u201D right now. "
        "Nothing was copied.\n\nWait until it has finished, then press Commence again.",
        "Another backup or restore is using \u201C/home/anna/accounts\u201D right now. "
        "Nothing was copied.\n\nWait until it has finished, then press Commence again." },
    { CopyFailureKind::LockFailed, "LockFailed",
        "\u201C/media/stick/Backups\u201D could not be locked for this backup or "
        "restore, so another one could change the files there at the same time: you do "
        "not have permission to use this file or folder. Nothing was copied.\n\nChoose a "
        "folder you are allowed to write to, then press Commence again.",
        "\u201C/home/anna/accounts\u201D could not be locked for this backup or restore, "
        "so another one could change the files there at the same time: you do not have "
        "permission to use this file or folder. Nothing was copied.\n\nAsk whoever looks "
        "after this computer to let you change the files in the working folder, then "
        "press Commence again." },
    { CopyFailureKind::LockNameTaken, "LockNameTaken",
        "In \u201C/media/stick/Backups\u201D, \u201C.data.mdb.lock\u201D is a folder, "
        "not the lock file this program makes there, so the folder cannot be locked for "
        "this backup or restore. This program only ever makes a small plain file under "
        "that name, so something else put it there; it was left as it is. Nothing was "
        "copied.\n\nRename or remove it (it is hidden: its name begins with a dot), or "
        "choose another folder, then press Commence again.",
        "In \u201C/home/anna/accounts\u201D, \u201C.data.mdb.lock\u201D is a folder, not "
        "the lock file this program makes there, so the folder cannot be locked for this "
        "backup or restore. This program only ever makes a small plain file under that "
        "name, so something else put it there; it was left as it is. Nothing was "
        "copied.\n\nRename or remove it (it is hidden: its name begins with a dot), then "
        "press Commence again." },
    { CopyFailureKind::OpenElsewhere, "OpenElsewhere",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D is open in another "
        "program, \u201Cwine\u201D, which may still be writing to it. Nothing was "
        "copied.\n\nClose \u201Cwine\u201D, then press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is open in another "
        "program, \u201Cwine\u201D, which may still be writing to it. Nothing was "
        "copied.\n\nClose \u201Cwine\u201D, then press Commence again." },
    { CopyFailureKind::NotAFile, "NotAFile",
        "In \u201C/media/stick/Backups\u201D, \u201Cdata.mdb\u201D is not a data file "
        "but a folder or a special file (such as a pipe), so it cannot be replaced. "
        "Nothing was copied.\n\nChoose another folder, then press Commence again.",
        "In \u201C/home/anna/accounts\u201D, \u201Cdata.mdb\u201D is not a data file but "
        "a folder or a special file (such as a pipe), so it cannot be replaced. Nothing "
        "was copied.\n\nMove it out of the working folder, then press Commence again." },
    { CopyFailureKind::VolatileDrive, "VolatileDrive",
        "\u201C/media/stick/Backups\u201D is on a drive held in the computer's memory, "
        "whose files are lost when the computer is turned off, so a backup there would "
        "not last. Nothing was copied.\n\nChoose a folder on a disk, a USB stick or a "
        "network drive, then press Commence again.",
        "\u201C/home/anna/accounts\u201D is on a drive held in the computer's memory, "
        "whose files are lost when the computer is turned off, so a backup there would "
        "not last. Nothing was copied.\n\nChoose a folder on a disk, a USB stick or a "
        "network drive, then press Commence again." },
    { CopyFailureKind::KeepFailed, "KeepFailed",
        "Before the data files in \u201C/media/stick/Backups\u201D are replaced they are "
        "kept in \u201CEarlier backups\u201D, but that could not be done: the drive "
        "reported a read or write error; it may be damaged or may have been removed. "
        "Nothing was replaced. The previous backup in that folder is unchanged.\n\nIf "
        "the drive was removed, plug it in again, choose the folder again and press "
        "Commence again.",
        "Before the data files in \u201C/home/anna/accounts\u201D are replaced they are "
        "kept in \u201CReplaced by restore\u201D, but that could not be done: the drive "
        "reported a read or write error; it may be damaged or may have been removed. "
        "Nothing was replaced. The data files in that folder are unchanged.\n\nCheck the "
        "drive that holds the working folder, then press Commence again." },
    { CopyFailureKind::KeepFolderUnusable, "KeepFolderUnusable",
        "\u201CEarlier backups\u201D in \u201C/media/stick/Backups\u201D is a link to "
        "another place, and the backup a new backup replaces is kept only inside the "
        "chosen folder itself. Nothing was backed up; the previous backup in that folder "
        "is unchanged.\n\nRename or remove that link, then press Commence again.",
        "\u201CReplaced by restore\u201D in \u201C/home/anna/accounts\u201D is a link to "
        "another place, and the data files a restore replaces are kept only inside the "
        "working folder itself. Nothing was restored; the data files in that folder are "
        "unchanged.\n\nRename or remove that link, then press Commence again." },
    { CopyFailureKind::RepairFailed, "RepairFailed",
        "\u201C/media/stick/Backups\u201D holds a pair of data files that an earlier "
        "backup or restore left half replaced, and it could not be put right: the drive "
        "reported a read or write error; it may be damaged or may have been removed. "
        "Nothing was copied.\n\nIf the drive was removed, plug it in again, choose the "
        "folder again and press Commence again.",
        "\u201C/home/anna/accounts\u201D holds a pair of data files that an earlier "
        "backup or restore left half replaced, and it could not be put right: the drive "
        "reported a read or write error; it may be damaged or may have been removed. "
        "Nothing was copied.\n\nCheck the drive that holds the working folder, then "
        "press Commence again." },
    { CopyFailureKind::Abandoned, "Abandoned",
        "A drive did not answer, so the run could not stop cleanly and was left to end "
        "on its own. Nothing was replaced: what was in \u201C/media/stick/Backups\u201D "
        "before the run is still there. A temporary copy may stay on the drive until the "
        "next run removes it.\n\nCheck the drives (plug the stick in again if it was "
        "removed), then press Commence again.",
        "A drive did not answer, so the run could not stop cleanly and was left to end "
        "on its own. Nothing was replaced: what was in \u201C/home/anna/accounts\u201D "
        "before the run is still there. A temporary copy may stay on the drive until the "
        "next run removes it.\n\nCheck the drives (plug the stick in again if it was "
        "removed), then press Commence again." },
    { CopyFailureKind::BackupDamaged, "BackupDamaged",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D differs from what it "
        "held when that backup was made: the drive may be failing, or the file was "
        "changed since. Nothing was restored; the data files in "
        "\u201C/media/stick/Backups\u201D are unchanged.\n\nRestore another backup if "
        "you have one. If you know this backup is sound, you can restore it anyway: "
        "remove the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/home/anna/accounts\u201D by hand, then press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D differs from what it "
        "held when that backup was made: the drive may be failing, or the file was "
        "changed since. Nothing was restored; the data files in "
        "\u201C/home/anna/accounts\u201D are unchanged.\n\nRestore another backup if you "
        "have one. If you know this backup is sound, you can restore it anyway: remove "
        "the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/media/stick/Backups\u201D by hand, then press Commence again." },
    { CopyFailureKind::BackupMixed, "BackupMixed",
        "The two data files in \u201C/home/anna/accounts\u201D come from different "
        "backups: \u201Cdata.mdb\u201D is the one of the backup made %1, kept in "
        "\u201C/media/stick/Backups/Earlier backups/2026-11-02 17.05\u201D, not of the "
        "backup it sits with. Nothing was restored; the data files in "
        "\u201C/media/stick/Backups\u201D are unchanged.\n\nRestore another backup if "
        "you have one. If you know this backup is sound, you can restore it anyway: "
        "remove the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/home/anna/accounts\u201D by hand, then press Commence again.",
        "The two data files in \u201C/media/stick/Backups\u201D come from different "
        "backups: \u201Cdata.mdb\u201D is the one of the backup made %1, kept in "
        "\u201C/media/stick/Backups/Earlier backups/2026-11-02 17.05\u201D, not of the "
        "backup it sits with. Nothing was restored; the data files in "
        "\u201C/home/anna/accounts\u201D are unchanged.\n\nRestore another backup if you "
        "have one. If you know this backup is sound, you can restore it anyway: remove "
        "the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/media/stick/Backups\u201D by hand, then press Commence again." },
    { CopyFailureKind::BackupUncheckable, "BackupUncheckable",
        "The backup in \u201C/home/anna/accounts\u201D cannot be checked: its hidden "
        "file \u201C.data.mdb.sums\u201D, which says what the two data files should "
        "hold, is a link or not a plain file. Nothing was restored; the data files in "
        "\u201C/media/stick/Backups\u201D are unchanged.\n\nRestore another backup if "
        "you have one. If you know this backup is sound, you can restore it anyway: "
        "remove the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/home/anna/accounts\u201D by hand, then press Commence again.",
        "The backup in \u201C/media/stick/Backups\u201D cannot be checked: its hidden "
        "file \u201C.data.mdb.sums\u201D, which says what the two data files should "
        "hold, is a link or not a plain file. Nothing was restored; the data files in "
        "\u201C/home/anna/accounts\u201D are unchanged.\n\nRestore another backup if you "
        "have one. If you know this backup is sound, you can restore it anyway: remove "
        "the hidden file \u201C.data.mdb.sums\u201D from "
        "\u201C/media/stick/Backups\u201D by hand, then press Commence again." },
    { CopyFailureKind::SourceIsLink, "SourceIsLink",
        "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is a link to "
        "\u201C/home/anna/old/data.mdb\u201D, not a file of the backup itself. A link on "
        "a drive can lead to any file of this computer, so nothing is restored through "
        "one. Nothing was restored; the data files in \u201C/media/stick/Backups\u201D "
        "are unchanged.\n\nChoose the folder that holds the backup's own files, then "
        "press Commence again.",
        "\u201Cdata.mdb\u201D in \u201C/media/stick/Backups\u201D is a link to "
        "\u201C/home/anna/old/data.mdb\u201D, not a file of the backup itself. A link on "
        "a drive can lead to any file of this computer, so nothing is restored through "
        "one. Nothing was restored; the data files in \u201C/home/anna/accounts\u201D "
        "are unchanged.\n\nChoose the folder that holds the backup's own files, then "
        "press Commence again." },
    { CopyFailureKind::InsideKeptFolder, "InsideKeptFolder",
        "The folder you chose, \u201C/media/stick/Backups/Earlier backups/2026-11-02 "
        "17.05\u201D, is in \u201C/media/stick/Backups/Earlier backups\u201D, where "
        "these programs keep older pairs of data files and remove the oldest by "
        "themselves, so a backup there would not last. Nothing was copied.\n\nChoose "
        "another folder (for example \u201C/media/stick/Backups\u201D), then press "
        "Commence again.",
        "The folder you chose, \u201C/media/stick/Backups/Earlier backups/2026-11-02 "
        "17.05\u201D, is in \u201C/media/stick/Backups/Earlier backups\u201D, where "
        "these programs keep older pairs of data files and remove the oldest by "
        "themselves, so a backup there would not last. Nothing was copied.\n\nChoose "
        "another folder, then press Commence again." },
    { CopyFailureKind::ProgramFault, "ProgramFault",
        "The backup stopped because of a fault inside this program, before it began to "
        "put the new pair in place in \u201C/media/stick/Backups\u201D. The previous "
        "backup in that folder is unchanged.\n\nPress Commence to try "
        "again.\n\nTechnical detail: std::bad_alloc",
        "The restore stopped because of a fault inside this program, before it began to "
        "put the new pair in place in \u201C/home/anna/accounts\u201D. The data files in "
        "that folder are unchanged.\n\nPress Commence to try again.\n\nTechnical detail: "
        "std::bad_alloc" },
};

// Expected texts for the notes that noteOf builds, so the paths, file names and program in them
// are the ones set there. Only LockTakenOver shows a time and holds %1. As with kindTexts, the
// rows are found by their action and not by their position.
const std::initializer_list<ActionText> actionTexts {
    { RepairAction::PutBack, "PutBack",
        "An earlier backup or restore into \u201C/media/stick\u201D was cut off before "
        "it had finished. The previous pair of data files there is in place again, as it "
        "was before that run." },
    { RepairAction::Finished, "Finished",
        "An earlier backup or restore into \u201C/media/stick\u201D was cut off in its "
        "last steps, when the new pair of data files was already in place. Those last "
        "steps are now done; the new pair is kept." },
    { RepairAction::NotRepaired, "NotRepaired",
        "An earlier backup or restore into \u201C/media/stick\u201D was cut off before "
        "it had finished, and the pair of data files there could not be put right: the "
        "drive reported a read or write error; it may be damaged or may have been "
        "removed. \u201Cdata.mdb\u201D is the new copy; the previous one is kept as "
        "\u201C.data.mdb.previous-1\u201D. \u201CDatapay.mdb\u201D is the previous one, "
        "as before.\n\nDo not use these files until the drive works again; then start "
        "this program again." },
    { RepairAction::NotChecked, "NotChecked",
        "Could not check whether an earlier backup or restore into "
        "\u201C/media/stick\u201D was cut off: the drive reported a read or write error; "
        "it may be damaged or may have been removed. Nothing was changed there.\n\nCheck "
        "the drive, then start this program again." },
    { RepairAction::Held, "Held",
        "An earlier backup or restore into \u201C/media/stick\u201D was cut off before "
        "it had finished. \u201Cdata.mdb\u201D there is open in another program, "
        "\u201Cwine\u201D, so nothing was changed: moving it now could lose what that "
        "program writes to it.\n\nClose \u201Cwine\u201D, then start this program again." },
    { RepairAction::SetAside, "SetAside",
        "An earlier backup or restore into \u201C/media/stick\u201D was cut off before "
        "it had finished, and the data files there were changed or put back since, so "
        "they were left as they are. What that run had left, \u201CDatapay.mdb (new "
        "copy, not used)\u201D, and its record were moved to \u201C/media/stick/Left by "
        "an unfinished backup or restore/x\u201D." },
    { RepairAction::Foreign, "Foreign",
        "\u201C/media/stick\u201D held a file named \u201C.data.mdb.commit\u201D that "
        "claims to be the record of an unfinished backup or restore, but it names files "
        "in another folder. Nothing was done to any file it names; the file was moved to "
        "\u201C/media/stick/Left by an unfinished backup or restore/x\u201D." },
    { RepairAction::LockTakenOver, "LockTakenOver",
        "\u201C/media/stick\u201D held the lock file \u201C.data.mdb.lock\u201D of a "
        "backup or restore from computer \u201Coffice-pc\u201D, last refreshed %1. A "
        "backup or restore refreshes its lock every 5 minutes while it runs, so one left "
        "for more than 30 minutes has nothing running behind it: that computer was "
        "turned off, or lost its connection, in the middle of a run. This backup or "
        "restore took the lock over." },
    { RepairAction::ProgramFault, "ProgramFault",
        "The check of \u201C/media/stick\u201D for a backup or restore that was cut off "
        "stopped because of a fault inside this program. If an earlier run left the pair "
        "of data files there half replaced, its record is still there, and the pair is "
        "put right the next time this program starts or a backup or restore uses that "
        "folder.\n\nStart this program again before the accounting program uses the data "
        "files.\n\nTechnical detail: std::bad_alloc" },
};
// Formats a time for the %1 in an expected text. Going through the system's locale and time zone
// lets the tests run on any machine, at the price that no fixed spelling of a time is checked: the
// messages have to use local time and the short format too, or the comparison fails.
QString shownTime(const QDateTime& time)
{
    return QLocale::system().toString(time.toLocalTime(), QLocale::ShortFormat);
}

} // namespace

// Qt Test runs each function whose name ends in _data first, to fill a table, and then calls the
// function of the same name without that ending once for every row. The three pairs share no
// state: each call builds its own failure or note, so a row can be run alone or in another order.
// What they have in common are the builders and the tables above.
class FailureTextsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Makes two rows for each kind, one for each program, including the kinds whose text speaks of
    // a restore in both. A kind without a text still gets its rows, with a null string as the
    // expectation, and it is everyKind that turns this into a failure.
    void everyKind_data()
    {
        // The kind travels as a plain int and is cast back in everyKind. The name and type of each
        // column must match the QFETCH that reads it, or the test stops when it fetches the value.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("expected");
        // Counts on the enum starting at 0, having no gaps, and lastFailureKind naming its highest
        // value. A kind added beyond that constant is not visited, so the constant has to move
        // along with the enum.
        for (int k = 0; k <= int(lastFailureKind); ++k) {
            const auto row = std::find_if(kindTexts.begin(), kindTexts.end(),
                [k](const KindTexts& texts) { return int(texts.kind) == k; });
            // Tested before anything is read through row: when no entry matches, row is the end of
            // the list and must not be dereferenced. Both the choice of the text and the label
            // below depend on this flag.
            const bool found = row != kindTexts.end();
            for (const bool backup : { true, false }) {
                // Three outcomes: null when the table has no entry, the backup's text for a backup
                // or where the restore shares it, and otherwise the restore's own. For SameFile
                // both rows get the same text; for System the restore's row gets the one about the
                // working folder.
                const char* text = !found                ? nullptr
                    : backup || row->restore == sameText ? row->backup
                                                         : row->restore;
                // Labels read like "restore, SameFile", or "restore, kind 40" for a number the
                // table lacks. The temporary string behind qPrintable lives until the end of the
                // statement, long enough for addRow to format it. A null text becomes a null
                // QString, while the empty text of Cancelled becomes an empty string that is not
                // null; everyKind relies on that difference.
                QTest::addRow("%s, %s", backup ? "backup" : "restore",
                    found ? row->name : qPrintable(QStringLiteral("kind %1").arg(k)))
                    << k << backup << (text ? QString::fromUtf8(text) : QString());
            }
        }
    }

    // Builds the failure for one row, asks failureMessage for its text under the matching profile,
    // and requires it to equal the table's text exactly, down to blank lines and the shape of the
    // quotation marks.
    void everyKind()
    {
        QFETCH(int, kind);
        QFETCH(bool, backup);
        QFETCH(QString, expected);
        const CopyFailure failure = failureOfKind(CopyFailureKind(kind), backup);
        // Asks for null and not for empty, since Cancelled rightly expects an empty message. The
        // failure prints what the program says at present, so the wording can be read and judged
        // before it goes into the table.
        if (expected.isNull())
            QFAIL(qPrintable(QStringLiteral("no text for this kind; it reads: ")
                + failureMessage(failure, backup ? backupProfile() : restoreProfile())));
        // Only texts that show a time have a place for one. Calling arg on a string without a
        // placeholder changes nothing but makes Qt print a warning, so the other rows are left
        // alone.
        if (expected.contains(QLatin1StringView("%1")))
            expected = expected.arg(shownTime(failure.otherBackupMade));
        QCOMPARE(failureMessage(failure, backup ? backupProfile() : restoreProfile()), expected);
    }

    // Works like everyKind_data with one row for each action, since there is no second program to
    // tell apart.
    void everyRepairAction_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("expected");
        // The same condition holds as for the failure kinds: the actions must run from 0 without
        // gaps, and lastRepairAction must be the highest, or an action goes untested without any
        // sign of it.
        for (int a = 0; a <= int(lastRepairAction); ++a) {
            const auto row = std::find_if(actionTexts.begin(), actionTexts.end(),
                [a](const ActionText& text) { return int(text.action) == a; });
            // Checks for the end of the list twice, once for the label and once for the text,
            // because both read through row. An action that is not in the table gets a label such
            // as "action 12" and a null expectation.
            QTest::addRow("%s",
                row != actionTexts.end() ? row->name
                                         : qPrintable(QStringLiteral("action %1").arg(a)))
                << a << (row != actionTexts.end() ? QString::fromUtf8(row->text) : QString());
        }
    }

    // Compares the message for one action with its text in actionTexts. A null expectation stops
    // the row here with the present wording in the output, before the comparison is reached.
    void everyRepairAction()
    {
        QFETCH(int, action);
        QFETCH(QString, expected);
        const RepairNote note = noteOf(RepairAction(action));
        if (expected.isNull())
            QFAIL(qPrintable(
                QStringLiteral("no text for this action; it reads: ") + repairMessage(note)));
        // The time filled in is that of the lock's last refresh, from the very note handed to
        // repairMessage, so changing the date in noteOf needs no change in the table.
        if (expected.contains(QLatin1StringView("%1")))
            expected = expected.arg(shownTime(note.lockRefreshed));
        QCOMPARE(repairMessage(note), expected);
    }

    // The pairs given up for room are told after whatever stopped the run, in both programs,
    // and never after a cancelled run, which says nothing.
    void keptGivenUpIsTold_data()
    {
        QTest::addColumn<bool>("backup");
        // The tail starts with the blank line that separates it from the message before it, so the
        // spacing is checked as well. The two rows differ only in the folder's name, "Earlier
        // backups" or "Replaced by restore", the same names the KeepFailed texts use.
        QTest::addColumn<QString>("tail");
        QTest::newRow("backup") << true
                                << QStringLiteral("\n\nTo make room for the new copies, the oldest "
                                                  "pairs kept in \u201CEarlier backups\u201D "
                                                  "were removed before the run stopped.");
        QTest::newRow("restore") << false
                                 << QStringLiteral(
                                        "\n\nTo make room for the new copies, the oldest "
                                        "pairs kept in \u201CReplaced by restore\u201D "
                                        "were removed before the run stopped.");
    }

    // Compares a message with itself, once without and once with the flag, so it checks the
    // addition alone. The wording of the System message is everyKind's concern, and changing it
    // there does not disturb this test.
    void keptGivenUpIsTold()
    {
        QFETCH(bool, backup);
        QFETCH(QString, tail);
        const VariantProfile& profile = backup ? backupProfile() : restoreProfile();
        CopyFailure failure = failureOfKind(CopyFailureKind::System, backup);
        // Has to be taken before the flag is set on the same object. Taken afterwards it would
        // already contain the tail, and the comparison would ask for the tail twice.
        const QString alone = failureMessage(failure, profile);
        failure.keptGivenUp = true;
        QCOMPARE(failureMessage(failure, profile), alone + tail);
        // A second failure, built afresh. Cancelled has an empty message, so if the tail were
        // added regardless of the kind, it would be the whole text and the check for emptiness
        // would fail.
        CopyFailure cancelled = failureOfKind(CopyFailureKind::Cancelled, backup);
        cancelled.keptGivenUp = true;
        QVERIFY(failureMessage(cancelled, profile).isEmpty());
    }
};

// Supplies a main that creates no application object, so failureMessage, repairMessage and the
// profiles have to work without one in this test. The moc file included below is needed because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(FailureTextsTest)
#include "failure_texts_test.moc"
