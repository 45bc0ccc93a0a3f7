#pragma once

// The commit: the pair (and a backup's sums file) put in place as one change, through a record
// written and flushed before the first rename and removed once the new pair is on the device; and
// the repair, which resolves what a cut-off run left, forward or back, touching only what its
// record proves is its run's own. Also the note of runs by which what a killed run left is found.

#include "engine/commit/staging_folder.h"
