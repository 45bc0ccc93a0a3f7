/*
 * Reads the start of a plain file in an already open folder into memory, telling failure through
 * an error number.
 */
#include "engine/small_file.h"

#include "engine/file_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

// Check err, not the result: an empty file also gives empty bytes, with err 0. A longer file is
// cut at limit without an error; with limit 101, 101 bytes back means it holds more than 100.
QByteArray readSmallFile(
    FolderCalls& calls, int folder, const char* name, qsizetype limit, int& err)
{
    // Without O_NONBLOCK a FIFO under this name would stall the open until a writer came.
    FileHandle file(
        calls.openAt(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        err = errno;
        return {};
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) {
        err = errno;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        err = EISDIR;
        return {};
    }
    QByteArray text(limit, '\0');
    qsizetype got = 0;
    // A read may return less than asked, so only 0 counts as the end.
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, std::size_t(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            return {};
        }
        if (n == 0)
            break;
        got += n;
    }
    err = 0;
    text.truncate(got);
    return text;
}

} // namespace km
