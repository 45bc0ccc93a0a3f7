#pragma once

// Other programs that hold a file open. Nothing on Linux locks a file by itself, so before a
// run replaces or copies a data file it looks for any other process that has the file open or
// holds a lock on it (a Windows program under Wine takes its locks there), so that a file still
// being written is never copied or replaced.

#include <QList>
#include <QString>

#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace km {

struct FileHolder {
    int file = 0; // which of the files asked about
    pid_t pid = 0;
    QString command; // the program's command name
};

// The first other process found holding one of the files; none when no other process does (or
// none that this user may see).
std::optional<FileHolder> otherHolder(const QList<struct stat>& files);

// The processes that hold a lock on a file, from the text of /proc/locks.
QList<pid_t> lockHolders(const QByteArray& locks, const struct stat& file);

} // namespace km
