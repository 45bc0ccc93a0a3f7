#pragma once

#include "core/variant_profile.h"

namespace km {

// Starts a program of the given variant: its main window over the current folder, then the event
// loop; or, where the command line asks for it, a run or a check with no window (see
// command_line.h). Returns the exit code.
int startProgram(int argc, char** argv, const VariantProfile& profile);

} // namespace km
