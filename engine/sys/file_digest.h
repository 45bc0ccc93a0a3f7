#pragma once

// A whole file as the program knows it without a copy beside it: its size, its modification
// time and, when asked, the hash of its contents (the one a copy is checked with). The file is
// reached as anything on a drive is: never through a link, never waiting on a pipe.

#include "engine/sys/system_calls.h"

#include <QByteArray>

#include <functional>
#include <sys/stat.h>

namespace km {

enum class Digest {
    SizeAndTime, // what the file's entry says; nothing is read
    Contents, // the entry, and the hash of every byte read to the end
};

struct FileDigest {
    qint64 size = 0;
    timespec modified {};
    QByteArray hash; // empty for SizeAndTime
};

// Fails with EISDIR when what stands under the name is not a plain file, with ECANCELED when
// stopped says so between two reads, or with the errno of the call that failed. A file whose
// length changes while it is read fails with ESTALE.
SysResult<FileDigest> digestOf(SystemCalls& calls, int folder, const QByteArray& name,
    Digest digest, const std::function<bool()>& stopped = {});

} // namespace km
