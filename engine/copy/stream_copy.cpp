#include "engine/copy/stream_copy.h"

#include "engine/copy/read_back.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace km {

namespace {

constexpr std::size_t pageSize = 4096;
// Within one file system the kernel copies this much per call.
constexpr qint64 rangeChunk = qint64(8) << 20;
// Written data are pushed to the device in windows of this size, and the pages dropped from the
// cache once they are there.
constexpr qint64 flushWindow = qint64(8) << 20;

bool isFallbackErrno(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF
        || err == ETXTBSY;
}

bool isRangeFlushUnsupported(int err)
{
    return err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP;
}

Result<qint64> readSome(SystemCalls& calls, int fd, qint64 offset, const FileInTransit& file,
    CopySide side, CopyBuffer& buffer)
{
    const SysResult<std::size_t> got
        = calls.readAt(fd, buffer.data(), std::size_t(CopyBuffer::size), offset);
    if (!got)
        return file.systemFailure(got.error(), side);
    return qint64(*got);
}

Outcome writeAll(SystemCalls& calls, int out, qint64 offset, qint64 length,
    const FileInTransit& file, CopyBuffer& buffer)
{
    qint64 written = 0;
    while (written < length) {
        const SysResult<std::size_t> n = calls.writeAt(
            out, buffer.data() + written, std::size_t(length - written), offset + written);
        if (!n)
            return file.systemFailure(n.error(), CopySide::Destination);
        if (*n == 0)
            return file.systemFailure(ENOSPC, CopySide::Destination);
        written += qint64(*n);
    }
    return {};
}

// Keeps one window being written back while the one before is waited for and, where the copy
// is checked, read back.
class FlushWindows {
public:
    FlushWindows(SystemCalls& calls, int out, const FileInTransit& file, ReadBack* check,
        const StageWatch& watch)
        : calls_(calls)
        , out_(out)
        , file_(file)
        , check_(check)
        , watch_(watch)
    {
    }

    Outcome advance(qint64 done)
    {
        if (done - windowStart_ < flushWindow)
            return {};
        return startWindow(done);
    }

    // The last window is started on its way while the one before it is waited for and read
    // back; the caller's flush of the whole file waits for the last one, and its check reads
    // it back.
    Outcome finish(qint64 done)
    {
        if (done > windowStart_)
            KM_TRY(startWriting(done));
        if (pendingStart_ >= 0)
            KM_TRY(await());
        return {};
    }

private:
    // Starts writing back what was written since the window began.
    Outcome startWriting(qint64 done)
    {
        const SysResult<void> started
            = calls_.syncRange(out_, windowStart_, done - windowStart_, SYNC_FILE_RANGE_WRITE);
        if (!started && !isRangeFlushUnsupported(started.error()))
            return file_.systemFailure(started.error(), CopySide::Destination);
        return {};
    }

    Outcome startWindow(qint64 done)
    {
        KM_TRY(startWriting(done));
        if (pendingStart_ >= 0)
            KM_TRY(await());
        pendingStart_ = windowStart_;
        pendingEnd_ = done;
        windowStart_ = done;
        return {};
    }

    Outcome await()
    {
        constexpr unsigned int waitAll
            = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        const SysResult<void> flushed
            = calls_.syncRange(out_, pendingStart_, pendingEnd_ - pendingStart_, waitAll);
        if (!flushed) {
            if (!isRangeFlushUnsupported(flushed.error()))
                return file_.systemFailure(flushed.error(), CopySide::Destination);
            // Where ranges cannot be flushed the whole file is.
            if (const SysResult<void> whole = calls_.syncData(out_); !whole)
                return file_.systemFailure(whole.error(), CopySide::Destination);
        }
        (void)calls_.advise(out_, pendingStart_, pendingEnd_ - pendingStart_, POSIX_FADV_DONTNEED);
        if (check_)
            KM_TRY(check_->through(pendingEnd_));
        if (watch_.progressed)
            watch_.progressed(pendingEnd_);
        pendingStart_ = -1;
        return {};
    }

    SystemCalls& calls_;
    int out_;
    const FileInTransit& file_;
    ReadBack* check_;
    const StageWatch& watch_;
    qint64 windowStart_ = 0;
    qint64 pendingStart_ = -1; // a window whose writeback was started but not waited for
    qint64 pendingEnd_ = 0;
};

// Leaves the source's pages in the cache as the copy found them: what only the copy brought in
// (read ahead included) is dropped a window behind the reading, and what the user had there
// stays. Where the system will not tell which pages are cached (it tells only the file's owner,
// or a user who may write to it), nothing is dropped.
class SourceCacheAsFound {
public:
    SourceCacheAsFound(SystemCalls& calls, int fd, qint64 size)
        : calls_(calls)
        , fd_(fd)
    {
        if (size <= 0 || !calls.access(AT_FDCWD, procPath(fd).constData(), W_OK))
            return;
        SysResult<std::vector<unsigned char>> pages = calls.cachedPages(fd, std::size_t(size));
        if (pages)
            resident_ = std::move(pages).value();
    }

    // Drops what the copy alone brought in before upTo. Whole windows are dropped: the cache
    // holds a file in runs of pages (up to megabytes long), and a run is dropped only whole.
    void dropBefore(qint64 upTo)
    {
        const std::size_t end = std::min(resident_.size(),
            std::size_t(std::max<qint64>(upTo, 0) / flushWindow) * pagesPerWindow);
        drop(dropped_, end);
        dropped_ = std::max(dropped_, end);
    }

    // Drops, over the whole file, what the copy alone brought in, whatever it read ahead last.
    void finish() { drop(0, resident_.size()); }

private:
    static constexpr std::size_t pagesPerWindow = std::size_t(flushWindow) / pageSize;

    void drop(std::size_t page, std::size_t end) const
    {
        while (page < end) {
            if (resident_[page] & 1) {
                ++page;
                continue;
            }
            const std::size_t first = page;
            while (page < end && !(resident_[page] & 1))
                ++page;
            (void)calls_.advise(fd_, qint64(first * pageSize), qint64((page - first) * pageSize),
                POSIX_FADV_DONTNEED);
        }
    }

    static QByteArray procPath(int fd) { return "/proc/self/fd/" + QByteArray::number(fd); }

    SystemCalls& calls_;
    int fd_;
    std::vector<unsigned char> resident_; // per page, as the copy found it: bit 0 when cached
    std::size_t dropped_ = 0; // pages before this one are as found
};

// The hash of a whole open file, read through the buffer.
Result<QByteArray> hashWhole(SystemCalls& calls, int fd, const FileInTransit& file, CopySide side,
    CopyBuffer& buffer, const StageWatch& watch)
{
    ContentHash hash;
    SourceCacheAsFound cache(calls, fd, file.source.st_size);
    qint64 offset = 0;
    while (true) {
        if (watch.cancelled && watch.cancelled())
            return cancelledFailure(file);
        Result<qint64> got = readSome(calls, fd, offset, file, side, buffer);
        if (!got.ok())
            return std::move(got).outcome().failure();
        if (got.value() == 0)
            break;
        hash.add(buffer.data(), got.value());
        offset += got.value();
        cache.dropBefore(offset - flushWindow);
    }
    cache.finish();
    return hash.result();
}

} // namespace

char* CopyBuffer::data()
{
    // Page-aligned: the kernel copies to and from an aligned buffer markedly faster.
    if (!data_)
        data_.reset(static_cast<char*>(std::aligned_alloc(pageSize, std::size_t(size))));
    return data_.get();
}

Result<qint64> copyStream(SystemCalls& calls, int in, int out, FileInTransit& file, ReadBack* check,
    CopyBuffer& buffer, const StageWatch& watch)
{
    const qint64 size = file.source.st_size;
    if (watch.progressed)
        watch.progressed(0);
    if (watch.cancelled && watch.cancelled())
        return cancelledFailure(file);
    const bool sameFileSystem = file.folderInfo.st_dev == file.source.st_dev;

    // Within one file system a clone shares the blocks and costs next to nothing.
    if (sameFileSystem && size > 0 && calls.cloneFile(out, in)) {
        if (check) {
            Result<QByteArray> sum
                = hashWhole(calls, in, file, CopySide::Source, buffer, { {}, watch.cancelled });
            if (!sum.ok())
                return std::move(sum).outcome().failure();
            file.sourceHash = sum.value();
        }
        return size;
    }
    (void)calls.advise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

    ContentHash sum;
    // Where the copy is checked, the source is read once, hashed as it is written; letting the
    // kernel copy it would mean reading it all again to hash it.
    bool useRange = sameFileSystem && !check;
    qint64 done = 0;
    FlushWindows windows(calls, out, file, check, watch);
    SourceCacheAsFound cache(calls, in, size);
    while (true) {
        if (watch.cancelled && watch.cancelled())
            return cancelledFailure(file);
        qint64 moved = 0;
        if (useRange) {
            const SysResult<std::size_t> n
                = calls.copyRange(in, done, out, done, std::size_t(rangeChunk));
            if (!n) {
                if (isFallbackErrno(n.error())) {
                    useRange = false;
                    continue;
                }
                return file.systemFailure(n.error(), CopySide::Destination);
            }
            moved = qint64(*n);
        } else {
            Result<qint64> got = readSome(calls, in, done, file, CopySide::Source, buffer);
            if (!got.ok())
                return std::move(got).outcome().failure();
            moved = got.value();
            KM_TRY(writeAll(calls, out, done, moved, file, buffer));
            if (check)
                sum.add(buffer.data(), moved);
        }
        if (moved == 0)
            break;
        done += moved;
        KM_TRY(windows.advance(done));
        cache.dropBefore(done - flushWindow);
    }
    cache.finish();
    if (check)
        file.sourceHash = sum.result();
    KM_TRY(windows.finish(done));
    return done;
}

} // namespace km
