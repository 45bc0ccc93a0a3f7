#pragma once

// The copy of one file of the pair to its temporary name beside its destination, and the check
// of that copy read back from the device. It owns what a file in transit is (its two ends and its
// names in the folder that receives it), how a step's failure is told (with the Outcome and
// Result of core/copy_result.h), the buffers, the stream copy with its flush windows, and the
// read-back. It never renames a file into place: that is the commit's.

#include "core/copy_result.h"
#include "engine/copy/copy_buffer.h"
#include "engine/copy/file_in_transit.h"
#include "engine/copy/pair_entry.h"
#include "engine/copy/read_back.h"
#include "engine/copy/stream_copy.h"
