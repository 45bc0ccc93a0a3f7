#pragma once

#include "core/variant_profile.h"

namespace km {

// Starts a program of the given variant: its main window over the current folder, then the event
// loop. Returns the exit code.
int startProgram(char* programPath, const VariantProfile& profile);

} // namespace km
