#pragma once

#include "core/variant_profile.h"

namespace km {

// Starts a program of the given variant: its main window over the current folder, then the event
// loop. Returns the exit code. Only --version and --help are read from the command line.
int startProgram(int argc, char** argv, const VariantProfile& profile);

} // namespace km
