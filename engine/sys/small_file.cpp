/*
 * Reads small texts up to a limit and writes texts whole, looping because one call may move fewer
 * bytes than asked. readSmallFile checks the type on the opened descriptor and leaves the reading
 * to readOpenSmallFile. The first two readers and the writer pass a failure on, while
 * readSystemText keeps what it has.
 */
#include "engine/sys/small_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace km {

SysResult<QByteArray> readSmallFile(
    SystemCalls& calls, int folder, const char* name, qsizetype limit, struct stat* info)
{
    KM_TRY(const FileHandle file,
        calls.open(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    KM_TRY(const struct stat found, calls.stat(file.get()));
    if (!S_ISREG(found.st_mode))
        return SysError { EISDIR };
    if (info)
        *info = found;
    return readOpenSmallFile(calls, file.get(), limit);
}

SysResult<QByteArray> readOpenSmallFile(SystemCalls& calls, int fd, qsizetype limit)
{
    // The whole limit is allocated before the first read, so the limit also sets the memory used.
    QByteArray text(limit, '\0');
    qsizetype got = 0;
    while (got < text.size()) {
        KM_TRY(
            const std::size_t n, calls.read(fd, text.data() + got, std::size_t(text.size() - got)));
        if (n == 0)
            break;
        got += qsizetype(n);
    }
    text.truncate(got);
    return text;
}

SysResult<void> writeWhole(SystemCalls& calls, int fd, const QByteArray& text)
{
    qsizetype written = 0;
    while (written < text.size()) {
        KM_TRY(const std::size_t n,
            calls.write(fd, text.constData() + written, std::size_t(text.size() - written)));
        // Without this exit, a write that takes nothing would be repeated forever.
        if (n == 0)
            return SysError { ENOSPC };
        written += qsizetype(n);
    }
    return {};
}

QByteArray readSystemText(const char* path, qsizetype limit)
{
    SystemCalls& calls = systemCalls();
    const SysResult<FileHandle> file = calls.open(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (!file)
        return {};
    // Read into the text itself, grown as it fills, so each piece is read in place.
    constexpr qsizetype piece = 16384;
    QByteArray text;
    qsizetype got = 0;
    while (got < limit) {
        // With a large limit, the text starts at 16384 bytes; after a read of 1000 only 15384 are
        // free, so it doubles to 32768.
        if (text.size() - got < piece)
            text.resize(std::min(limit, std::max(text.size() * 2, got + piece)));
        const SysResult<std::size_t> n
            = calls.read(file->get(), text.data() + got, std::size_t(text.size() - got));
        if (!n || *n == 0)
            break;
        got += qsizetype(*n);
    }
    text.truncate(got);
    return text;
}

} // namespace km
