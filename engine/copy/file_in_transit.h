#pragma once

// One file of the pair on its way from its source to its place: what was found out about both
// ends, its names in the folder that receives it, and how a failure of any step is told.

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/error_numbers.h"
#include "engine/copy/pair_entry.h"
#include "engine/sys/sys.h"

#include <QByteArray>

#include <sys/stat.h>

namespace km {

struct FileInTransit {
    const FileTransfer* transfer = nullptr;
    int index = 0; // 0 for "data.mdb", 1 for "Datapay.mdb"
    int sourceFolder = -1; // the folder the source is read from; not owned
    QByteArray sourceName;
    struct stat source { }; // the source as it was when its copy began
    struct stat folderInfo { };
    PairEntry entry; // its names there
    struct stat existing { }; // the file being replaced, when there is one
    QByteArray sourceHash; // the source's contents as they were read, for the check

    CopyFailure failure(CopyFailureKind kind, int err, CopySide side, ErrorNumber number) const;
    // A failed system call: the error number and kind follow from the errno.
    CopyFailure systemFailure(int err, CopySide side) const;
    // A failed call on the source, its file or its folder: one that is not there, or has a name
    // the drive cannot take, is a missing source; anything else is a failure of the drive.
    CopyFailure sourceFailure(int err) const;
};

// The failure of a run stopped on request.
CopyFailure cancelledFailure(const FileInTransit& file);

} // namespace km
