#include "core/copy_failure.h"

#include <QDir>
#include <QLocale>

#include <cerrno>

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
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Free some space on the drive or choose another drive, then press "
                              "Commence again.");
    case EROFS:
        return QStringLiteral("If the drive has a lock switch, slide it off, or choose another "
                              "drive, then press Commence again.");
    case EACCES:
    case EPERM:
        return QStringLiteral("Choose a folder you are allowed to write to, then press Commence "
                              "again.");
    case EIO:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ENOTCONN:
    case ESHUTDOWN:
    case ESTALE:
        return QStringLiteral("If the drive was removed, plug it in again, choose the folder "
                              "again and press Commence again.");
    case EFBIG:
        return QStringLiteral("Choose a drive formatted for large files (such as exFAT or NTFS), "
                              "then press Commence again.");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("Close the accounting program, then press Commence again.");
    default:
        return QStringLiteral("Press Commence to try again.");
    }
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
            .arg(file, destination, f.reason, unchanged(profile), nextStep(f.err));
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
    case CopyFailureKind::DriveChanged:
        return QStringLiteral("The folder %1 is no longer on the drive it was chosen on; the drive "
                              "may have been removed or swapped. Nothing was changed.\n\nPlug the "
                              "drive in, choose its folder again, then press Commence again.")
            .arg(quoted(f.chosenFolder.isEmpty() ? f.destinationFolder : f.chosenFolder));
    }
    Q_UNREACHABLE();
}

} // namespace km
