// What the user reads about a failed run: each kind of failure names what it must (the file, the
// folder, the reason) and says what to do next; missing files keep the profile's exact message.
#include "core/copy_failure.h"
#include "core/errno_meaning.h"

#include <QLocale>
#include <QTest>

#include <cerrno>

using namespace km;

// Builds failure and repair records by hand, turns them into text with failureMessage() and
// repairMessage(), and searches that text for fragments. Rows carry the few values that differ,
// and the test slots fill in fixed folders, names and sizes around them, so a row has to be read
// together with the slot that uses it. Nothing is copied, locked or repaired. The first table
// checks what must be said, while the later two also list what must not be said, which catches a
// message that is right in part but adds a false statement or useless advice.
class MessagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messages_data()
    {
        // 0 stands for a backup and any other value for a restore. The test slot derives from it
        // both the profile and which folder is the source: a backup goes from the working folder
        // to the stick, a restore the other way round.
        QTest::addColumn<int>("variant");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("err");
        QTest::addColumn<QStringList>("says");

        const int source = int(CopySide::Source);
        const int destination = int(CopySide::Destination);
        // The parameter type is spelled out because a braced list cannot be deduced for an auto
        // parameter. The fragments hold curly quotation marks outside ASCII, so they are decoded
        // as UTF-8; reading them as Latin-1 would make those fragments match nothing.
        auto says = [](std::initializer_list<const char*> parts) {
            QStringList out;
            for (const char* part : parts)
                out << QString::fromUtf8(part);
            return out;
        };
        // For this kind the slot also compares the whole text with the first fragment, so the
        // double spaces, the capital letters and the missing full stop at the end count. The
        // backup and restore wordings differ and are not interchangeable.
        QTest::newRow("backup, missing files")
            << 0 << int(CopyFailureKind::MissingSource) << source << ENOENT
            << says({ "The Data files could not be found.  You may have major data loss.  Check "
                      "the location of the files" });
        QTest::newRow("restore, missing files")
            << 1 << int(CopyFailureKind::MissingSource) << source << ENOENT
            << says(
                   { "The data files could not be found.  Check the location of your data files" });
        // The folder is expected exactly as it was given, with its trailing slash. The words about
        // the full drive come from the reason that the test slot sets for ENOSPC, so this row
        // checks that the reason reaches the text, not what plainReason() returns.
        QTest::newRow("full drive")
            << 0 << int(CopyFailureKind::System) << destination << ENOSPC
            << says({ "\u201Cdata.mdb\u201D", "\u201C/media/stick/\u201D", "the drive is full",
                   "previous backup in that folder is unchanged", "Free some space" });
        QTest::newRow("stick pulled out")
            << 0 << int(CopyFailureKind::System) << destination << ENODEV
            << says({ "not there any more", "previous backup in that folder is unchanged",
                   "plug it in again", "press Commence again" });
        // In a restore the destination is the working folder, so the sentence about what is
        // unchanged speaks of data files and not of a previous backup.
        QTest::newRow("restore into a read-only folder")
            << 1 << int(CopyFailureKind::System) << destination << EROFS
            << says({ "\u201C/home/anna/accounts\u201D", "write-protected",
                   "data files in that folder are unchanged" });
        // A failure on the source side names the source folder and says that nothing was copied;
        // the reason is the slot's text for EACCES.
        QTest::newRow("unreadable source")
            << 0 << int(CopyFailureKind::System) << source << EACCES
            << says({ "Could not read \u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D",
                   "you do not have permission", "Nothing was copied" });
        // The err is 0 here, as in other rows whose failure is found by the program's own checks
        // and not reported by a system call. The slot then leaves the reason empty, and the
        // message has to explain itself from the kind alone.
        QTest::newRow("source changed")
            << 0 << int(CopyFailureKind::SourceChanged) << source << 0
            << says({ "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D changed while it "
                      "was being copied",
                   "previous backup in that folder is unchanged",
                   "close it, then press Commence" });
        QTest::newRow("copy differs on the drive")
            << 0 << int(CopyFailureKind::VerifyMismatch) << destination << 0
            << says({ "does not match the original", "Try another drive" });
        QTest::newRow("no room") << 0 << int(CopyFailureKind::NoRoom) << destination << 0
                                 << says({ "not enough free space", "Nothing was copied" });
        QTest::newRow("FAT and a large file")
            << 0 << int(CopyFailureKind::TooLargeForDrive) << destination << 0
            << says({ "formatted as FAT", "exFAT or NTFS" });
        QTest::newRow("empty mount point")
            << 0 << int(CopyFailureKind::DriveMissing) << destination << 0
            << says({ "No drive is plugged in at \u201C/media/stick/\u201D", "Plug the drive in" });
        // The lock file's name is the data file's name with a dot in front and .lock behind it:
        // data.mdb gives .data.mdb.lock. The text names both the file and its folder, because the
        // user may have to delete it by hand.
        QTest::newRow("a folder held by a run on another computer")
            << 0 << int(CopyFailureKind::FolderBusy) << destination << 0
            << says({ "Another backup or restore from computer \u201Coffice-pc\u201D is using "
                      "\u201C/media/stick/\u201D right now",
                   "Nothing was copied", "Wait until it has finished",
                   "delete the file \u201C.data.mdb.lock\u201D in \u201C/media/stick/\u201D" });
        // The failing side is the source although a backup only copies from it: a pair left half
        // replaced in the working folder has to be put right first. The advice therefore speaks of
        // permission to change files there, not just to read them.
        QTest::newRow("a half-replaced pair in a working folder that cannot be locked")
            << 0 << int(CopyFailureKind::RepairFailed) << source << EACCES
            << says({ "\u201C/home/anna/accounts\u201D holds a pair of data files",
                   "left half replaced", "Nothing was copied",
                   "let you change the files in the working folder" });
        // LockFailed with EACCES gives the text about a folder that could not be locked. The same
        // kind with EROFS must read differently, as the rows for write-protected drives in
        // trueSideAndState_data() show.
        QTest::newRow("a folder that cannot be locked")
            << 1 << int(CopyFailureKind::LockFailed) << destination << EACCES
            << says({ "\u201C/home/anna/accounts\u201D could not be locked",
                   "you do not have permission", "Nothing was copied", "Ask whoever looks after" });
        // The slot does not set sameFolder, so this row relies on the field's default leading to
        // the text about the working folder itself. The case of two linked files is set up in
        // trueSideAndState().
        QTest::newRow("working folder chosen")
            << 0 << int(CopyFailureKind::SameFile) << destination << 0
            << says({ "\u201C/media/stick/\u201D", "working folder itself", "Nothing was copied" });
    }

    void messages()
    {
        QFETCH(int, variant);
        QFETCH(int, kind);
        QFETCH(int, side);
        QFETCH(int, err);
        QFETCH(QStringList, says);
        // This one flag sets the direction in the folders below and picks the profile passed to
        // failureMessage(). Both must agree, or the text would call the working folder a backup or
        // the reverse.
        const bool backup = variant == 0;
        CopyFailure failure;
        failure.kind = CopyFailureKind(kind);
        failure.side = CopySide(side);
        failure.err = err;
        failure.fileName = QStringLiteral("data.mdb");
        const QString stick = QStringLiteral("/media/stick/");
        const QString working = QStringLiteral("/home/anna/accounts");
        failure.sourceFolder = backup ? working : stick;
        failure.destinationFolder = backup ? stick : working;
        failure.chosenFolder = stick;
        // The reasons are fixed here for the four errnos whose rows look for them; other values,
        // such as 0 or ENOENT, get an empty reason. A new row with another errno needs a branch
        // here if it expects a reason in the text.
        failure.reason = err == ENOSPC ? QStringLiteral("the drive is full")
            : err == ENODEV            ? QStringLiteral("the drive is not there any more")
            : err == EROFS             ? QStringLiteral("the drive is write-protected (read-only)")
            : err == EACCES ? QStringLiteral("you do not have permission to use this file")
                            : QString();
        failure.computer = QStringLiteral("office-pc");
        // Sizes are in bytes: 3 << 20 is 3145728, or 3 MiB, and 1 << 20 is 1048576, or 1 MiB. The
        // available space has to be the smaller one for a message about missing room to make
        // sense.
        failure.needed = 3 << 20;
        failure.available = 1 << 20;
        const QString text = failureMessage(failure, backup ? backupProfile() : restoreProfile());
        // The whole message is printed on failure, since the fragment alone would not show what
        // was said instead. QVERIFY2 leaves the slot at the first fragment not found, so later
        // ones in the same row may be wrong as well.
        for (const QString& part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        // Searching for a fragment would also pass if words were added around it, so the fixed
        // message is compared as a whole. These rows must therefore hold the complete text as
        // their first and single fragment.
        if (failure.kind == CopyFailureKind::MissingSource)
            QCOMPARE(text, says.first());
    }

    // Each message tells the side and the state that are true, and gives a step the user can
    // take on that side; the row says what must be there and what must not.
    void trueSideAndState_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("err");
        // A keyword that trueSideAndState() translates into fields of the failure. A word the slot
        // does not know changes nothing and raises no error, so a misspelt one silently tests the
        // defaults. Some words are matched whole and others by their beginning or end, which lets
        // "unnamed open reader" switch three fields at once.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("says");
        // Searched with the same case-sensitive test as says, so "Press Commence to try again"
        // here does not clash with a text that ends in "then press Commence again". Rows with
        // nothing to exclude still stream an empty list, because each column needs a value.
        QTest::addColumn<QStringList>("never");
        const int source = int(CopySide::Source);
        const int destination = int(CopySide::Destination);
        const int system = int(CopyFailureKind::System);
        auto texts = [](std::initializer_list<const char*> parts) {
            QStringList out;
            for (const char* part : parts)
                out << QString::fromUtf8(part);
            return out;
        };
        // This row and the next differ in the direction alone. A backup can go to another folder,
        // but the destination of a restore is the working folder, so there the user has to move
        // the obstacle away instead.
        QTest::newRow("a pipe where the backup's file should be")
            << 0 << int(CopyFailureKind::NotAFile) << destination << 0 << ""
            << texts({ "not a data file but a folder or a special file", "Choose another folder" })
            << texts({ "a folder stands where" });
        QTest::newRow("a pipe where the working file should be")
            << 1 << int(CopyFailureKind::NotAFile) << destination << 0 << ""
            << texts({ "Move it out of the working folder" }) << texts({ "Choose another folder" });
        // The word "linked" clears sameFolder, which must turn the explanation from the working
        // folder itself to one file being a link to the other.
        QTest::newRow("a link to the source in another folder")
            << 0 << int(CopyFailureKind::SameFile) << destination << 0 << "linked"
            << texts({ "are the same file: one is a link to the other" })
            << texts({ "working folder itself" });
        // Permission to read and permission to write call for different advice. The source is only
        // being read here, so a text that asks for the right to write to the folder would send the
        // user to the wrong setting.
        QTest::newRow("an unreadable working file")
            << 0 << system << source << EACCES << ""
            << texts({ "Could not read", "let you read the data files" }) << texts({ "write to" });
        QTest::newRow("an unreadable backup file")
            << 1 << system << source << EACCES << ""
            << texts({ "Choose a folder whose files you are allowed to read" })
            << texts({ "write to" });
        // The working folder cannot be swapped for another drive and need not be on something with
        // a lock switch, so the advice that suits a read-only stick is excluded here.
        QTest::newRow("a restore into a read-only working folder")
            << 1 << system << destination << EROFS << ""
            << texts({ "cannot be written to; ask whoever looks after this computer",
                   "data files in that folder are unchanged" })
            << texts({ "choose another drive", "lock switch" });
        // With "no-files" the destination held no pair before the run, so a sentence saying that
        // the previous backup is unchanged would be false. The next row checks the same for a
        // folder that exists but never held a backup.
        QTest::newRow("the chosen folder deleted")
            << 0 << system << destination << ENOENT << "no-files"
            << texts({ "That folder does not exist, so nothing was copied." })
            << texts({ "unchanged" });
        QTest::newRow("a folder that never held a backup")
            << 0 << system << destination << ENOSPC << "no-files"
            << texts({ "Nothing was copied into that folder." }) << texts({ "unchanged" });
        // The slot takes the reason from plainReason(), so an errno without a plain wording has to
        // come out as a number. The system's own English phrase for EREMOTEIO must not reach the
        // user.
        QTest::newRow("an error the system does not explain")
            << 0 << system << destination << EREMOTEIO << ""
            << texts({ "unexpected error (number" }) << texts({ "Remote I/O" });
        // The slot sets 3 MiB needed and 1 MiB available, so the text must give 3.00 MiB as the
        // room the new pair takes and 3 - 1 = 2.00 MiB as the least to free. The previous pair is
        // kept until the new one is complete, so its space does not count as available.
        QTest::newRow("no room beside the previous pair")
            << 0 << int(CopyFailureKind::NoRoom) << destination << 0 << ""
            << texts({ "stay as they are until the new pair is complete", "3.00 MiB beside them",
                   "Free at least 2.00 MiB" })
            << texts({});
        QTest::newRow("a file the accounting program holds open")
            << 0 << int(CopyFailureKind::OpenElsewhere) << source << 0 << "program"
            << texts({ "is open in another program, \u201Cwine\u201D", "Close \u201Cwine\u201D" })
            << texts({});
        // The word "unnamed" empties the program's name but leaves holderLocks true, so the text
        // says the file is locked. The excluded pair of quotation marks with nothing between them
        // guards against printing the empty name.
        QTest::newRow("a file locked by a program that cannot be named")
            << 1 << int(CopyFailureKind::OpenElsewhere) << destination << 0 << "unnamed"
            << texts({ "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is locked by "
                       "another program",
                   "Close the program that uses it" })
            << texts({ "\u201C\u201D" });
        // Ending in "reader" clears holderMayWrite, so the text must not claim that the program
        // writes to the file. The name is still known, because the setup does not begin with
        // "unnamed".
        QTest::newRow("a working file the accounting program has open, replaced by a restore")
            << 1 << int(CopyFailureKind::OpenElsewhere) << destination << 0 << "program reader"
            << texts({ "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is open in "
                       "another program, \u201Cwine\u201D. Nothing was copied.",
                   "Close \u201Cwine\u201D" })
            << texts({ "writing" });
        // Beginning with "unnamed open" empties the name and also clears holderLocks, so the file
        // is called open and not locked. The holder may still write, which matters for a source
        // because it could change during the copy.
        QTest::newRow("a source another user's program writes to")
            << 0 << int(CopyFailureKind::OpenElsewhere) << source << 0 << "unnamed open"
            << texts({ "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is open in "
                       "another program, which may still be writing to it.",
                   "Close the program that uses it" })
            << texts({ "locked", "\u201C\u201D" });
        // The three conditions meet: no name, no lock and no writing. Compared with the row above,
        // the clause about writing has to vanish and the sentence must end directly after "another
        // program".
        QTest::newRow("a working file another user's program has open, replaced by a restore")
            << 1 << int(CopyFailureKind::OpenElsewhere) << destination << 0 << "unnamed open reader"
            << texts({ "\u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D is open in "
                       "another program. Nothing was copied.",
                   "Close the program that uses it" })
            << texts({ "locked", "writing" });
        // The word "folder" leaves the file name empty, which is how a failure says that the
        // folder itself is meant. The message must then name the folder and must not mention a
        // data file.
        QTest::newRow("a chosen folder that cannot be opened")
            << 0 << system << destination << EACCES << "folder"
            << texts({ "Could not use the folder \u201C/media/stick\u201D",
                   "Choose a folder you are allowed to write to" })
            << texts({ "data.mdb" });
        // The folder that fails is the source, but the sentence about what was not copied still
        // names the destination, so the two paths must not be mixed up.
        QTest::newRow("a working folder that cannot be opened")
            << 0 << system << source << EIO << "folder"
            << texts({ "Could not use the folder \u201C/home/anna/accounts\u201D",
                   "Nothing was copied into \u201C/media/stick\u201D" })
            << texts({ "data.mdb" });
        // The message has to show where the link leads, taken from linkTarget, and must treat the
        // link as a known case instead of falling back to the text for unexpected errors.
        QTest::newRow("a backup over a link")
            << 0 << int(CopyFailureKind::DestinationIsLink) << destination << 0 << ""
            << texts({ "\u201Cdata.mdb\u201D in \u201C/media/stick\u201D is a link to "
                       "\u201C/dev/shm/ledger\u201D",
                   "nothing was copied" })
            << texts({ "unexpected error" });
        const int unusable = int(CopyFailureKind::KeepFolderUnusable);
        // This row and the two after it share a kind and differ in keepProblem. Each must say what
        // stands in the way and how to clear it, and must not offer a plain retry, which would
        // meet the same obstacle. The folder's name comes with the restore; the backup row further
        // down expects another name.
        QTest::newRow("the folder for the replaced pair is a link")
            << 1 << unusable << destination << 0 << "link"
            << texts({ "\u201CReplaced by restore\u201D in \u201C/home/anna/accounts\u201D is a "
                       "link to another place",
                   "Nothing was restored", "data files in that folder are unchanged",
                   "Rename or remove that link, then press Commence again." })
            << texts({ "Press Commence to try again", "is a file" });
        QTest::newRow("the folder for the replaced pair is a file")
            << 1 << unusable << destination << 0 << "file"
            << texts({ "\u201CReplaced by restore\u201D in \u201C/home/anna/accounts\u201D is a "
                       "file, not a folder",
                   "Nothing was restored", "data files in that folder are unchanged",
                   "Rename or move that file, then press Commence again." })
            << texts({ "Press Commence to try again", "link" });
        QTest::newRow("the folder for the replaced pair is another drive")
            << 1 << unusable << destination << 0 << "drive"
            << texts({ "\u201CReplaced by restore\u201D in \u201C/home/anna/accounts\u201D is "
                       "another drive mounted there",
                   "data files in that folder are unchanged", "unmount that drive" })
            << texts({ "Press Commence to try again" });
        // The backup program keeps earlier backups in a folder of its own, with texts of its
        // own.
        QTest::newRow("a backup with a link for its earlier backups")
            << 0 << unusable << destination << 0 << "link"
            << texts({ "\u201CEarlier backups\u201D in \u201C/media/stick\u201D is a link",
                   "Nothing was backed up", "previous backup in that folder is unchanged",
                   "Rename or remove that link" })
            << texts({ "Replaced by restore", "restored" });
        // A restore that refuses a backup which differs from its sums, or whose sums cannot be
        // trusted: what is wrong, that the working pair is unchanged, and what to do.
        const int damaged = int(CopyFailureKind::BackupDamaged);
        // The word "earlier" fills earlierBackups, so the text points to that folder. The next row
        // leaves it empty and expects the general advice instead; the two sentences exclude each
        // other, which is why each row forbids the other's.
        QTest::newRow("a changed backup file, earlier backups kept")
            << 1 << damaged << source << 0 << "earlier"
            << texts({ "“data.mdb” in “/media/stick” differs from what it held "
                       "when that backup was made",
                   "Nothing was restored; the data files in “/home/anna/accounts” are "
                   "unchanged.",
                   "Backups made before this one are kept in “/media/stick/Earlier "
                   "backups”",
                   "remove the hidden file “.data.mdb.sums” from “/media/stick” "
                   "by hand" })
            << texts({ "Restore another backup if you have one", "Press Commence to try again" });
        QTest::newRow("a changed backup file, no earlier backup")
            << 1 << damaged << source << 0 << ""
            << texts({ "“data.mdb” in “/media/stick” differs",
                   "Restore another backup if you have one",
                   "remove the hidden file “.data.mdb.sums”" })
            << texts({ "Backups made before this one" });
        // The word "both" sets bothFiles. The sentence must then speak of the pair, and naming a
        // single file as the one that differs would be wrong.
        QTest::newRow("both backup files changed")
            << 1 << damaged << source << 0 << "both"
            << texts({ "Both data files in “/media/stick” differ", "are unchanged" })
            << texts({ "“data.mdb” in" });
        // The two fragments leave out what stands between them, so the way the other backup's time
        // is printed is not checked here. The files are mixed and not damaged, hence the ban on
        // "differs".
        QTest::newRow("a backup of two backups' files")
            << 1 << int(CopyFailureKind::BackupMixed) << source << 0 << "earlier"
            << texts({ "The two data files in “/media/stick” come from different "
                       "backups: “data.mdb” is the one of the backup made",
                   "kept in “/media/stick/Earlier backups/2026-11-09 10.12”, not of the backup",
                   "are unchanged", "Backups made before this one are kept in" })
            << texts({ "differs" });
        // The reason is a clause that continues the sentence after the hidden file's name, not a
        // sentence of its own. Nothing has been compared in this case, so the text must not claim
        // that a file differs.
        QTest::newRow("a backup whose sums cannot be trusted")
            << 1 << int(CopyFailureKind::BackupUncheckable) << source << 0 << "uncheckable"
            << texts({ "The backup in “/media/stick” cannot be checked: its hidden file "
                       "“.data.mdb.sums”",
                   "is a link or not a plain file", "are unchanged",
                   "restore it anyway: remove the hidden file" })
            << texts({ "differs", "different backups" });
        QTest::newRow("a backup into a RAM drive")
            << 0 << int(CopyFailureKind::VolatileDrive) << destination << 0 << ""
            << texts({ "lost when the computer is turned off" }) << texts({});
        // A drive that takes nothing is what is so, not a lock that could not be had.
        const int lockFailed = int(CopyFailureKind::LockFailed);
        // EROFS turns a failed lock into a statement about the drive: no lock could be made
        // because nothing can be written there. With EACCES the same kind keeps the wording about
        // locking, as messages_data() expects.
        QTest::newRow("a backup onto a write-protected stick")
            << 0 << lockFailed << destination << EROFS << ""
            << texts({ "“/media/stick” is on a drive that is write-protected or "
                       "read-only. Nothing was written there, and nothing was copied.",
                   "If the drive has a lock switch, slide it off, or choose another drive" })
            << texts({ "could not be locked", "could change the files" });
        QTest::newRow("a restore into a working folder on a read-only drive")
            << 1 << lockFailed << destination << EROFS << ""
            << texts({ "“/home/anna/accounts” is on a drive that is write-protected or "
                       "read-only",
                   "ask whoever looks after this computer" })
            << texts({ "could not be locked", "lock switch" });
        // A folder another run reads while a pair waits there to be put right.
        QTest::newRow("a half-replaced pair in a working folder another backup reads")
            << 0 << int(CopyFailureKind::FolderBusy) << source << 0 << "repair waits"
            << texts({ "“/home/anna/accounts” holds a pair of data files that an "
                       "earlier backup or restore left half replaced",
                   "another backup or restore is reading from that folder right now, so the pair "
                   "cannot be put right until it has finished",
                   "Wait until it has finished, then press Commence again." })
            << texts({ "Another backup or restore is using" });
        // The marker %1 stands for a time printed in the format of the system's locale. It is
        // filled in by the slot, because the text of the row cannot know which locale the test
        // runs under.
        QTest::newRow("a folder another computer's run keeps fresh")
            << 0 << int(CopyFailureKind::FolderBusy) << destination << 0 << "refreshed"
            << texts({ "Another backup or restore from computer “office-pc” is using "
                       "“/media/stick” right now",
                   "its lock counts as left over once it has gone 30 minutes without being "
                   "refreshed (after %1), and the next backup or restore then takes it over by "
                   "itself",
                   "delete the file “.data.mdb.lock” in “/media/stick”" })
            << texts({});
        // Something that is not the program's under the lock file's name: what and where, and
        // what to do; no retry changes it.
        const int nameTaken = int(CopyFailureKind::LockNameTaken);
        // The part after "name: " picks the entryKind. In a backup the user can rename the entry
        // or choose another folder; in the restore row below only the first is possible, so there
        // the second is forbidden.
        QTest::newRow("a folder under the lock's name where a backup writes")
            << 0 << nameTaken << destination << 0 << "name: folder"
            << texts({ "In “/media/stick”, “.data.mdb.lock” is a folder, not "
                       "the lock file this program makes there",
                   "something else put it there; it was left as it is", "Nothing was copied.",
                   "Rename or remove it (it is hidden: its name begins with a dot), or choose "
                   "another folder, then press Commence again." })
            << texts({ "try again", "could not be locked" });
        // The entry's kind alone is not enough for a link: its target, which the slot sets for all
        // rows, has to be named as well.
        QTest::newRow("a link under the lock's name where a backup writes")
            << 0 << nameTaken << destination << 0 << "name: link"
            << texts({ "“.data.mdb.lock” is a link to “/dev/shm/ledger”, not "
                       "the lock file" })
            << texts({ "try again" });
        QTest::newRow("a pipe under the lock's name in the working folder")
            << 1 << nameTaken << destination << 0 << "name: pipe"
            << texts({ "In “/home/anna/accounts”, “.data.mdb.lock” is a pipe "
                       "(FIFO)",
                   "Rename or remove it (it is hidden: its name begins with a dot), then press "
                   "Commence again." })
            << texts({ "try again", "choose another folder" });
        QTest::newRow("a device under the lock's name")
            << 0 << nameTaken << destination << 0 << "name: device"
            << texts({ "“.data.mdb.lock” is a device file" }) << texts({ "try again" });
        QTest::newRow("a socket under the lock's name")
            << 0 << nameTaken << destination << 0 << "name: socket"
            << texts({ "“.data.mdb.lock” is a socket" }) << texts({ "try again" });
        // A fault inside the program: before the commit the pair is as it was; within it, the
        // next run puts it right, and a restore's working folder is not used until then.
        const int fault = int(CopyFailureKind::ProgramFault);
        // The committing flag is false, so the old pair has not been touched and may be called
        // unchanged. The rows with "committing" demand the opposite: the pair may not be whole,
        // and the word "unchanged" is forbidden.
        QTest::newRow("a backup stopped by a fault before its commit")
            << 0 << fault << destination << 0 << ""
            << texts({ "The backup stopped because of a fault inside this program, before it "
                       "began to put the new pair in place in “/media/stick”.",
                   "The previous backup in that folder is unchanged.",
                   "Press Commence to try again.", "Technical detail: std::bad_alloc" })
            << texts({ "may not be whole", "accounting program" });
        QTest::newRow("a restore stopped by a fault before its commit")
            << 1 << fault << destination << 0 << ""
            << texts({ "The restore stopped because of a fault inside this program",
                   "in “/home/anna/accounts”", "The data files in that folder are unchanged.",
                   "Technical detail: std::bad_alloc" })
            << texts({ "may not be whole", "accounting program" });
        QTest::newRow("a backup stopped by a fault within its commit")
            << 0 << fault << destination << 0 << "committing"
            << texts({ "The backup stopped because of a fault inside this program",
                   "while the new pair of data files was being put in place in “/media/stick”",
                   "so the pair there may not be whole. The next backup or restore that uses "
                   "that folder puts it right before it copies anything",
                   "Press Commence again to put it right and make the backup.",
                   "Technical detail: std::bad_alloc" })
            << texts({ "unchanged", "accounting program" });
        // After a restore the doubtful pair lies in the working folder, so the user must be warned
        // not to start the accounting program yet. The backup row above forbids that warning,
        // since there the pair lies in the backup folder.
        QTest::newRow("a restore stopped by a fault within its commit")
            << 1 << fault << destination << 0 << "committing"
            << texts({ "The restore stopped because of a fault inside this program",
                   "being put in place in “/home/anna/accounts”",
                   "Do not start the accounting program before then: press Commence again, or "
                   "start this program again",
                   "Technical detail: std::bad_alloc" })
            << texts({ "unchanged", "make the backup" });
    }

    void trueSideAndState()
    {
        QFETCH(int, variant);
        QFETCH(int, kind);
        QFETCH(int, side);
        QFETCH(int, err);
        QFETCH(QString, setup);
        QFETCH(QStringList, says);
        QFETCH(QStringList, never);
        const bool backup = variant == 0;
        CopyFailure failure;
        failure.kind = CopyFailureKind(kind);
        failure.side = CopySide(side);
        failure.err = err;
        // An err of 0 means that no system call failed, so plainReason() is not asked and the
        // reason stays empty. Setups that need another text replace it further down.
        failure.reason = err != 0 ? plainReason(err) : QString();
        failure.fileName
            = setup == QLatin1StringView("folder") ? QString() : QStringLiteral("data.mdb");
        failure.linkTarget = QStringLiteral("/dev/shm/ledger");
        const QString stick = QStringLiteral("/media/stick");
        const QString working = QStringLiteral("/home/anna/accounts");
        failure.sourceFolder = backup ? working : stick;
        failure.destinationFolder = backup ? stick : working;
        failure.chosenFolder = stick;
        failure.destinationHadFiles = setup != QLatin1StringView("no-files");
        failure.sameFolder = setup != QLatin1StringView("linked");
        // Matching the beginning covers "unnamed", "unnamed open" and "unnamed open reader" alike.
        // Any other setup, including an empty one, gets the name, so "program" serves to describe
        // the row and has no test of its own.
        failure.program
            = setup.startsWith(QLatin1StringView("unnamed")) ? QString() : QStringLiteral("wine");
        // A holder of a file the run replaces may only be reading it; one the lease found but
        // the process tables do not show holds no lock.
        failure.holderMayWrite = !setup.endsWith(QLatin1StringView("reader"));
        // The longer beginning matters: plain "unnamed" keeps the lock and yields "is locked by",
        // while "unnamed open" drops it and yields "is open in".
        failure.holderLocks = !setup.startsWith(QLatin1StringView("unnamed open"));
        failure.needed = 3 << 20;
        failure.available = 1 << 20;
        // Whatever is neither "file" nor "drive" ends up as Link, including rows of other kinds.
        // The comparison is with the whole word, so "name: link" and the like do not interfere.
        failure.keepProblem = setup == QLatin1StringView("file") ? KeepFolderProblem::NotAFolder
            : setup == QLatin1StringView("drive")                ? KeepFolderProblem::OtherDrive
                                                                 : KeepFolderProblem::Link;
        failure.earlierBackups = setup == QLatin1StringView("earlier")
            ? stick + QStringLiteral("/Earlier backups")
            : QString();
        failure.bothFiles = setup == QLatin1StringView("both");
        failure.otherBackupMade = QDateTime(QDate(2026, 11, 2), QTime(17, 5), Qt::UTC);
        failure.otherBackupFolder = stick + QStringLiteral("/Earlier backups/2026-11-09 10.12");
        // Has to come after the reason was set from err above: err is 0 in this row, so the
        // earlier assignment would otherwise overwrite this text with an empty one.
        if (setup == QLatin1StringView("uncheckable"))
            failure.reason = QStringLiteral("is a link or not a plain file");
        failure.repairWaits = setup == QLatin1StringView("repair waits");
        const QDateTime refreshed(QDate(2026, 12, 18), QTime(15, 2));
        if (setup == QLatin1StringView("refreshed")) {
            failure.computer = QStringLiteral("office-pc");
            failure.lockRefreshed = refreshed;
            // The lock counts as left over 30 minutes after its last refresh, so 30 * 60 = 1800
            // seconds are added: 15:02 becomes 15:32. This must run before the fragments are
            // searched, or the literal %1 would be looked for.
            says.replaceInStrings(QStringLiteral("%1"),
                QLocale::system().toString(refreshed.addSecs(30 * 60), QLocale::ShortFormat));
        }
        // Maps the setups for an entry under the lock file's name to its kind. A new kind needs an
        // entry here as well as a row; without it the loop finds no match and the entryKind keeps
        // its default.
        const QList<std::pair<const char*, EntryKind>> kinds { { "name: folder",
                                                                   EntryKind::Folder },
            { "name: link", EntryKind::Link }, { "name: pipe", EntryKind::Pipe },
            { "name: device", EntryKind::Device }, { "name: socket", EntryKind::Socket } };
        for (const auto& [name, entry] : kinds) {
            if (setup == QLatin1StringView(name)) {
                failure.entryKind = entry;
                // The message must still name .data.mdb.lock although the file name is empty, so
                // for these rows the lock's name cannot be taken from this field.
                failure.fileName.clear();
            }
        }
        failure.committing = setup == QLatin1StringView("committing");
        // Replaces the reason for the kind and not for a setup word, because the rows before and
        // within the commit alike expect the exception's text as technical detail.
        if (failure.kind == CopyFailureKind::ProgramFault)
            failure.reason = QStringLiteral("std::bad_alloc");
        const QString text = failureMessage(failure, backup ? backupProfile() : restoreProfile());
        for (const QString& part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        // An absence is only worth something together with the fragments checked above: an empty
        // message would pass this loop but not the one before it.
        for (const QString& part : never)
            QVERIFY2(!text.contains(part), qPrintable(text));
    }

    // What a repair found, told as it is: never a half-replaced pair that was not found, and
    // always what the user can do.
    void repairMessages_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QStringList>("says");
        QTest::addColumn<QStringList>("never");
        // If the record could not be read, nothing is known about the pair. The text may say that
        // the check failed, but not that a pair is half replaced or that a repair was tried in
        // vain.
        QTest::newRow("the record could not be read")
            << int(RepairAction::NotChecked)
            << QStringList { QStringLiteral("Could not check whether"),
                   QStringLiteral("Nothing was changed"),
                   QStringLiteral("start this program again") }
            << QStringList { QStringLiteral("half replaced"),
                   QStringLiteral("could not be put right") };
        // The file, the program that holds it and the advice to close that program all have to
        // appear, because the repair can go on only once the file is free.
        QTest::newRow("a file held open")
            << int(RepairAction::Held)
            << QStringList { QStringLiteral("\u201Cdata.mdb\u201D there is open in another "
                                            "program, \u201Cwine\u201D"),
                   QStringLiteral("nothing was changed"), QStringLiteral("Close \u201Cwine\u201D") }
            << QStringList {};
        // The note holds movedTo relative to its folder, and the message must join the two:
        // /media/stick and "Left by an unfinished backup or restore/x" give one full path the user
        // can open.
        QTest::newRow("files changed since")
            << int(RepairAction::SetAside)
            << QStringList { QStringLiteral("so they were left as they are"),
                   QStringLiteral("\u201CDatapay.mdb (new copy, not used)\u201D"),
                   QStringLiteral(
                       "\u201C/media/stick/Left by an unfinished backup or restore/x\u201D") }
            << QStringList { QStringLiteral("Do not use") };
        // A fault may strike at any point of the repair, so the text must claim neither that
        // nothing was changed nor that the pair is in place again.
        QTest::newRow("a repair stopped by a fault inside the program")
            << int(RepairAction::ProgramFault)
            << QStringList { QStringLiteral("The check of \u201C/media/stick\u201D for a backup "
                                            "or restore that was cut off stopped because of a "
                                            "fault inside this program"),
                   QStringLiteral("its record is still there"),
                   QStringLiteral("Start this program again before the accounting program uses "
                                  "the data files") }
            << QStringList { QStringLiteral("Nothing was changed"),
                   QStringLiteral("is in place again") };
        // The reason is worded as a clause so that it fits after "but". Files in another folder
        // are not this folder's pair, hence no warning against using the data files.
        QTest::newRow("a foreign record")
            << int(RepairAction::Foreign)
            << QStringList { QStringLiteral("but it names files in another folder"),
                   QStringLiteral("Nothing was done to any file it names") }
            << QStringList { QStringLiteral("Do not use") };
        // The first fragment stops right before the time, which depends on the locale, so the time
        // itself is not checked. With a refresh every 5 minutes, 30 minutes amount to six missed
        // ones, which is why the lock is taken to have nothing running behind it.
        QTest::newRow("another computer's stale lock taken over")
            << int(RepairAction::LockTakenOver)
            << QStringList { QStringLiteral("“/media/stick” held the lock file "
                                            "“.data.mdb.lock” of a backup or restore "
                                            "from computer “office-pc”, last refreshed "),
                   QStringLiteral("refreshes its lock every 5 minutes while it runs, so one left "
                                  "for more than 30 minutes has nothing running behind it"),
                   QStringLiteral("This backup or restore took the lock over.") }
            << QStringList { QStringLiteral("half replaced"), QStringLiteral("Do not use") };
    }

    void repairMessages()
    {
        QFETCH(int, action);
        QFETCH(QStringList, says);
        QFETCH(QStringList, never);
        // One note with nearly every field filled serves all actions. Fields that an action has no
        // use for are set as well, so a message that mentions them without cause can be caught by
        // the fragments in never.
        RepairNote note;
        note.folder = QStringLiteral("/media/stick");
        note.action = RepairAction(action);
        note.err = EIO;
        // A foreign record is recognised by its content and not by a failed system call, so its
        // reason is a clause of its own; the other actions get the wording for EIO.
        note.reason = note.action == RepairAction::Foreign
            ? QStringLiteral("it names files in another folder")
            : plainReason(EIO);
        note.program = QStringLiteral("wine");
        note.fileName = QStringLiteral("data.mdb");
        note.movedTo = QStringLiteral("Left by an unfinished backup or restore/x");
        note.moved = QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
        note.computer = QStringLiteral("office-pc");
        note.lockRefreshed = QDateTime(QDate(2026, 12, 18), QTime(15, 2));
        const QString text = repairMessage(note);
        for (const QString& part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        for (const QString& part : never)
            QVERIFY2(!text.contains(part), qPrintable(text));
    }

    // A run the user stopped is no failure to explain, so the text must be empty and not a general
    // sentence. The remaining fields keep their defaults, which shows that the kind alone decides.
    void cancelledRunSaysNothing()
    {
        CopyFailure failure;
        failure.kind = CopyFailureKind::Cancelled;
        QVERIFY(failureMessage(failure, backupProfile()).isEmpty());
    }
};

// Runs the slots without creating any application object, so the message functions must work
// without a QCoreApplication or an event loop. Code added to them that needs either calls for
// another main macro here.
QTEST_APPLESS_MAIN(MessagesTest)
#include "messages_test.moc"
