#pragma once

// Who holds a file open. Before a run reads or replaces the pair, and before a repair moves a
// file, the holders wing answers whether another program has one of the watched files open (for
// reading or writing, through a descriptor or a mapping), and names that program where it can.
// It reads the kernel's tables of other processes and never touches the watched files' drive.

#include "engine/holders/open_files.h"
