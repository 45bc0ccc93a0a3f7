#include "core/copy_failure.h"

#include "core/message_words.h"

#include <QDir>
#include <QLocale>

#include "core/commit_record.h"
#include "core/errno_meaning.h"
#include "core/lock_text.h"

namespace km {

using namespace words;

namespace {

// The message for a failure, as its kind tells it.
QString runFailureMessage(const CopyFailure& f, const VariantProfile& profile)
{
    const QString file = quoted(f.fileName);
    const QString source = quoted(f.sourceFolder);
    const QString destination = quoted(f.destinationFolder);
    const QString sideFolder = f.side == CopySide::Source ? source : destination;
    const bool chosen = isChosenSide(f.side, profile);
    switch (f.kind) {
    case CopyFailureKind::MissingSource:
        return toQString(profile.missingFilesMessage);
    case CopyFailureKind::Cancelled:
        return {};
    case CopyFailureKind::SameFile:
        if (!f.sameFolder)
            return QStringLiteral("%1 in %2 and %1 in %3 are the same file: one is a link to the "
                                  "other, so copying one onto the other would change nothing. "
                                  "Nothing was copied.\n\nChoose another folder, then press "
                                  "Commence again.")
                .arg(file, source, destination);
        return QStringLiteral("The folder you chose, %1, holds the very files the copy would "
                              "replace: it is the working folder itself. Nothing was copied.\n\n"
                              "Choose another folder, then press Commence again.")
            .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
    case CopyFailureKind::DestinationIsLink:
        return QStringLiteral("%1 in %2 is a link to %3. A copy put there would replace the file "
                              "the link leads to%4, so nothing was copied.\n\nPut the file "
                              "itself in place of the link (or remove the link), then press "
                              "Commence again.")
            .arg(file, destination, quoted(f.linkTarget),
                f.linkTarget.contains(QLatin1Char('/')) ? QStringLiteral(", in another place")
                                                        : QString());
    case CopyFailureKind::SourceChanged:
        return QStringLiteral("%1 in %2 changed while it was being copied, so the copy was not "
                              "kept. %3\n\n%4")
            .arg(
                file, source, destinationState(f, profile), toQString(profile.sourceChangedAdvice));
    case CopyFailureKind::SourceOpenedForWriting:
        return QStringLiteral("%1 in %2 was opened for writing by another program while it was "
                              "being copied, so the copy was not kept. %3\n\n%4")
            .arg(
                file, source, destinationState(f, profile), toQString(profile.sourceChangedAdvice));
    case CopyFailureKind::OpenElsewhere:
        if (f.program.isEmpty())
            return QStringLiteral("%1 in %2 is locked by another program, which may still be "
                                  "writing to it. Nothing was copied.\n\nClose the program "
                                  "that uses it, then press Commence again.")
                .arg(file, sideFolder);
        return QStringLiteral("%1 in %2 is open in another program, %3, which may still be writing "
                              "to it. Nothing was copied.\n\nClose %3, then press Commence again.")
            .arg(file, sideFolder, quoted(f.program));
    case CopyFailureKind::NotAFile:
        return QStringLiteral("In %1, %2 is not a data file but a folder or a special file (such "
                              "as a pipe), so it cannot be replaced. Nothing was copied.\n\n%3")
            .arg(destination, file,
                chosen ? QStringLiteral("Choose another folder, then press Commence again.")
                       : QStringLiteral("Move it out of the working folder, then press Commence "
                                        "again."));
    case CopyFailureKind::System:
        // A failure of a folder rather than of one file.
        if (f.fileName.isEmpty() && f.side == CopySide::Source)
            return QStringLiteral("Could not use the folder %1: %2.\n\nNothing was copied into "
                                  "%3. %4")
                .arg(source, f.reason, destination, nextStep(f.err, f.side, chosen));
        if (f.fileName.isEmpty())
            return QStringLiteral("Could not use the folder %1: %2.\n\n%3 %4")
                .arg(destination, f.reason, destinationState(f, profile),
                    nextStep(f.err, f.side, chosen));
        if (f.side == CopySide::Source) {
            return QStringLiteral("Could not read %1 in %2: %3.\n\nNothing was copied into %4. %5")
                .arg(file, source, f.reason, destination, nextStep(f.err, f.side, chosen));
        }
        return QStringLiteral("Could not write %1 into %2: %3.\n\n%4 %5")
            .arg(file, destination, f.reason, destinationState(f, profile),
                nextStep(f.err, f.side, chosen));
    case CopyFailureKind::VerifyMismatch:
        return QStringLiteral("The copy of %1 read back from %2 does not match the original, so it "
                              "was not kept; the drive may be failing. %3\n\nTry another drive, "
                              "then press Commence again.")
            .arg(file, destination, destinationState(f, profile));
    case CopyFailureKind::NoRoom:
        if (!f.destinationHadFiles)
            return QStringLiteral("There is not enough free space in %1: the data files need %2 "
                                  "and %3 is free. Nothing was copied.\n\nFree at least %4 on that "
                                  "drive or use a larger one, then press Commence again.")
                .arg(destination, sizeText(f.needed), sizeText(f.available),
                    sizeText(f.needed - f.available));
        if (f.keptBytes > 0)
            return QStringLiteral("There is not enough free space in %1. The data files there stay "
                                  "as they are until the new pair is complete, so the new pair "
                                  "needs %2 beside them, and %3 is free. The pairs kept in %4 "
                                  "there hold %5, and even without them the new pair would not "
                                  "fit, so they were left as they are. Nothing was copied.\n\n"
                                  "Free at least %6 on that drive or use a larger one, then press "
                                  "Commence again.")
                .arg(destination, sizeText(f.needed), sizeText(f.available),
                    quoted(toQString(profile.replacedFolderName)), sizeText(f.keptBytes),
                    sizeText(f.needed - f.available));
        return QStringLiteral("There is not enough free space in %1. The data files there stay as "
                              "they are until the new pair is complete, so the new pair needs %2 "
                              "beside them, and %3 is free. Nothing was copied.\n\nFree at least "
                              "%4 on that drive or use a larger one, then press Commence again.")
            .arg(destination, sizeText(f.needed), sizeText(f.available),
                sizeText(f.needed - f.available));
    case CopyFailureKind::TooLargeForDrive:
        return QStringLiteral("%1 is 4 GB or larger, and the drive holding %2 is formatted as FAT, "
                              "which cannot hold a file that large. Nothing was copied.\n\nChoose "
                              "a drive formatted as exFAT or NTFS, then press Commence again.")
            .arg(file, destination);
    case CopyFailureKind::VolatileDrive:
        return QStringLiteral("%1 is on a drive held in the computer's memory, whose files are "
                              "lost when the computer is turned off, so a backup there would not "
                              "last. Nothing was copied.\n\nChoose a folder on a disk, a USB stick "
                              "or a network drive, then press Commence again.")
            .arg(destination);
    case CopyFailureKind::KeepFailed:
        return QStringLiteral("Before the data files in %1 are replaced they are kept in %2, but "
                              "that could not be done: %3. Nothing was replaced. %4\n\n%5")
            .arg(destination, quoted(toQString(profile.replacedFolderName)), f.reason,
                toQString(profile.unchangedText), nextStep(f.err, f.side, chosen));
    case CopyFailureKind::KeepFolderUnusable: {
        const std::string_view text = keepProblemText(f.keepProblem, profile);
        if (text.empty())
            return QStringLiteral("Before the data files in %1 are replaced they are kept in a "
                                  "folder there, but that folder cannot be used: it is a link, a "
                                  "file or another drive. Nothing was replaced. %2\n\nRename or "
                                  "remove what stands in its place, then press Commence again.")
                .arg(destination, toQString(profile.unchangedText));
        return toQString(text).arg(destination);
    }
    case CopyFailureKind::DriveMissing:
        return QStringLiteral("No drive is plugged in at %1; it may have been removed. Nothing "
                              "was copied.\n\nPlug the drive in, choose its folder again, then "
                              "press Commence again.")
            .arg(quoted(f.chosenFolder));
    case CopyFailureKind::FolderBusy:
        if (f.repairWaits)
            return QStringLiteral("%1 holds a pair of data files that an earlier backup or restore "
                                  "left half replaced, and another backup or restore is reading "
                                  "from that folder right now, so the pair cannot be put right "
                                  "until it has finished. Nothing was copied.\n\nWait until it "
                                  "has finished, then press Commence again.")
                .arg(sideFolder);
        if (!f.computer.isEmpty())
            return QStringLiteral("Another backup or restore from computer %2 is using %1 right "
                                  "now. Nothing was copied.\n\nWait until it has finished, then "
                                  "press Commence again. %3")
                .arg(sideFolder, quoted(f.computer), otherComputerWays(f, sideFolder));
        return QStringLiteral("Another backup or restore is using %1 right now. Nothing was "
                              "copied.\n\nWait until it has finished, then press Commence again.")
            .arg(sideFolder);
    case CopyFailureKind::LockFailed:
        // A drive that takes nothing is what is so, not a lock that could not be had.
        if (troubleOf(f.err) == Trouble::ReadOnly)
            return QStringLiteral("%1 is on a drive that is write-protected or read-only. Nothing "
                                  "was written there, and nothing was copied.\n\n%2")
                .arg(sideFolder, nextStep(f.err, f.side, chosen));
        return QStringLiteral("%1 could not be locked for this backup or restore, so another "
                              "one could change the files there at the same time: %2. Nothing "
                              "was copied.\n\n%3")
            .arg(sideFolder, f.reason, nextStep(f.err, f.side, chosen));
    case CopyFailureKind::LockNameTaken:
        return QStringLiteral("In %1, %2 is %3, not the lock file this program makes there, so "
                              "the folder cannot be locked for this backup or restore. This "
                              "program only ever makes a small plain file under that name, so "
                              "something else put it there; it was left as it is. Nothing was "
                              "copied.\n\n%4")
            .arg(sideFolder, lockFileText(), entryKindText(f.entryKind, f.linkTarget),
                chosen ? QStringLiteral("Rename or remove it (it is hidden: its name begins with "
                                        "a dot), or choose another folder, then press Commence "
                                        "again.")
                       : QStringLiteral("Rename or remove it (it is hidden: its name begins with "
                                        "a dot), then press Commence again."));
    case CopyFailureKind::RepairFailed:
        return QStringLiteral("%1 holds a pair of data files that an earlier backup or restore "
                              "left half replaced, and it could not be put right: %2. Nothing was "
                              "copied.\n\n%3")
            // Putting the pair right writes into that folder, on whichever side of the copy it is.
            .arg(sideFolder, f.reason,
                f.left.isEmpty() ? nextStep(f.err, CopySide::Destination, chosen)
                                 : whereFilesAre(f.left));
    case CopyFailureKind::Abandoned:
        if (f.committing)
            return QStringLiteral("A drive stopped answering while the new pair of data files was "
                                  "being put in place in %1, so the run was left to end on its "
                                  "own. Until the drive answers again the pair there may not be "
                                  "whole; the next backup or restore that uses that folder puts "
                                  "it right before it copies anything.\n\nCheck the drive, then "
                                  "press Commence again.")
                .arg(destination);
        return QStringLiteral("A drive did not answer, so the run could not stop cleanly and was "
                              "left to end on its own. Nothing was replaced: what was in %1 before "
                              "the run is still there. A temporary copy may stay on the drive "
                              "until the next run removes it.\n\nCheck the drives (plug the "
                              "stick in again if it was removed), then press Commence again.")
            .arg(destination);
    case CopyFailureKind::BackupDamaged:
        if (f.bothFiles)
            return QStringLiteral("Both data files in %1 differ from what they held when that "
                                  "backup was made: the drive may be failing, or the files were "
                                  "changed since. %2\n\n%3")
                .arg(source, workingUnchanged(f), backupAdvice(f));
        return QStringLiteral("%1 in %2 differs from what it held when that backup was made: the "
                              "drive may be failing, or the file was changed since. %3\n\n%4")
            .arg(file, source, workingUnchanged(f), backupAdvice(f));
    case CopyFailureKind::BackupMixed:
        return QStringLiteral("The two data files in %1 come from different backups: %2 is the "
                              "one of the backup made %3, kept in %4, not of the backup it sits "
                              "with. %5\n\n%6")
            .arg(source, file,
                QLocale::system().toString(f.otherBackupMade.toLocalTime(), QLocale::ShortFormat),
                quoted(f.otherBackupFolder), workingUnchanged(f), backupAdvice(f));
    case CopyFailureKind::BackupUncheckable:
        return QStringLiteral("The backup in %1 cannot be checked: its hidden file %2, which says "
                              "what the two data files should hold, %3. %4\n\n%5")
            .arg(source, quoted(QString::fromLatin1(sumsFileName)), f.reason, workingUnchanged(f),
                backupAdvice(f));
    case CopyFailureKind::SourceIsLink:
        return QStringLiteral("%1 in %2 is a link to %3, not a file of the backup itself. A link "
                              "on a drive can lead to any file of this computer, so nothing is "
                              "restored through one. %4\n\nChoose the folder that holds the "
                              "backup's own files, then press Commence again.")
            .arg(file, source, quoted(f.linkTarget), workingUnchanged(f));
    case CopyFailureKind::InsideKeptFolder: {
        const QString chosenFolder
            = f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder;
        const QString where = QDir::cleanPath(chosenFolder) == QDir::cleanPath(f.keptFolder)
            ? QStringLiteral("The folder you chose, %1, is one where these programs keep older "
                             "pairs of data files")
                  .arg(quoted(f.keptFolder))
            : QStringLiteral("The folder you chose, %1, is in %2, where these programs keep older "
                             "pairs of data files")
                  .arg(quoted(chosenFolder), quoted(f.keptFolder));
        // The folder that holds it is a backup folder, unless it is the working folder itself.
        const QString parent = parentOf(f.keptFolder);
        const QString instead = QDir::cleanPath(parent) == QDir::cleanPath(f.sourceFolder)
            ? QStringLiteral("Choose another folder, then press Commence again.")
            : QStringLiteral("Choose another folder (for example %1), then press Commence again.")
                  .arg(quoted(parent));
        return QStringLiteral("%1 and remove the oldest by themselves, so a backup there would not "
                              "last. Nothing was copied.\n\n%2")
            .arg(where, instead);
    }
    case CopyFailureKind::ProgramFault: {
        const QString run = profile.direction == CopyDirection::ToChosenFolder
            ? QStringLiteral("The backup")
            : QStringLiteral("The restore");
        if (!f.committing)
            return QStringLiteral("%1 stopped because of a fault inside this program, before it "
                                  "began to put the new pair in place in %2. %3\n\nPress "
                                  "Commence to try again.\n\nTechnical detail: %4")
                .arg(run, destination, destinationState(f, profile), f.reason);
        // The record written before the first rename lets the next run that uses the folder
        // finish or undo the change; where that folder is the working folder, the accounting
        // program must not open the pair before then.
        const QString advice = chosen
            ? QStringLiteral("Press Commence again to put it right and make the backup.")
            : QStringLiteral("Do not start the accounting program before then: press Commence "
                             "again, or start this program again, which puts it right as it "
                             "starts.");
        return QStringLiteral("%1 stopped because of a fault inside this program while the new "
                              "pair of data files was being put in place in %2, so the pair there "
                              "may not be whole. The next backup or restore that uses that folder "
                              "puts it right before it copies anything.\n\n%3\n\nTechnical "
                              "detail: %4")
            .arg(run, destination, advice, f.reason);
    }
    case CopyFailureKind::DriveChanged:
        return QStringLiteral("The folder %1 is no longer on the drive it was chosen on; the drive "
                              "may have been removed or swapped. Nothing was changed.\n\nPlug the "
                              "drive in, choose its folder again, then press Commence again.")
            .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
    }
    Q_UNREACHABLE();
}

} // namespace

QString failureMessage(const CopyFailure& f, const VariantProfile& profile)
{
    const QString message = runFailureMessage(f, profile);
    if (!f.keptGivenUp || message.isEmpty())
        return message;
    return message
        + QStringLiteral("\n\nTo make room for the new copies, the oldest pairs kept in %1 were "
                         "removed before the run stopped.")
              .arg(quoted(toQString(profile.replacedFolderName)));
}

CopyFailure wholeRunFailure(CopyFailureKind kind, int number, const QString& pairSourceFolder,
    const QString& pairDestinationFolder, bool committing)
{
    CopyFailure failure;
    failure.kind = kind;
    failure.number = number;
    failure.side = CopySide::Destination;
    failure.sourceFolder = pairSourceFolder;
    failure.destinationFolder = pairDestinationFolder;
    failure.committing = committing;
    return failure;
}

bool letsRunGoOn(RepairAction action)
{
    switch (action) {
    case RepairAction::PutBack:
    case RepairAction::Finished:
    case RepairAction::SetAside:
    case RepairAction::Foreign:
    case RepairAction::LockTakenOver:
        return true;
    case RepairAction::NotRepaired:
    case RepairAction::NotChecked:
    case RepairAction::Held:
    case RepairAction::ProgramFault:
        return false;
    }
    Q_UNREACHABLE();
}

QString repairMessage(const RepairNote& note)
{
    const QString folder = quoted(note.folder);
    switch (note.action) {
    case RepairAction::PutBack:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished. The previous pair of data files there is in place again, "
                              "as it was before that run.")
            .arg(folder);
    case RepairAction::Finished:
        return QStringLiteral("An earlier backup or restore into %1 was cut off in its last steps, "
                              "when the new pair of data files was already in place. Those last "
                              "steps are now done; the new pair is kept.")
            .arg(folder);
    case RepairAction::NotChecked:
        return QStringLiteral("Could not check whether an earlier backup or restore into %1 was "
                              "cut off: %2. Nothing was changed there.\n\nCheck the drive, then "
                              "start this program again.")
            .arg(folder, note.reason);
    case RepairAction::Held:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished. %2 there is open in %3, so nothing was changed: moving "
                              "it now could lose what that program writes to it.\n\nClose %4, "
                              "then start this program again.")
            .arg(folder, quoted(note.fileName),
                note.program.isEmpty()
                    ? QStringLiteral("another program")
                    : QStringLiteral("another program, %1").arg(quoted(note.program)),
                note.program.isEmpty() ? QStringLiteral("the program that uses it")
                                       : quoted(note.program));
    case RepairAction::SetAside: {
        QStringList moved;
        for (const QString& name : note.moved)
            moved << quoted(name);
        const QString what = note.unproven
            ? QStringLiteral("and its record does not say which file was its new copy, so the "
                             "data files there were left as they are")
            : QStringLiteral("and the data files there were changed or put back since, so they "
                             "were left as they are");
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished, %2. %3 moved to %4.")
            .arg(folder, what,
                moved.isEmpty() ? QStringLiteral("The record of that run was")
                                : QStringLiteral("What that run had left, %1, and its record were")
                                      .arg(moved.join(QStringLiteral(", "))),
                quoted(note.folder + QLatin1Char('/') + note.movedTo));
    }
    case RepairAction::Foreign:
        return QStringLiteral("%1 held a file named %4 that claims to be "
                              "the record of an unfinished backup or restore, but %2. Nothing was "
                              "done to any file it names; the file was moved to %3.")
            .arg(folder, note.reason, quoted(note.folder + QLatin1Char('/') + note.movedTo),
                quoted(QString::fromLatin1(commitRecordName)));
    case RepairAction::LockTakenOver:
        return QStringLiteral("%1 held the lock file %2 of a backup or restore from computer %3, "
                              "last refreshed %4. A backup or restore refreshes its lock every %5 "
                              "minutes while it runs, so one left for more than %6 minutes has "
                              "nothing running behind it: that computer was turned off, or lost "
                              "its connection, in the middle of a run. This backup or restore "
                              "took the lock over.")
            .arg(folder, lockFileText(), quoted(note.computer), timeText(note.lockRefreshed))
            .arg(locks::lockRefreshMinutes)
            .arg(locks::staleLockMinutes);
    case RepairAction::ProgramFault:
        // A repair removes or moves the record only as its last step, so one that was stopped
        // leaves the record for the next one.
        return QStringLiteral("The check of %1 for a backup or restore that was cut off stopped "
                              "because of a fault inside this program. If an earlier run left "
                              "the pair of data files there half replaced, its record is still "
                              "there, and the pair is put right the next time this program "
                              "starts or a backup or restore uses that folder.\n\nStart this "
                              "program again before the accounting program uses the data "
                              "files.\n\nTechnical detail: %2")
            .arg(folder, note.reason);
    case RepairAction::NotRepaired:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished, and the pair of data files there could not be put right: "
                              "%2. %3\n\nDo not use these files until the drive works again; then "
                              "start this program again.")
            .arg(folder, note.reason, whereFilesAre(note.left));
    }
    Q_UNREACHABLE();
}

} // namespace km
