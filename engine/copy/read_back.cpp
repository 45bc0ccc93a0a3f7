#include "engine/copy/read_back.h"

#include "core/file_system_kinds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/vfs.h>
#include <unistd.h>

namespace km {

namespace {

// Reads past the cache must start and end on the device's block boundaries; this suits every
// block size in use.
constexpr qint64 directAlignment = 4096;

// Where every reader sees the one page cache, the copy is read back while it is written.
bool sharesOneCache(SystemCalls& calls, int folder)
{
    const SysResult<struct statfs> info = calls.fileSystemOf(folder);
    if (!info)
        return false;
    return sharesOnePageCache(static_cast<quint32>(info->f_type));
}

} // namespace

ReadBack::ReadBack(const FileInTransit& file, CopyBuffer& buffer, SystemCalls& calls)
    : file_(file)
    , buffer_(buffer)
    , calls_(calls)
    , alongside_(sharesOneCache(calls, file.entry.folder))
{
}

ReadBack::~ReadBack()
{
    stopWorker(true);
}

Outcome ReadBack::open()
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const char* name = file_.entry.temporary.constData();
    SysResult<FileHandle> opened = calls_.open(file_.entry.folder, name, flags | O_DIRECT);
    direct_ = opened.ok();
    if (!direct_)
        opened = calls_.open(file_.entry.folder, name, flags);
    if (!opened)
        return file_.systemFailure(opened.error(), CopySide::Destination);
    copy_ = std::move(opened).value();
    return {};
}

Result<qint64> ReadBack::readAt(qint64 length)
{
    while (true) {
        const SysResult<std::size_t> got
            = calls_.readBack(copy_.get(), buffer_.data(), std::size_t(length), checked());
        if (got)
            return qint64(*got);
        // A drive that will not read past the cache here is read through it from now on; a
        // failure then is the drive's own.
        if (direct_ && calls_.setStatusFlags(copy_.get(), O_RDONLY | O_NONBLOCK)) {
            direct_ = false;
            continue;
        }
        return file_.systemFailure(got.error(), CopySide::Destination);
    }
}

void ReadBack::dropRead(qint64 from, qint64 to) const
{
    if (!direct_ && to > from)
        (void)calls_.advise(copy_.get(), from, to - from, POSIX_FADV_DONTNEED);
}

Outcome ReadBack::readUpTo(qint64 end, const StageWatch* watch)
{
    qint64 reported = checked();
    qint64 dropped = reported;
    while (checked() < end) {
        if (watch && watch->cancelled && watch->cancelled())
            return cancelledFailure(file_);
        Result<qint64> got = readAt(std::min(CopyBuffer::size, end - checked()));
        if (!got.ok())
            return std::move(got).outcome();
        if (got.value() == 0)
            break;
        hash_.add(buffer_.data(), got.value());
        checked_.store(checked() + got.value(), std::memory_order_relaxed);
        if (checked() - reported >= progressStep) {
            // Dropped a step behind the reading: pages the kernel has only just read are not
            // on its lists yet, and would stay.
            dropRead(dropped, reported);
            dropped = reported;
            reported = checked();
            if (watch && watch->progressed)
                watch->progressed(reported);
        }
    }
    dropRead(dropped, checked());
    return {};
}

std::exception_ptr ReadBack::workerFault() const
{
    // Handed to the copying thread, which ends the run with it: a check that did not end is
    // never taken for one that passed.
    return worker_ && worker_->waitFor(std::chrono::milliseconds(0)) ? worker_->fault() : nullptr;
}

void ReadBack::readAlong()
{
    // An abandoned check stops within a step of the reading.
    const StageWatch abandon { {}, [this] { return abandoned_.load(); } };
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return abandoned_ || stopping_ || target_ > checked(); });
        if (abandoned_ || target_ <= checked())
            return;
        const qint64 end = target_;
        lock.unlock();
        Outcome read = readUpTo(end, &abandon);
        lock.lock();
        if (!read.ok()) {
            failed_ = std::move(read);
            return;
        }
        // The copy ends before what was written to it: it is not what was written.
        if (checked() < end) {
            failed_ = mismatch();
            return;
        }
    }
}

void ReadBack::stopWorker(bool abandon)
{
    if (!worker_)
        return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned_ = abandoned_ || abandon;
    }
    wake_.notify_all();
    // The thread reads the drive the copying thread writes to, and uses this check: the copying
    // thread waits for it as for its own writes there, and a run that a drive keeps waiting is
    // left to end on its own by whoever started it.
    while (!worker_->waitFor(std::chrono::seconds(1))) { }
    fault_ = worker_->fault();
    worker_.reset();
}

Outcome ReadBack::through(qint64 end)
{
    if (!alongside_)
        return {};
    if (!copy_.valid()) {
        KM_TRY(open());
        auto worker = std::make_shared<ThreadAnswer<bool>>();
        if (startOnThread<bool>(worker, [this] {
                readAlong();
                return true;
            })) {
            // No thread can be had now: the copy is read back once it is closed, as where the
            // drive does not share one cache.
            alongside_ = false;
            return {};
        }
        worker_ = std::move(worker);
    }
    if (direct_)
        end -= end % directAlignment;
    {
        if (const std::exception_ptr fault = workerFault())
            std::rethrow_exception(fault);
        const std::lock_guard lock(mutex_);
        if (!failed_.ok())
            return failed_;
        target_ = std::max(target_, end);
    }
    wake_.notify_all();
    return {};
}

Outcome ReadBack::finish(const StageWatch& watch)
{
    stopWorker(false);
    if (fault_)
        std::rethrow_exception(fault_);
    if (!failed_.ok())
        return failed_;
    if (!copy_.valid())
        KM_TRY(open());
    if (watch.progressed)
        watch.progressed(checked());
    if (!direct_)
        (void)calls_.advise(copy_.get(), checked(), 0, POSIX_FADV_DONTNEED);
    KM_TRY(readUpTo(std::numeric_limits<qint64>::max(), &watch));
    // Whatever else the kernel read ahead.
    if (!direct_)
        (void)calls_.advise(copy_.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (hash_.result() != file_.sourceHash)
        return mismatch();
    return {};
}

CopyFailure ReadBack::mismatch() const
{
    return file_.failure(
        CopyFailureKind::VerifyMismatch, 0, CopySide::Destination, ErrorNumber::DeviceIOError);
}

} // namespace km
