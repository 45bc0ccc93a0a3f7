#include "core/copy_failure.h"

#include <QDir>
#include <QLocale>

#include "core/errno_meaning.h"

namespace km {

namespace {

QString quoted(const QString& text)
{
    return QStringLiteral("\u201C%1\u201D").arg(QDir::toNativeSeparators(text));
}

QString unchanged(const VariantProfile& profile)
{
    switch (profile.direction) {
    case CopyDirection::ToChosenFolder:
        return QStringLiteral("The previous backup in that folder is unchanged.");
    case CopyDirection::ToWorkingFolder:
        return QStringLiteral("The data files in that folder are unchanged.");
    }
    Q_UNREACHABLE();
}

QString nextStep(int err)
{
    switch (troubleOf(err)) {
    case Trouble::DriveFull:
    case Trouble::QuotaUsed:
        return QStringLiteral("Free some space on the drive or choose another drive, then press "
                              "Commence again.");
    case Trouble::ReadOnly:
        return QStringLiteral("If the drive has a lock switch, slide it off, or choose another "
                              "drive, then press Commence again.");
    case Trouble::NoPermission:
        return QStringLiteral("Choose a folder you are allowed to write to, then press Commence "
                              "again.");
    case Trouble::DeviceError:
    case Trouble::DeviceGone:
    case Trouble::ConnectionLost:
        return QStringLiteral("If the drive was removed, plug it in again, choose the folder "
                              "again and press Commence again.");
    case Trouble::TooLarge:
        return QStringLiteral("Choose a drive formatted for large files (such as exFAT or NTFS), "
                              "then press Commence again.");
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

// One sentence a file: where it stands, and under which name the other copy is kept.
QString whereFilesAre(const QList<FileLeft>& left)
{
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
            lines << (file.previousName.isEmpty()
                    ? QStringLiteral("%1 is the new copy (there was none before).").arg(name)
                    : QStringLiteral("%1 is the new copy; the previous one is kept as %2.")
                          .arg(name, quoted(file.previousName)));
            break;
        case FileState::MovedAside:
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

// What became of the destination pair: as it was, or, where the undo failed, file by file.
QString destinationState(const CopyFailure& f, const VariantProfile& profile)
{
    if (f.left.isEmpty())
        return unchanged(profile);
    return QStringLiteral("The copy could not be undone either, so the pair in %1 is not whole: %2 "
                          "The next backup or restore that uses that folder puts the pair right "
                          "before it copies anything.")
        .arg(quoted(f.destinationFolder), whereFilesAre(f.left));
}

} // namespace

QString failureMessage(const CopyFailure& f, const VariantProfile& profile)
{
    const QString file = quoted(f.fileName);
    const QString destination = quoted(f.destinationFolder);
    switch (f.kind) {
    case CopyFailureKind::MissingSource:
        return toQString(profile.missingFilesMessage);
    case CopyFailureKind::Cancelled:
        return {};
    case CopyFailureKind::SameFile:
        return QStringLiteral("The folder you chose, %1, holds the very files the copy would "
                              "replace: it is the working folder itself. Nothing was copied.\n\n"
                              "Choose another folder, then press Commence again.")
            .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
    case CopyFailureKind::SourceChanged:
        return QStringLiteral("The accounting data changed while %1 was being copied, so the copy "
                              "was not kept. %2\n\nClose the accounting program, then press "
                              "Commence again.")
            .arg(file, unchanged(profile));
    case CopyFailureKind::System:
        if (f.side == CopySide::Source) {
            return QStringLiteral("Could not read %1 in %2: %3.\n\nNothing was copied into %4. %5")
                .arg(file, quoted(f.sourceFolder), f.reason, destination, nextStep(f.err));
        }
        return QStringLiteral("Could not write %1 into %2: %3.\n\n%4 %5")
            .arg(file, destination, f.reason, destinationState(f, profile), nextStep(f.err));
    case CopyFailureKind::VerifyMismatch:
        return QStringLiteral("The copy of %1 read back from %2 does not match the original, so it "
                              "was not kept; the drive may be failing. %3\n\nTry another drive, "
                              "then press Commence again.")
            .arg(file, destination, unchanged(profile));
    case CopyFailureKind::NoRoom:
        return QStringLiteral("There is not enough free space in %1: the data files need %2 and "
                              "%3 is free. Nothing was copied.\n\nFree some space or choose "
                              "another drive, then press Commence again.")
            .arg(destination, QLocale::system().formattedDataSize(f.needed),
                QLocale::system().formattedDataSize(f.available));
    case CopyFailureKind::TooLargeForDrive:
        return QStringLiteral("%1 is 4 GB or larger, and the drive holding %2 is formatted as FAT, "
                              "which cannot hold a file that large. Nothing was copied.\n\nChoose "
                              "a drive formatted as exFAT or NTFS, then press Commence again.")
            .arg(file, destination);
    case CopyFailureKind::DriveMissing:
        return QStringLiteral("No drive is plugged in at %1; it may have been removed. Nothing "
                              "was copied.\n\nPlug the drive in, choose its folder again, then "
                              "press Commence again.")
            .arg(quoted(f.chosenFolder));
    case CopyFailureKind::FolderBusy:
        return QStringLiteral("Another backup or restore is using %1 right now. Nothing was "
                              "copied.\n\nWait until it has finished, then press Commence again.")
            .arg(f.side == CopySide::Source ? quoted(f.sourceFolder) : destination);
    case CopyFailureKind::RepairFailed:
        return QStringLiteral("%1 holds a pair of data files that an earlier backup or restore "
                              "left half replaced, and it could not be put right: %2. Nothing was "
                              "copied.\n\n%3")
            .arg(f.side == CopySide::Source ? quoted(f.sourceFolder) : destination, f.reason,
                f.left.isEmpty() ? nextStep(f.err) : whereFilesAre(f.left));
    case CopyFailureKind::DriveChanged:
        return QStringLiteral("The folder %1 is no longer on the drive it was chosen on; the drive "
                              "may have been removed or swapped. Nothing was changed.\n\nPlug the "
                              "drive in, choose its folder again, then press Commence again.")
            .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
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
