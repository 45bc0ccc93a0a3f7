#pragma once

// The check of a copy: read back from the device through a descriptor of its own and compared
// with the source as it was read. On the kernel's own file systems each flushed window is read
// back on a thread of the check's own while the copy goes on writing the next ones, so the check
// costs little more than the one read of the copy it needs, and often less. Elsewhere (FUSE
// drivers, network shares) a reader opened while the file is still being written may be shown an
// old view of it, so the copy is read back once it is flushed and closed, as a new reader would
// see it.

#include "core/copy_result.h"
#include "engine/copy/copy_buffer.h"
#include "engine/copy/file_in_transit.h"
#include "engine/sys/sys.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace km {

class ReadBack {
public:
    ReadBack(const FileInTransit& file, CopyBuffer& buffer, SystemCalls& calls);
    // A check left unfinished (the copy failed or was cancelled) stops its thread first.
    ~ReadBack();
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // Hands on what lies before end to be read back: written, on the device and out of the
    // cache. Does nothing where the copy is read back only once it is closed. Returns the
    // failure of a part read back so far, if there is one, and throws again on the caller's
    // thread what the check's own thread threw.
    Outcome through(qint64 end);
    // Reads back the rest of the flushed copy and compares it with the source; throws again
    // what the check's own thread threw.
    Outcome finish(const StageWatch& watch);
    // Bytes of the copy read back so far.
    qint64 checked() const { return checked_.load(std::memory_order_relaxed); }

private:
    // Opens the copy for reading past the cache where its file system allows that (O_DIRECT);
    // elsewhere what is read back is dropped from the cache behind the reading.
    Outcome open();
    Result<qint64> readAt(qint64 length);
    // Reads and hashes up to end, or to the end of the file where that comes first, reporting
    // each step to the watch where one is given.
    Outcome readUpTo(qint64 end, const StageWatch* watch);
    void dropRead(qint64 from, qint64 to) const;
    CopyFailure mismatch() const;
    // The check's own thread, started through the one thread helper, which keeps what escapes
    // it for the copying thread.
    void readAlong();
    // What the check's own thread threw, once it has ended.
    std::exception_ptr workerFault() const;
    // Waits for the thread to end; with abandon, it ends after the step it is in.
    void stopWorker(bool abandon);

    const FileInTransit& file_;
    CopyBuffer& buffer_;
    SystemCalls& calls_;
    bool alongside_ = false;
    FileHandle copy_;
    std::atomic<bool> direct_ {
        false
    }; // set on opening; cleared where a read past the cache fails
    ContentHash hash_;
    std::atomic<qint64> checked_ { 0 };

    // Shared with the thread that reads back while the copy goes on.
    std::shared_ptr<ThreadAnswer<bool>> worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    qint64 target_ = 0; // read back up to here
    bool stopping_ = false; // nothing more is handed on; the thread ends once it has caught up
    std::atomic<bool> abandoned_ { false }; // the thread ends after the step it is in
    Outcome failed_; // what went wrong on the thread
    std::exception_ptr fault_; // what the thread threw, once it has ended
};

} // namespace km
