#pragma once

// What a failed system call means to the user. One table sorts each errno into a Trouble; the
// error number a service returns, whether a drive counts as not ready, whether a source counts as
// missing, the reason in plain words and the next step to suggest all follow from the Trouble, so
// they can never disagree.

#include "core/copy_side.h"
#include "core/error_numbers.h"

#include <QString>

#include <optional>

namespace km {

enum class Trouble {
    Missing, // the file or folder is not there
    NotAFolder, // a part of the path is not a folder
    NameTooLong,
    BadName, // a name the drive cannot take
    DriveFull,
    QuotaUsed,
    DeviceError, // the device reported a read or write error
    DeviceGone, // the device is not there any more
    ConnectionLost, // a network or FUSE drive stopped answering
    NoPermission,
    InUse,
    ReadOnly,
    TooLarge, // too large for the drive's format or a size limit
    IsFolder, // a folder or another kind of file stands where the file should be
    LinkLoop,
    TooManyOpen,
    NotSupported, // the drive cannot do what was asked
    Other,
};

Trouble troubleOf(int err);

// The error number a service returns for an errno.
ErrorNumber errorNumberForErrno(int err, CopySide side);

// Whether a failure to reach a source (its file or its folder) means there is no source to copy,
// told by the number to report: a name that is not there or leads through something that is not
// a folder is a missing file (53), a name the drive cannot take a bad file name (52). None for
// any other errno, which is a failure of the drive, not a missing source.
std::optional<ErrorNumber> missingSourceNumber(int err);

// True when the errno means the drive's device is not there or not answering: a drive that
// fails so is not ready.
bool isNotReadyErrno(int err);

// The system's reason for an errno, in words a bookkeeper can act on.
QString plainReason(int err);

} // namespace km
