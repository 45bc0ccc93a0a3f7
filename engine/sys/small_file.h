#pragma once

// One of the program's small files in a folder (a record, a note, a lock, a mark), read as
// anything found on a drive is: never through a link, never waiting on a pipe or opening a
// terminal, and no more than a limit (the rest, if any, is not read); and written whole.

#include "engine/sys/system_calls.h"

#include <QByteArray>

#include <sys/stat.h>

namespace km {

// The file's first limit bytes; fails with ENOENT when there is none, EISDIR when something other
// than a plain file stands under the name, or the errno of another failure. Where info is given,
// it takes what the file read was, as its own descriptor tells it.
SysResult<QByteArray> readSmallFile(
    SystemCalls& calls, int folder, const char* name, qsizetype limit, struct stat* info = nullptr);

// The same of a file already open: its first limit bytes, read from where it stands.
SysResult<QByteArray> readOpenSmallFile(SystemCalls& calls, int fd, qsizetype limit);

// Writes all of a text into an open file, as many calls as it takes; a drive that takes nothing
// is full (ENOSPC).
SysResult<void> writeWhole(SystemCalls& calls, int fd, const QByteArray& text);

// A file of the system's (/proc, /etc), its first limit bytes, following a link as the system's
// own files may be; empty when it cannot be opened, and what was read when a read fails. Read
// through the programs' own calls: these are no part of a run's work.
QByteArray readSystemText(const char* path, qsizetype limit);

} // namespace km
