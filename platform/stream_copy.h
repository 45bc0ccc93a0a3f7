#pragma once

// The stream copy: the contents of one open file into another, by the fastest way the two file
// systems allow, pushed to the device in windows as it goes so that memory stays flat and
// progress counts bytes that are on the device.

#include "platform/copy_result.h"
#include "platform/file_in_transit.h"

#include <QByteArray>

#include <cstdlib>
#include <functional>
#include <memory>

namespace km {

// One page-aligned buffer, reused for every read and write of a run.
class CopyBuffer {
public:
    static constexpr qint64 size = qint64(1) << 20;
    char* data();

private:
    std::unique_ptr<char, decltype(&std::free)> data_ { nullptr, &std::free };
};

// How a stage reports its progress (bytes of the file done) and learns of a Cancel.
struct StageWatch {
    std::function<void(qint64)> progressed;
    std::function<bool()> cancelled;
};

// Copies the whole source into out, flushed to the device, and returns the number of bytes
// copied. Where hash is asked for, file.sourceHash holds the source's contents as they were read.
Result<qint64> copyStream(
    int in, int out, FileInTransit& file, bool hash, CopyBuffer& buffer, const StageWatch& watch);

// What becomes of the pages a whole-file read brought into the cache: a source stays as the user
// had it; a copy read back to check it leaves the cache as it found it.
enum class AfterReading { KeepInCache, DropFromCache };

// The hash of a whole open file, read through the buffer.
Result<QByteArray> hashWhole(int fd, const FileInTransit& file, CopySide side, CopyBuffer& buffer,
    const StageWatch& watch, AfterReading after = AfterReading::KeepInCache);

// The failure of a run stopped on request.
CopyFailure cancelledFailure(const FileInTransit& file);

} // namespace km
