#pragma once

// Work that asks a drive something (a probe, the start-up repair of the working folder) runs on a
// thread of its own and is waited for at most a time limit, through the engine's one such helper
// (engine/sys/thread_answer.h): the drive's answer is that helper's, under the name the window
// and the probes use.

#include "engine/sys/sys.h"

namespace km {

template <typename T> using DriveAnswer = ThreadAnswer<T>;

} // namespace km
