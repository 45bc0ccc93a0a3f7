/*
 * Turns the facts of a failure into sentences and parts of sentences, which the message texts join
 * into what the user reads. Nothing is stored between calls: the words come from the CopyFailure,
 * the VariantProfile and the system's locale. An error number is first reduced to a Trouble by
 * troubleOf(), and the advice is chosen by that, by the side of the copy and by whether the user
 * chose that folder. Some results are whole sentences and others, such as entryKindText(), fit
 * inside one, so a change of wording has to be read in the messages that use it.
 */
#include "core/message_words.h"

#include "core/commit_record.h"
#include "core/errno_meaning.h"
#include "core/lock_text.h"
#include <QDir>
#include <QLocale>

namespace km::words {

QString quoted(const QString& text)
{
    return QStringLiteral("\u201C%1\u201D").arg(QDir::toNativeSeparators(text));
}

bool isChosenSide(CopySide side, const VariantProfile& profile)
{
    // True when both comparisons agree. In a copy to the chosen folder the destination is the
    // chosen side; in a copy the other way both are false for the source, which is then the chosen
    // side.
    return (side == CopySide::Destination) == (profile.direction == CopyDirection::ToChosenFolder);
}

QString nextStep(int err, CopySide side, bool chosen)
{
    // There is no default, so a compiler that checks switches over enums can point out a Trouble
    // added later without advice. Cases that break out get the plain retry line at the end.
    switch (troubleOf(err)) {
    case Trouble::DriveFull:
    case Trouble::QuotaUsed:
        return chosen ? QStringLiteral("Free some space on the drive or choose another drive, then "
                                       "press Commence again.")
                      : QStringLiteral("Free some space on the drive that holds the working "
                                       "folder, then press Commence again.");
    case Trouble::ReadOnly:
        return chosen ? QStringLiteral("If the drive has a lock switch, slide it off, or choose "
                                       "another drive, then press Commence again.")
                      : QStringLiteral("The working folder is on a drive that cannot be written "
                                       "to; ask whoever looks after this computer to make it "
                                       "writable, then press Commence again.");
    case Trouble::NoPermission:
        // The side matters in this case because the source needs the right to read and the
        // destination the right to write.
        if (side == CopySide::Source)
            return chosen ? QStringLiteral("Choose a folder whose files you are allowed to read, "
                                           "then press Commence again.")
                          : QStringLiteral("Ask whoever looks after this computer to let you read "
                                           "the data files, then press Commence again.");
        return chosen ? QStringLiteral("Choose a folder you are allowed to write to, then press "
                                       "Commence again.")
                      : QStringLiteral("Ask whoever looks after this computer to let you change "
                                       "the files in the working folder, then press Commence "
                                       "again.");
    case Trouble::DeviceError:
    case Trouble::DeviceGone:
    case Trouble::ConnectionLost:
        return chosen ? QStringLiteral("If the drive was removed, plug it in again, choose the "
                                       "folder again and press Commence again.")
                      : QStringLiteral("Check the drive that holds the working folder, then press "
                                       "Commence again.");
    case Trouble::TooLarge:
        // Another drive is no remedy for the working folder, which the user did not choose here,
        // so that side falls through to the retry line.
        if (chosen)
            return QStringLiteral("Choose a drive formatted for large files (such as exFAT or "
                                  "NTFS), then press Commence again.");
        break;
    case Trouble::InUse:
        return QStringLiteral("Close the accounting program, then press Commence again.");
    case Trouble::Missing:
    case Trouble::NotAFolder:
    case Trouble::NameTooLong:
    case Trouble::BadName:
    case Trouble::IsFolder:
    case Trouble::LinkLoop:
    case Trouble::TooManyOpen:
    case Trouble::NotSupported:
    case Trouble::Other:
        break;
    }
    return QStringLiteral("Press Commence to try again.");
}

QString whereFilesAre(const QList<FileLeft>& left)
{
    // The sentences keep the order of the list and are joined by single spaces, so that they can
    // stand inside a longer message. An empty list gives an empty text.
    QStringList lines;
    for (const FileLeft& file : left) {
        const QString name = quoted(file.fileName);
        switch (file.state) {
        case FileState::Previous:
            lines << QStringLiteral("%1 is the previous one, as before.").arg(name);
            break;
        case FileState::Absent:
            lines << QStringLiteral("%1 is not there, as before.").arg(name);
            break;
        case FileState::New:
            // An empty previousName means there was no file to keep, so no second name is
            // promised.
            lines << (file.previousName.isEmpty()
                    ? QStringLiteral("%1 is the new copy (there was none before).").arg(name)
                    : QStringLiteral("%1 is the new copy; the previous one is kept as %2.")
                          .arg(name, quoted(file.previousName)));
            break;
        case FileState::MovedAside:
            // Here nothing stands under the file's own name: both the old and the new copy are
            // under other names, so previousName and newName must both be filled in.
            lines << QStringLiteral(
                "%1 is missing; the previous one is kept as %2 and the new copy "
                "as %3.")
                         .arg(name, quoted(file.previousName), quoted(file.newName));
            break;
        case FileState::Unknown:
            lines << QStringLiteral("%1 could not be checked.").arg(name);
            break;
        }
    }
    return lines.join(QLatin1Char(' '));
}

QString destinationState(const CopyFailure& f, const VariantProfile& profile)
{
    // Tested first because files left by a failed undo outweigh the rest: the later sentences say
    // that nothing was copied or changed, which would be untrue here.
    if (!f.left.isEmpty())
        return QStringLiteral("The copy could not be undone either, so the pair in %1 is not "
                              "whole: %2 The next backup or restore that uses that folder puts "
                              "the pair right before it copies anything.")
            .arg(quoted(f.destinationFolder), whereFilesAre(f.left));
    // The error number tells of the destination folder only if a system call failed on that side.
    // The same number from the source would speak of another folder, so it must not lead to this
    // sentence.
    const Trouble trouble = troubleOf(f.err);
    if (f.kind == CopyFailureKind::System && f.side == CopySide::Destination
        && (trouble == Trouble::Missing || trouble == Trouble::NotAFolder))
        return QStringLiteral("That folder does not exist, so nothing was copied.");
    if (!f.destinationHadFiles)
        return QStringLiteral("Nothing was copied into that folder.");
    return toQString(profile.unchangedText);
}

std::string_view keepProblemText(KeepFolderProblem problem, const VariantProfile& profile)
{
    // The view returned does not own its characters, so the text behind the profile has to outlive
    // its use. It may be empty; keepFolderUnusable() then uses general words. A value outside the
    // three cases is undefined behaviour at Q_UNREACHABLE().
    switch (problem) {
    case KeepFolderProblem::Link:
        return profile.replacedFolderLinkMessage;
    case KeepFolderProblem::NotAFolder:
        return profile.replacedFolderFileMessage;
    case KeepFolderProblem::OtherDrive:
        return profile.replacedFolderDriveMessage;
    }
    Q_UNREACHABLE();
}

QString backupAdvice(const CopyFailure& f)
{
    // Made first because both endings carry it. The sums file is what the backup is checked
    // against, which is why the way round the refusal is to remove that file and not the data
    // files.
    const QString anyway = QStringLiteral(
        "If you know this backup is sound, you can restore it anyway: remove the hidden file %1 "
        "from %2 by hand, then press Commence again.")
                               .arg(quoted(QString::fromLatin1(sumsFileName)),
                                   quoted(f.sourceFolder));
    if (f.earlierBackups.isEmpty())
        return QStringLiteral("Restore another backup if you have one. %1").arg(anyway);
    return QStringLiteral("Backups made before this one are kept in %1: choose the folder of one "
                          "of them and press Commence again. %2")
        .arg(quoted(f.earlierBackups), anyway);
}

QString workingUnchanged(const CopyFailure& f)
{
    // Takes destinationFolder for the working folder, which holds for a restore but not for a
    // backup, so only messages about a refused restore may use it.
    return QStringLiteral("Nothing was restored; the data files in %1 are unchanged.")
        .arg(quoted(f.destinationFolder));
}

QString parentOf(const QString& folder)
{
    // "/media/usb/old" has its last slash at 10 and gives "/media/usb". "/old" has it at 0 and a
    // text without a slash gives -1; both give "/". A trailing slash counts as the last one, so
    // "/a/b/" gives "/a/b" and not "/a".
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : folder.left(slash);
}

QString sizeText(qint64 bytes)
{
    // Qt's default format counts in powers of 1024 with two decimals: 1536 bytes read as 1.50 KiB,
    // with the decimal sign of the user's locale.
    return QLocale::system().formattedDataSize(bytes);
}

QString timeText(const QDateTime& time)
{
    // Converted first, since a time kept in UTC would otherwise be shown hours off from the user's
    // clock.
    return QLocale::system().toString(time.toLocalTime(), QLocale::ShortFormat);
}

QString lockFileText()
{
    return quoted(QString::fromLatin1(lockFileName));
}

QString entryKindText(EntryKind kind, const QString& linkTarget)
{
    // Each result carries its own article, because lockNameTaken() puts it after "is". linkTarget
    // is used for a link alone, and an empty one leaves the target unnamed.
    switch (kind) {
    case EntryKind::Folder:
        return QStringLiteral("a folder");
    case EntryKind::Link:
        return linkTarget.isEmpty() ? QStringLiteral("a link")
                                    : QStringLiteral("a link to %1").arg(quoted(linkTarget));
    case EntryKind::Pipe:
        return QStringLiteral("a pipe (FIFO)");
    case EntryKind::Device:
        return QStringLiteral("a device file");
    case EntryKind::Socket:
        return QStringLiteral("a socket");
    }
    Q_UNREACHABLE();
}

QString otherComputerWays(const CopyFailure& f, const QString& folder)
{
    const QString computer = quoted(f.computer);
    // The moment the lock counts as left over is its last refresh plus the limit: refreshed at
    // 14:10, it is 30 * 60 = 1800 seconds later, 14:40. The text brings its own leading space and
    // parentheses, so the sentence still reads well without it when the refresh time is not known.
    const QString after = f.lockRefreshed.isValid()
        ? QStringLiteral(" (after %1)")
              .arg(timeText(f.lockRefreshed.addSecs(qint64(locks::staleLockMinutes) * 60)))
        : QString();
    return QStringLiteral("If nothing is running on %1 (it was turned off or lost its connection "
                          "in the middle of a backup or restore), its lock counts as left over "
                          "once it has gone %2 minutes without being refreshed%3, and the next "
                          "backup or restore then takes it over by itself. The next backup or "
                          "restore on %1 into this folder also clears it; or delete the file %4 "
                          "in %5, then press Commence again.")
        .arg(computer)
        .arg(locks::staleLockMinutes)
        .arg(after, lockFileText(), folder);
}

} // namespace km::words
