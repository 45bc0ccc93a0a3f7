#pragma once

// The lock a run holds on each folder it uses: flock (exclusive where it writes, shared where it
// reads) and, where it writes, a lock file naming the computer, its boot and the process, so that
// runs through two mounts of one folder keep each other out too. A lock file of a run that is gone
// is taken over; what another computer's lock file says is only ever a reason to wait.

#include "engine/lock/folder_lock.h"
