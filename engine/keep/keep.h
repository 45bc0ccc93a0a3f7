#pragma once

// The pairs a run keeps when it replaces one ("Replaced by restore", "Earlier backups"): the
// folder of each run's kept pair, its mark, their order, their pruning, and the room they can give
// back. Only folders the program made, holding only what it put there, are ever removed.

#include "engine/keep/kept_pairs.h"
