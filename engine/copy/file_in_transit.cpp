/*
 * Turns a failed step of one file's copy into a CopyFailure: an errno is first sorted into an
 * error number and a kind, then failure() adds the file's name and both folders from the transfer.
 */
#include "engine/copy/file_in_transit.h"

#include "core/errno_meaning.h"

namespace km {

// Reads transfer unchecked, so it must be set first; it starts out null.
CopyFailure FileInTransit::failure(
    CopyFailureKind kind, int err, CopySide side, ErrorNumber number) const
{
    CopyFailure failure;
    failure.kind = kind;
    failure.number = toInt(number);
    failure.err = err;
    failure.side = side;
    failure.fileName = transfer->fileName;
    failure.sourceFolder = transfer->sourceFolder;
    failure.destinationFolder = transfer->destinationFolder;
    // Zero means no errno is behind the failure, as when the read-back finds a mismatch.
    if (err != 0)
        failure.reason = plainReason(err);
    return failure;
}

CopyFailure FileInTransit::systemFailure(int err, CopySide side) const
{
    const ErrorNumber number = errorNumberForErrno(err, side);
    // A name the drive cannot take is reported like a missing file, on either side.
    const CopyFailureKind kind = number == ErrorNumber::BadFileName ? CopyFailureKind::MissingSource
                                                                    : CopyFailureKind::System;
    return failure(kind, err, side, number);
}

CopyFailure FileInTransit::sourceFailure(int err) const
{
    // Asked first, because systemFailure() yields MissingSource only for BadFileName and would
    // class other missing-source errnos as System.
    if (const std::optional<ErrorNumber> number = missingSourceNumber(err))
        return failure(CopyFailureKind::MissingSource, err, CopySide::Source, *number);
    return systemFailure(err, CopySide::Source);
}

CopyFailure cancelledFailure(const FileInTransit& file)
{
    // A cancel has no errno, so reason stays unset.
    return file.failure(
        CopyFailureKind::Cancelled, 0, CopySide::Destination, ErrorNumber::UserInterrupt);
}

} // namespace km
