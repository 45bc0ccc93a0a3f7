#pragma once

// Other programs that hold a file open. Nothing on Linux locks a file by itself, so before a
// run replaces or copies a data file it looks for any other process that has the file open or
// holds a lock on it (a Windows program under Wine takes its locks there), so that a file still
// being written is never copied or replaced.

#include <QByteArray>
#include <QList>
#include <QString>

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

// The first other process found holding a lock on one of the files or holding it open; none
// when no other process does (or none that this user may see). Locks are asked of the file
// itself, so a lock taken by another user's program counts too.
std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files);

} // namespace km
