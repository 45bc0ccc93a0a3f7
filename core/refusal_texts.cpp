// What a user reads about a run refused before it copies anything: the folders are one, a link
// or something else stands where a file should be, another program holds a file, the drive is
// full, too small a format, held in memory, missing or swapped, a folder locked or its lock name
// taken, the folder for the replaced pair unusable, a backup that is damaged, mixed or cannot be
// checked, and a folder chosen inside one the programs prune. The table in copy_failure.cpp
// picks these by kind.

#include "core/failure_texts.h"
#include "core/message_words.h"

#include <QDir>
#include <QLocale>

#include "core/commit_record.h"
#include "core/errno_meaning.h"

namespace km::texts {

using namespace words;

QString sameFile(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& source = facts.source;
    const QString& destination = facts.destination;
    // Two separate folders whose files are one through a link need other words than one folder
    // chosen for both sides. The first marker stands twice in the text, and arg() fills both with
    // the same file name.
    if (!f.sameFolder)
        return QStringLiteral("%1 in %2 and %1 in %3 are the same file: one is a link to the "
                              "other, so copying one onto the other would change nothing. "
                              "Nothing was copied.\n\nChoose another folder, then press "
                              "Commence again.")
            .arg(file, source, destination);
    // Names the folder as the user chose it and falls back on destinationFolder when no choice is
    // recorded, so that the quotes are not left empty.
    return QStringLiteral("The folder you chose, %1, holds the very files the copy would "
                          "replace: it is the working folder itself. Nothing was copied.\n\n"
                          "Choose another folder, then press Commence again.")
        .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
}

QString destinationIsLink(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& destination = facts.destination;
    // The fourth marker is filled with ", in another place" when the target has a slash:
    // "../old/data.mdb" gets it, while "old.mdb" lies beside the link and gets nothing. The words
    // bring their own comma, so the sentence closes up without them.
    return QStringLiteral("%1 in %2 is a link to %3. A copy put there would replace the file "
                          "the link leads to%4, so nothing was copied.\n\nPut the file "
                          "itself in place of the link (or remove the link), then press "
                          "Commence again.")
        .arg(file, destination, quoted(f.linkTarget),
            f.linkTarget.contains(QLatin1Char('/')) ? QStringLiteral(", in another place")
                                                    : QString());
}

QString noRoom(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& destination = facts.destination;
    // The three wordings share one sum: needed less available is what the user has to free, so 900
    // MiB needed with 600 MiB free asks for 300 MiB. It makes sense only while needed is the
    // larger. With no files in the folder there is nothing to explain about old and new pairs
    // standing side by side, so this case comes first.
    if (!f.destinationHadFiles)
        return QStringLiteral("There is not enough free space in %1: the data files need %2 "
                              "and %3 is free. Nothing was copied.\n\nFree at least %4 on that "
                              "drive or use a larger one, then press Commence again.")
            .arg(destination, sizeText(f.needed), sizeText(f.available),
                sizeText(f.needed - f.available));
    // This wording says that even removing the kept pairs would not make room, which is true only
    // if needed is more than available and keptBytes together. The amount to free is not reduced
    // by keptBytes: with 900 MiB needed, 100 free and 300 kept it says 800, and kept pairs the
    // user removes by hand count towards that.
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
}

QString tooLargeForDrive(const FailureFacts& facts)
{
    const QString& file = facts.file;
    const QString& destination = facts.destination;
    // The size in the words is fatFileLimit, 4 << 30 = 4294967296 bytes, and "or larger" is meant
    // exactly, since a file of just that size does not fit either. The text is fixed, so it has to
    // be changed by hand if the limit ever is.
    return QStringLiteral("%1 is 4 GB or larger, and the drive holding %2 is formatted as FAT, "
                          "which cannot hold a file that large. Nothing was copied.\n\nChoose "
                          "a drive formatted as exFAT or NTFS, then press Commence again.")
        .arg(file, destination);
}

QString driveMissing(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    // There is no fallback to another folder here as there is in driveChanged(), so a failure of
    // this kind must carry chosenFolder or the message shows empty quotes.
    return QStringLiteral("No drive is plugged in at %1; it may have been removed. Nothing "
                          "was copied.\n\nPlug the drive in, choose its folder again, then "
                          "press Commence again.")
        .arg(quoted(f.chosenFolder));
}

QString driveChanged(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    // For a folder that can be named but now lies on a different drive, while driveMissing() is
    // for a place with no drive at all. The folder is the chosen one, or the destination when no
    // choice was recorded.
    return QStringLiteral("The folder %1 is no longer on the drive it was chosen on; the drive "
                          "may have been removed or swapped. Nothing was changed.\n\nPlug the "
                          "drive in, choose its folder again, then press Commence again.")
        .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
}

QString folderBusy(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& sideFolder = facts.sideFolder;
    // Goes before the test for a computer's name: the user has to learn that the pair there is
    // half replaced, and waiting is the remedy whoever holds the folder. A name in f.computer is
    // not shown in this case.
    if (f.repairWaits)
        return QStringLiteral("%1 holds a pair of data files that an earlier backup or restore "
                              "left half replaced, and another backup or restore is reading "
                              "from that folder right now, so the pair cannot be put right "
                              "until it has finished. Nothing was copied.\n\nWait until it "
                              "has finished, then press Commence again.")
            .arg(sideFolder);
    // With a name to show, the message can also say how a lock that nobody holds any more gets
    // cleared. That advice is a finished text with paths in it; handing all three over in one
    // arg() call keeps a percent sign in a path from being taken for a marker.
    if (!f.computer.isEmpty())
        return QStringLiteral("Another backup or restore from computer %2 is using %1 right "
                              "now. Nothing was copied.\n\nWait until it has finished, then "
                              "press Commence again. %3")
            .arg(sideFolder, quoted(f.computer), otherComputerWays(f, sideFolder));
    return QStringLiteral("Another backup or restore is using %1 right now. Nothing was "
                          "copied.\n\nWait until it has finished, then press Commence again.")
        .arg(sideFolder);
}

QString lockFailed(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& sideFolder = facts.sideFolder;
    const bool chosen = facts.chosen;
    // A drive that takes nothing is what is so, not a lock that could not be had.
    if (troubleOf(f.err) == Trouble::ReadOnly)
        return QStringLiteral("%1 is on a drive that is write-protected or read-only. Nothing "
                              "was written there, and nothing was copied.\n\n%2")
            .arg(sideFolder, nextStep(f.err, f.side, chosen));
    // The reason stands in the middle of a sentence and is followed by a full stop, so it has to
    // be a phrase without one of its own. The last paragraph comes from nextStep(), which picks
    // the advice by the error number, the side and whether the user chose that folder.
    return QStringLiteral("%1 could not be locked for this backup or restore, so another "
                          "one could change the files there at the same time: %2. Nothing "
                          "was copied.\n\n%3")
        .arg(sideFolder, f.reason, nextStep(f.err, f.side, chosen));
}

QString lockNameTaken(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& sideFolder = facts.sideFolder;
    const bool chosen = facts.chosen;
    // The third marker takes a phrase with its article, so the line reads, for example, "is a
    // folder, not the lock file". Choosing another folder is offered just for the chosen side; the
    // working folder is given, so there the entry itself has to go.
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
}

QString openElsewhere(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& sideFolder = facts.sideFolder;
    // "May still be writing" is said only where that is what was found: a file the run copies
    // is held only by a writer; a file it replaces, by any program that has it open.
    if (f.program.isEmpty() && f.holderLocks)
        return QStringLiteral("%1 in %2 is locked by another program, which may still be "
                              "writing to it. Nothing was copied.\n\nClose the program "
                              "that uses it, then press Commence again.")
            .arg(file, sideFolder);
    // A holder with a lock and no name has been dealt with above, so this is a program that merely
    // has the file open. The warning about writing is added only if holderMayWrite says so.
    if (f.program.isEmpty())
        return QStringLiteral("%1 in %2 is open in another program%3. Nothing was copied.\n\n"
                              "Close the program that uses it, then press Commence again.")
            .arg(file, sideFolder,
                f.holderMayWrite ? QStringLiteral(", which may still be writing to it")
                                 : QString());
    // From here on the program's name is known and holderLocks no longer matters. The name fills
    // its marker in both places, once to say who holds the file and once to say what to close.
    if (!f.holderMayWrite)
        return QStringLiteral("%1 in %2 is open in another program, %3. Nothing was copied.\n\n"
                              "Close %3, then press Commence again.")
            .arg(file, sideFolder, quoted(f.program));
    return QStringLiteral("%1 in %2 is open in another program, %3, which may still be writing "
                          "to it. Nothing was copied.\n\nClose %3, then press Commence again.")
        .arg(file, sideFolder, quoted(f.program));
}

QString notAFile(const FailureFacts& facts)
{
    const QString& file = facts.file;
    const QString& destination = facts.destination;
    const bool chosen = facts.chosen;
    // The folder comes first and the file second here, the other way round from most messages in
    // this file, so the arguments must keep this order. On the chosen side another folder is the
    // easy way out; the working folder cannot be exchanged, so there the entry has to be moved.
    return QStringLiteral("In %1, %2 is not a data file but a folder or a special file (such "
                          "as a pipe), so it cannot be replaced. Nothing was copied.\n\n%3")
        .arg(destination, file,
            chosen ? QStringLiteral("Choose another folder, then press Commence again.")
                   : QStringLiteral("Move it out of the working folder, then press Commence "
                                    "again."));
}

QString volatileDrive(const FailureFacts& facts)
{
    const QString& destination = facts.destination;
    // The words speak of a backup, so this message fits a run whose destination is the folder the
    // user chose, not a restore into the working folder.
    return QStringLiteral("%1 is on a drive held in the computer's memory, whose files are "
                          "lost when the computer is turned off, so a backup there would not "
                          "last. Nothing was copied.\n\nChoose a folder on a disk, a USB stick "
                          "or a network drive, then press Commence again.")
        .arg(destination);
}

QString keepFolderUnusable(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& destination = facts.destination;
    // The variant's own words win; the general text below covers a variant that has none for this
    // problem.
    const std::string_view text = keepProblemText(f.keepProblem, profile);
    if (text.empty())
        return QStringLiteral("Before the data files in %1 are replaced they are kept in a "
                              "folder there, but that folder cannot be used: it is a link, a "
                              "file or another drive. Nothing was replaced. %2\n\nRename or "
                              "remove what stands in its place, then press Commence again.")
            .arg(destination, toQString(profile.unchangedText));
    // The variant's text is itself a pattern and must hold %1 for the folder. Without it Qt prints
    // a warning and the message leaves the folder out, and any further marker would be shown to
    // the user as it stands.
    return toQString(text).arg(destination);
}

QString backupDamaged(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& source = facts.source;
    // With both files at fault neither is named. In both wordings workingUnchanged() comes before
    // the advice, so the user reads that the data files are untouched before being asked to do
    // anything.
    if (f.bothFiles)
        return QStringLiteral("Both data files in %1 differ from what they held when that "
                              "backup was made: the drive may be failing, or the files were "
                              "changed since. %2\n\n%3")
            .arg(source, workingUnchanged(f), backupAdvice(f));
    return QStringLiteral("%1 in %2 differs from what it held when that backup was made: the "
                          "drive may be failing, or the file was changed since. %3\n\n%4")
        .arg(file, source, workingUnchanged(f), backupAdvice(f));
}

QString backupMixed(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& source = facts.source;
    // The file named is the odd one of the two, and otherBackupMade and otherBackupFolder say
    // where it really belongs, so all three must be filled in. The time is turned into local time
    // because a backup records its own in UTC.
    return QStringLiteral("The two data files in %1 come from different backups: %2 is the "
                          "one of the backup made %3, kept in %4, not of the backup it sits "
                          "with. %5\n\n%6")
        .arg(source, file,
            QLocale::system().toString(f.otherBackupMade.toLocalTime(), QLocale::ShortFormat),
            quoted(f.otherBackupFolder), workingUnchanged(f), backupAdvice(f));
}

QString backupUncheckable(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& source = facts.source;
    // The reason completes the sentence as its verb phrase, in the form ParsedSums::why has: "its
    // hidden file ..., is not one this program writes". A reason worded as a noun or a whole
    // sentence would not fit.
    return QStringLiteral("The backup in %1 cannot be checked: its hidden file %2, which says "
                          "what the two data files should hold, %3. %4\n\n%5")
        .arg(source, quoted(QString::fromLatin1(sumsFileName)), f.reason, workingUnchanged(f),
            backupAdvice(f));
}

QString sourceIsLink(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& file = facts.file;
    const QString& source = facts.source;
    // backupAdvice() is left out on purpose of the remedy: removing the sums file would not turn
    // the link into a file, so the user is sent to the folder with the real files instead.
    return QStringLiteral("%1 in %2 is a link to %3, not a file of the backup itself. A link "
                          "on a drive can lead to any file of this computer, so nothing is "
                          "restored through one. %4\n\nChoose the folder that holds the "
                          "backup's own files, then press Commence again.")
        .arg(file, source, quoted(f.linkTarget), workingUnchanged(f));
}

QString insideKeptFolder(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString chosenFolder = f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder;
    // Both paths are cleaned so that a trailing slash or a "." does not make one folder look like
    // two. This compares text only; links are not followed. When they are the same the folder is
    // named once, otherwise the user is told which folder above the chosen one is the cause.
    const QString where = QDir::cleanPath(chosenFolder) == QDir::cleanPath(f.keptFolder)
        ? QStringLiteral("The folder you chose, %1, is one where these programs keep older "
                         "pairs of data files")
              .arg(quoted(f.keptFolder))
        : QStringLiteral("The folder you chose, %1, is in %2, where these programs keep older "
                         "pairs of data files")
              .arg(quoted(chosenFolder), quoted(f.keptFolder));
    // The folder that holds it is a backup folder, unless it is the working folder itself.
    const QString parent = parentOf(f.keptFolder);
    // The parent is offered as an example unless it is the source. For "/media/usb/backup/old" the
    // example is "/media/usb/backup"; if that were the working folder itself, following the advice
    // would end in the refusal of sameFile().
    const QString instead = QDir::cleanPath(parent) == QDir::cleanPath(f.sourceFolder)
        ? QStringLiteral("Choose another folder, then press Commence again.")
        : QStringLiteral("Choose another folder (for example %1), then press Commence again.")
              .arg(quoted(parent));
    // The first part ends without a full stop because this text carries it on: "... keep older
    // pairs of data files and remove the oldest by themselves".
    return QStringLiteral("%1 and remove the oldest by themselves, so a backup there would not "
                          "last. Nothing was copied.\n\n%2")
        .arg(where, instead);
}

} // namespace km::texts
