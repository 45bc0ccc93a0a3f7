#pragma once

// The check of a backup folder: the backup in it and each earlier backup kept there, each read
// whole and compared with the sums file the backup left beside its pair. It reads only: nothing
// is written, not even a lock, so a stick that is write-protected or a folder another run is
// writing into can be checked (what such a run replaces meanwhile shows as a file that changed
// while it was read). Everything in the folder is taken as anything found on a drive is: no link
// is followed below the folder named, a sums file is read bounded and trusted only when it is
// exactly one a backup writes, and a file is read only when its size is the one its sums give.

#include "engine/sys/sys.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace km {

enum class BackupState {
    Whole, // both files are there and are what the sums say
    Damaged, // a file is missing, not a plain file, or differs from the sums; see problems
    WithoutSums, // no sums file: a backup made before backups kept one, or by hand
    SumsUnusable, // a sums file that cannot be read or trusted; see problems
    Unreadable, // a file could not be read to its end; see problems
};

struct BackupCheck {
    QString folder; // as the folder named, followed by the earlier backup's place in it
    BackupState state = BackupState::Whole;
    QDateTime made; // when the backup was made, as its sums say; invalid without sums
    // What is wrong, one plain sentence a file ("data.mdb differs from its sums").
    QStringList problems;
};

struct BackupChecks {
    int err = 0; // the folder named could not be opened: the errno
    bool stopped = false; // stopped says so between two reads
    QList<BackupCheck>
        backups; // the folder's own backup first, then the earlier ones, oldest first
};

// Checks the backup in a folder and every earlier backup kept in it. A folder holding neither
// file of a pair and no sums is no backup and is not listed. stopped is asked between two reads
// of a file; a caller that watches a drive which may stop answering uses it as the sign that
// reading goes on.
BackupChecks checkBackups(
    const QString& folder, SystemCalls* calls = nullptr, const std::function<bool()>& stopped = {});

} // namespace km
