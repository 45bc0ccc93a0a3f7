#pragma once

// The check of a copy: read back from the device through a new descriptor, once its pages have
// left the cache, and compared with the source as it was read.

#include "platform/copy_result.h"
#include "platform/stream_copy.h"

namespace km {

Outcome checkCopy(const FileInTransit& file, CopyBuffer& buffer, const StageWatch& watch);

} // namespace km
