/*
 * Opens a name once and takes its type, size, time and hash from that one descriptor, so they
 * describe the same file even when the name is replaced meanwhile.
 */
#include "engine/sys/file_digest.h"

#include "engine/sys/content_hash.h"
#include "engine/sys/file_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace km {

SysResult<FileDigest> digestOf(SystemCalls& calls, int folder, const QByteArray& name,
    Digest digest, const std::function<bool()>& stopped)
{
    KM_TRY(const FileHandle file,
        calls.open(
            folder, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    KM_TRY(const struct stat info, calls.stat(file.get()));
    if (!S_ISREG(info.st_mode))
        return SysError { EISDIR };
    FileDigest found { qint64(info.st_size), info.st_mtim, {} };
    if (digest == Digest::SizeAndTime)
        return found;
    ContentHash hash;
    std::vector<char> buffer(std::size_t(1) << 20);
    qint64 total = 0;
    while (true) {
        if (stopped && stopped())
            return SysError { ECANCELED };
        KM_TRY(const std::size_t n, calls.read(file.get(), buffer.data(), buffer.size()));
        if (n == 0)
            break;
        hash.add(buffer.data(), qint64(n));
        total += qint64(n);
    }
    // A file of 100 bytes at the stat that gives 120 before its end is refused, as the hash would
    // cover other bytes than the size recorded.
    if (total != found.size)
        return SysError { ESTALE };
    found.hash = hash.result();
    return found;
}

} // namespace km
