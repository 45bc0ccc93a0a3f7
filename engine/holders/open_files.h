#pragma once

// Other programs that hold a file open. Nothing on Linux locks a file by itself, so before a
// run replaces or copies a data file it asks whether another program holds it: for a file it
// copies, whether any program has it open for writing (a reader does not stop a backup); for a
// file it replaces, whether any program has it open, mapped or locked at all (a Windows program
// under Wine takes its locks there).
//
// The kernel answers first, in constant time: a lock on the file, then a lease (see lease.h),
// which sees every process, another user's too. Only where the lease found a holder, to name it,
// or where a lease cannot tell (an overlay, a network file system, a file this user does not own,
// not a regular file), are the other processes read from what the kernel keeps in memory: the
// link text of each /proc/PID/fd entry, the mount and inode of a descriptor in /proc/PID/fdinfo,
// and the shared mappings of /proc/PID/maps. Nothing of another process is stat'ed, since a stat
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

// What is asked of a file: whether another program may be writing to it, as of a file a run
// copies (a reader, a viewer or an indexer, does not count), or whether another program holds it
// at all, as of a file a run replaces or moves.
enum class HeldFor { Writing, Anything };

// A file asked about: its name in an open folder, the file found there, and what is asked of it.
struct WatchedFile {
    int folder = -1;
    QByteArray name;
    struct stat info { };
    HeldFor asked = HeldFor::Anything;
};

struct FileHolder {
    int file = 0; // which of the files asked about
    pid_t pid = 0; // 0 when a lock tells of a holder but not which process it is
    QString command; // the program's command name, empty when it is not known
    bool byLock = false; // found by a lock it holds on the file, rather than by the file open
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
    // False: no lease is asked, and /proc is read as where a lease cannot tell.
    bool askLease = true;
};

// The first other program found holding one of the files as asked: by a lock, or as the lease
// tells (open for writing, or open at all), named from /proc where it can be; none when no other
// process does. A holder the lease found that /proc does not show (another user's program, as
// this user reads /proc) is told with pid 0 and no name. Where the lease cannot tell, the file
// counts as held when another process has it open or mapped as shared, as /proc shows to this
// user. What a reader of /proc throws on its own thread (a failed allocation) is thrown again
// here, on the caller's, unless another reader found a holder: a reader's fault never turns into
// an answer that no other process holds a file.
std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files,
    MappingsRead mappings = MappingsRead::Asked, SystemCalls& calls = systemCalls(),
    const HolderHooks& hooks = {});

} // namespace km
