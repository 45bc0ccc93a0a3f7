#pragma once

// The check of a copy: read back from the device through a descriptor of its own and compared
// with the source as it was read. On the kernel's own file systems each flushed window is read
// back while the next is being written, so the check costs little more than the one read of the
// copy it needs. Elsewhere (FUSE drivers, network shares) a reader opened while the file is
// still being written may be shown an old view of it, so the copy is read back once it is
// flushed and closed, as a new reader would see it.

#include "platform/content_hash.h"
#include "platform/copy_result.h"
#include "platform/stream_copy.h"

namespace km {

class ReadBack {
public:
    ReadBack(const FileInTransit& file, CopyBuffer& buffer);

    // Whether windows are read back while the copy is being written.
    bool alongside() const { return alongside_; }
    // Reads back what lies before end: written, on the device and out of the cache. Does
    // nothing where the copy is read back only once it is closed.
    Outcome through(qint64 end, const StageWatch& watch);
    // Reads back the rest of the flushed copy and compares it with the source.
    Outcome finish(const StageWatch& watch);
    // Bytes of the copy read back so far.
    qint64 checked() const { return checked_; }

private:
    // Opens the copy for reading past the cache where its file system allows that (O_DIRECT);
    // elsewhere what is read back is dropped from the cache behind the reading.
    Outcome open();
    Result<qint64> readAt(qint64 length);
    void dropRead(qint64 from, qint64 to) const;

    const FileInTransit& file_;
    CopyBuffer& buffer_;
    bool alongside_ = false;
    FileHandle copy_;
    bool direct_ = false;
    ContentHash hash_;
    qint64 checked_ = 0;
};

} // namespace km
