/*
 * Sorts errno values into a small set of troubles and answers from the trouble: the error number a
 * run reports, whether a source counts as missing, whether the drive is not ready, and the words
 * for the user. Every answer goes through troubleOf, so moving an errno to another group there
 * changes all of them together. The functions keep no state and take the errno as an argument, so
 * a caller has to save it before another call overwrites it.
 */
#include "core/errno_meaning.h"

#include <cerrno>

namespace km {

// Anything not listed, 0 included, becomes Other. For example, ESTALE becomes ConnectionLost,
// which then gives DeviceUnavailable, counts as not ready and reads "the connection to the drive
// was lost".
Trouble troubleOf(int err)
{
    switch (err) {
    case ENOENT:
        return Trouble::Missing;
    case ENOTDIR:
        return Trouble::NotAFolder;
    case ENAMETOOLONG:
        return Trouble::NameTooLong;
    case EILSEQ:
    case EINVAL:
        return Trouble::BadName;
    case ENOSPC:
        return Trouble::DriveFull;
    case EDQUOT:
        return Trouble::QuotaUsed;
    case EIO:
        return Trouble::DeviceError;
    case ENOMEDIUM:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
        return Trouble::DeviceGone;
    case ENOTCONN:
    case ESTALE:
    case ETIMEDOUT:
        return Trouble::ConnectionLost;
    case EACCES:
    case EPERM:
        return Trouble::NoPermission;
    case EBUSY:
    case ETXTBSY:
        return Trouble::InUse;
    case EROFS:
        return Trouble::ReadOnly;
    case EFBIG:
        return Trouble::TooLarge;
    case EISDIR:
        return Trouble::IsFolder;
    case ELOOP:
        return Trouble::LinkLoop;
    case EMFILE:
    case ENFILE:
        return Trouble::TooManyOpen;
    case ENOSYS:
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it is covered here, and a case of its
    // own would not compile.
    case EOPNOTSUPP:
    case EXDEV:
        return Trouble::NotSupported;
    default:
        return Trouble::Other;
    }
}

// The side matters for Missing alone: ENOENT gives FileNotFound for a source and PathNotFound for
// a destination. Several troubles share a number, so the trouble cannot be worked back from the
// result.
ErrorNumber errorNumberForErrno(int err, CopySide side)
{
    switch (troubleOf(err)) {
    case Trouble::Missing:
        return side == CopySide::Source ? ErrorNumber::FileNotFound : ErrorNumber::PathNotFound;
    case Trouble::NotAFolder:
        return ErrorNumber::PathNotFound;
    case Trouble::NameTooLong:
    case Trouble::BadName:
        return ErrorNumber::BadFileName;
    case Trouble::DriveFull:
    case Trouble::QuotaUsed:
        return ErrorNumber::DiskFull;
    case Trouble::DeviceError:
        return ErrorNumber::DeviceIOError;
    case Trouble::DeviceGone:
    case Trouble::ConnectionLost:
        return ErrorNumber::DeviceUnavailable;
    // These two share a number but stay separate troubles because plainReason words them
    // differently.
    case Trouble::NoPermission:
    case Trouble::InUse:
        return ErrorNumber::PermissionDenied;
    case Trouble::ReadOnly:
    case Trouble::TooLarge:
    case Trouble::IsFolder:
    case Trouble::LinkLoop:
    case Trouble::NotSupported:
        return ErrorNumber::PathFileAccessError;
    case Trouble::TooManyOpen:
        return ErrorNumber::TooManyFiles;
    case Trouble::Other:
        return ErrorNumber::InternalError;
    }
    // There is no default above, so the compiler can warn when a new Trouble has no case; without
    // one, control would arrive here, which is undefined behaviour.
    Q_UNREACHABLE();
}

// Gives a number only when the errno means that the source is not there or its name is unusable;
// an empty result leaves other errors to the caller. ENOTDIR counts as FileNotFound here, while
// errorNumberForErrno makes it PathNotFound.
std::optional<ErrorNumber> missingSourceNumber(int err)
{
    switch (troubleOf(err)) {
    case Trouble::Missing:
    case Trouble::NotAFolder:
        return ErrorNumber::FileNotFound;
    case Trouble::NameTooLong:
    case Trouble::BadName:
        return ErrorNumber::BadFileName;
    // These say nothing about whether the file exists: with EACCES, for instance, it may well be
    // there.
    case Trouble::DriveFull:
    case Trouble::QuotaUsed:
    case Trouble::DeviceError:
    case Trouble::DeviceGone:
    case Trouble::ConnectionLost:
    case Trouble::NoPermission:
    case Trouble::InUse:
    case Trouble::ReadOnly:
    case Trouble::TooLarge:
    case Trouble::IsFolder:
    case Trouble::LinkLoop:
    case Trouble::TooManyOpen:
    case Trouble::NotSupported:
    case Trouble::Other:
        return std::nullopt;
    }
    Q_UNREACHABLE();
}

// True when the device or the connection failed, as with EIO, ENODEV or ETIMEDOUT. A full or
// write-protected drive still answers, so it gives false.
bool isNotReadyErrno(int err)
{
    switch (troubleOf(err)) {
    case Trouble::DeviceError:
    case Trouble::DeviceGone:
    case Trouble::ConnectionLost:
        return true;
    case Trouble::Missing:
    case Trouble::NotAFolder:
    case Trouble::NameTooLong:
    case Trouble::BadName:
    case Trouble::DriveFull:
    case Trouble::QuotaUsed:
    case Trouble::NoPermission:
    case Trouble::InUse:
    case Trouble::ReadOnly:
    case Trouble::TooLarge:
    case Trouble::IsFolder:
    case Trouble::LinkLoop:
    case Trouble::TooManyOpen:
    case Trouble::NotSupported:
    case Trouble::Other:
        return false;
    }
    Q_UNREACHABLE();
}

// Returns a fragment with no capital and no full stop, because callers set it inside a sentence,
// often in brackets. The number appears only for Other: EPIPE, 32 on Linux, ends in "(number 32)".
QString plainReason(int err)
{
    switch (troubleOf(err)) {
    case Trouble::Missing:
        return QStringLiteral("the file or folder does not exist");
    case Trouble::NotAFolder:
        return QStringLiteral("a part of the folder path is not a folder");
    case Trouble::NameTooLong:
        return QStringLiteral("the name is too long for this drive");
    case Trouble::BadName:
        return QStringLiteral("the name cannot be used on this drive");
    case Trouble::DriveFull:
        return QStringLiteral("the drive is full");
    case Trouble::QuotaUsed:
        return QStringLiteral("your storage allowance on this drive is used up");
    case Trouble::DeviceError:
        return QStringLiteral("the drive reported a read or write error; it may be damaged or "
                              "may have been removed");
    case Trouble::DeviceGone:
        return QStringLiteral("the drive is not there any more; it may have been removed");
    case Trouble::ConnectionLost:
        return QStringLiteral("the connection to the drive was lost");
    case Trouble::NoPermission:
        return QStringLiteral("you do not have permission to use this file or folder");
    case Trouble::InUse:
        return QStringLiteral("the file is in use by another program");
    case Trouble::ReadOnly:
        return QStringLiteral("the drive is write-protected (read-only)");
    case Trouble::TooLarge:
        return QStringLiteral("the file is too large for this drive's format");
    case Trouble::IsFolder:
        return QStringLiteral("a folder stands where the file should be");
    case Trouble::LinkLoop:
        return QStringLiteral("the path loops through links");
    case Trouble::TooManyOpen:
        return QStringLiteral("too many files are open");
    case Trouble::NotSupported:
        return QStringLiteral("the drive cannot do what the copy needs");
    case Trouble::Other:
        // Leaves the switch for the general wording below, which needs err itself because the
        // trouble no longer tells which errno it was.
        break;
    }
    // The system's own wording means nothing to a bookkeeper; the number helps whoever helps.
    return QStringLiteral("the system reported an unexpected error (number %1)").arg(err);
}

} // namespace km
