/*
 * Verifies a finished copy by reopening it under its temporary name, hashing it whole and
 * comparing that with the hash of the source; cached pages are dropped first, so that the bytes
 * come from the device and not from memory.
 */
#include "platform/read_back.h"

#include <fcntl.h>

namespace km {

Outcome checkCopy(const FileInTransit& file, CopyBuffer& buffer, const StageWatch& watch)
{
    if (watch.progressed)
        watch.progressed(0);
    FileHandle copy(::openat(file.entry.folder, file.entry.temporary.constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!copy.valid())
        return file.systemFailure(errno, CopySide::Destination);
    ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
    Result<QByteArray> onDevice = hashWhole(
        copy.get(), file, CopySide::Destination, buffer, watch, AfterReading::DropFromCache);
    // The read ahead of the kernel brought in more than was dropped chunk by chunk.
    ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
    // A failed read is passed on as it is, never reported as a mismatch.
    if (!onDevice.ok())
        return std::move(onDevice).outcome();
    if (onDevice.value() != file.sourceHash)
        return file.failure(
            CopyFailureKind::VerifyMismatch, 0, CopySide::Destination, ErrorNumber::DeviceIOError);
    return {};
}

} // namespace km
