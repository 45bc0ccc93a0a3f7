#pragma once

// Who holds a file open. Before a run reads or replaces the pair, and before a repair moves a
// file, the holders wing answers whether another program writes to a file the run reads, or has
// a file the run replaces open at all (through a descriptor or a mapping), and names that program
// where it can; while a file is copied, it tells whether a program opened it for writing. It asks
// the kernel by a lease on the file, reads the kernel's tables of other processes only to name a
// holder or where a lease cannot tell, and never touches another file's drive.

#include "engine/holders/open_files.h"
#include "engine/holders/write_watch.h"
