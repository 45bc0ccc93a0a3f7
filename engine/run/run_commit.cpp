#include "engine/run/run_commit.h"

#include "core/path_text.h"
#include "engine/sys/sys.h"

#include <algorithm>

namespace km {

RunCommit::RunCommit(RunPair& pair, const RunFolders& folders, RunSums& sums)
    : pair_(pair)
    , folders_(folders)
    , sums_(sums)
    , calls_(pair.calls())
    , files_(pair.files())
{
}

Outcome RunCommit::note(const QByteArray& runId)
{
    if (const SysResult<void> noted = noteRun(calls_, folders_.destination(), runId); !noted)
        return files_[0].systemFailure(noted.error(), CopySide::Destination);
    noted_ = true;
    return {};
}

PairEntries RunCommit::entries() const
{
    PairEntries pair { files_[0].entry, files_[1].entry };
    if (pair_.writesSums())
        pair.push_back(sums_.entry());
    return pair;
}

Outcome RunCommit::commit()
{
    PairEntries pair = entries();
    committing_ = true;
    std::vector<FileHandle> written;
    if (FileHandle sums = sums_.takeWritten(); sums.valid())
        written.push_back(std::move(sums));
    Outcome committed = commitPair(calls_, folders_.destination(), pair, std::move(written));
    if (committed.ok())
        return {};
    const CopyFailure& fault = committed.failure();
    // The sums file's step is told as the folder's: it is the program's own file, not the user's.
    const auto named = std::find_if(files_.begin(), files_.end(),
        [&](const FileInTransit& file) { return pathText(file.entry.target) == fault.fileName; });
    const bool pairFile = !fault.fileName.isEmpty() && named != files_.end();
    const FileInTransit& file = pairFile ? *named : files_[0];
    CopyFailure failure = file.systemFailure(fault.err, CopySide::Destination);
    failure.kind = CopyFailureKind::System;
    failure.left = fault.left;
    // A step of the folder's (the record, a flush of the folder) rather than of one file.
    if (!pairFile)
        failure.fileName.clear();
    return failure;
}

} // namespace km
