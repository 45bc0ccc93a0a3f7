#pragma once

// The stream copy: the contents of one open file into another, by the fastest way the two file
// systems allow, pushed to the device in windows as it goes so that memory stays flat and
// progress counts bytes that are on the device.

#include "core/copy_result.h"
#include "engine/copy/copy_buffer.h"
#include "engine/copy/file_in_transit.h"
#include "engine/sys/sys.h"

namespace km {

class ReadBack;

// Copies the whole source into out and returns the number of bytes copied. Each window of the
// copy is pushed to the device and dropped from the cache as the copy goes; only the last one
// may still wait for the caller's flush. Where a check is given, the source is hashed into
// file.sourceHash as it is read, and each window on the device is read back by the check while
// the next one is being written.
Result<qint64> copyStream(SystemCalls& calls, int in, int out, FileInTransit& file, ReadBack* check,
    CopyBuffer& buffer, const StageWatch& watch);

} // namespace km
