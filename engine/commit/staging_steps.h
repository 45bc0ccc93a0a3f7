#pragma once

// The steps of a change to a pair that both the commit and the repair take: flushing the
// folders, putting the previous pair back, finishing either way, and reading what a folder holds
// of the program's own files. Internal to the staging folder.

#include "core/copy_failure.h"
#include "engine/commit/staging_folder.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>

namespace km::staging {

inline constexpr qsizetype recordLimit = 64 * 1024;
// The note holds a few IDs; what is past this is not of the program's making and is not read.
inline constexpr qsizetype noteLimit = 64 * 1024;

// Flushes the folders previous files are kept in, then each folder the pair is renamed in and
// the record's folder, once each.
SysResult<void> syncFolders(SystemCalls& calls, int recordFolder, const PairEntries& entries);

// The second file first, as the change went the other way.
SysResult<void> putBack(SystemCalls& calls, PairEntries& entries);

// With the previous pair in place again: the record goes once that is on the device, and the
// temporary copies go after the record, so that a record never names a copy that is gone.
void finishBack(SystemCalls& calls, int recordFolder, const PairEntries& entries);

// With the new pair in place and on the device: removing the record makes the change, and the
// previous files go after it. Fails when the record could not be removed, so the change is not
// made; what fails after that is left for the next run to tidy.
SysResult<void> finishForward(SystemCalls& calls, int recordFolder, const PairEntries& entries);

QString shown(const QByteArray& name);

QList<FileLeft> whereAre(const PairEntries& entries);

// What stands under the name (not followed if a link); fails with ENOENT when nothing does, with
// another errno when that cannot be told.
SysResult<struct stat> presence(SystemCalls& calls, int folder, const QByteArray& name);

} // namespace km::staging
