#pragma once

// A run: the copy of the pair between the working folder and the chosen folder, from its checks
// to its commit, over the other wings (the seam, the holders, the copy, the lock, the commit and
// the kept pairs), and the start-up repair of a working folder. This is the engine's face for the
// programs: copyPair and repairFolderAtStart, and checkBackups, the check of a backup folder
// that reads only.

#include "engine/run/backup_check.h"
#include "engine/run/file_copy.h"
