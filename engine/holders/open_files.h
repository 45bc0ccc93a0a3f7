#pragma once

// Other programs that hold a file open. Nothing on Linux locks a file by itself, so before a
// run replaces or copies a data file it looks for any other process that has the file open,
// mapped into its memory as shared, or locked (a Windows program under Wine takes its locks
// there), so that a file still being written is never copied or replaced.
//
// Which process holds which file is learnt only from what the kernel keeps in memory: the link
// text of each /proc/PID/fd entry, the mount and inode of a descriptor in /proc/PID/fdinfo, and
// the shared mappings of /proc/PID/maps. Nothing of another process is stat'ed, since a stat
// asks that file's own drive, and a network share or FUSE drive that stopped answering would
// then stop the run too, whichever drives the run itself uses.

#include "engine/sys/sys.h"
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace km {

// A file asked about: its name in an open folder, and the file found there.
struct WatchedFile {
    int folder = -1;
    QByteArray name;
    struct stat info { };
};

struct FileHolder {
    int file = 0; // which of the files asked about
    pid_t pid = 0; // 0 when a lock tells of a holder but not which process it is
    QString command; // the program's command name, empty when it is not known
};

// How the mappings of a process are read: asked of the kernel one shared file mapping at a time
// (Linux 6.11 and later; older kernels fall back to the text by themselves), or always as the
// text of /proc/PID/maps, as older kernels need.
enum class MappingsRead { Asked, AsText };

// What a test puts into a check; the programs leave it empty.
struct HolderHooks {
    // Called on each reader of /proc as it starts, on its own thread; a test throws from it
    // to stand for a fault inside the program there.
    std::function<void()> readerStarts;
};

// The first other process found holding a lock on one of the files, holding it open or having it
// mapped as shared; none when no other process does (or none that this user may see). Locks are
// asked of the file itself, through the run's calls, so a lock taken by another user's program
// counts too; what the kernel tells of other processes is read from /proc. What a reader of
// /proc throws on its own thread (a failed allocation) is thrown again here, on the caller's,
// unless another reader found a holder: a reader's fault never turns into an answer that no
// other process holds a file.
std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files,
    MappingsRead mappings = MappingsRead::Asked, SystemCalls& calls = systemCalls(),
    const HolderHooks& hooks = {});

} // namespace km
