#include "platform/runtime_error.h"

#include <cerrno>
#include <cstring>

namespace km {

RuntimeError::RuntimeError(int number, QString detail)
    : number_(number)
    , detail_(std::move(detail))
    , what_("error " + std::to_string(number) + ": " + detail_.toStdString())
{
}

void raiseError(ErrorNumber number, const QString& detail)
{
    throw RuntimeError(toInt(number), detail);
}

ErrorNumber errorNumberForErrno(int err, FileRole role)
{
    switch (err) {
    case ENOENT:
        return role == FileRole::Source ? ErrorNumber::FileNotFound : ErrorNumber::PathNotFound;
    case ENOTDIR:
        return ErrorNumber::PathNotFound;
    case ENAMETOOLONG:
    case EILSEQ:
    case EINVAL:
        return ErrorNumber::BadFileName;
    case ENOSPC:
    case EDQUOT:
        return ErrorNumber::DiskFull;
    case EIO:
        return ErrorNumber::DeviceIOError;
    case ENOMEDIUM:
    case ENODEV:
    case ENXIO:
    case ENOTCONN:
    case ESTALE:
    case ESHUTDOWN:
        return ErrorNumber::DeviceUnavailable;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
        return ErrorNumber::PermissionDenied;
    case EROFS:
    case EFBIG:
    case EISDIR:
    case ELOOP:
    case EXDEV:
        return ErrorNumber::PathFileAccessError;
    case EMFILE:
    case ENFILE:
        return ErrorNumber::TooManyFiles;
    default:
        return ErrorNumber::InternalError;
    }
}

QString plainReason(int err)
{
    switch (err) {
    case ENOENT:
        return QStringLiteral("the file or folder does not exist");
    case ENOTDIR:
        return QStringLiteral("a part of the folder path is not a folder");
    case ENAMETOOLONG:
        return QStringLiteral("the name is too long for this drive");
    case EILSEQ:
    case EINVAL:
        return QStringLiteral("the name cannot be used on this drive");
    case ENOSPC:
        return QStringLiteral("the drive is full");
    case EDQUOT:
        return QStringLiteral("your storage allowance on this drive is used up");
    case EIO:
        return QStringLiteral("the drive reported a read or write error; it may be damaged or "
                              "may have been removed");
    case ENOMEDIUM:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
        return QStringLiteral("the drive is not there any more; it may have been removed");
    case ENOTCONN:
    case ESTALE:
        return QStringLiteral("the connection to the drive was lost");
    case EACCES:
    case EPERM:
        return QStringLiteral("you do not have permission to use this file or folder");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("the file is in use by another program");
    case EROFS:
        return QStringLiteral("the drive is write-protected (read-only)");
    case EFBIG:
        return QStringLiteral("the file is too large for this drive's format");
    case EISDIR:
        return QStringLiteral("a folder stands where the file should be");
    case ELOOP:
        return QStringLiteral("the path loops through links");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("too many files are open");
    default:
        return QString::fromLocal8Bit(std::strerror(err));
    }
}

} // namespace km
