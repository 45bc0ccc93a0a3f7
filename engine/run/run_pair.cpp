#include "engine/run/run_pair.h"

#include "engine/sys/sys.h"

#include <fcntl.h>

namespace km {

RunPair::RunPair(const TransferPair& pair, SystemCalls& calls)
    : calls_(calls)
    , direction_(pair[0].direction)
{
    for (std::size_t i = 0; i < pair.size(); ++i) {
        files_[i].transfer = &pair[i];
        files_[i].index = int(i);
        files_[i].sourceName = encoded(pair[i].fileName);
    }
}

// What a restore reads is on the chosen drive, and a link there may lead to any file of this
// computer: it is never followed. A backup reads the user's own working folder, where a link
// the user made is followed as it always was.
int RunPair::sourceLookup() const
{
    return writesSums() ? 0 : AT_SYMLINK_NOFOLLOW;
}

CopyFailure RunPair::sourceIsLink(const FileInTransit& file) const
{
    CopyFailure failure = file.failure(
        CopyFailureKind::SourceIsLink, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
    const SysResult<std::string> target
        = calls_.readLink(file.sourceFolder, file.sourceName.constData());
    if (target)
        failure.linkTarget = pathText(QByteArray::fromStdString(*target));
    return failure;
}

CopyFailure RunPair::sameFileFailure(const FileInTransit& file)
{
    return file.failure(
        CopyFailureKind::SameFile, 0, CopySide::Destination, ErrorNumber::PathFileAccessError);
}

CopyFailure RunPair::sourceChanged(const FileInTransit& file)
{
    return file.failure(
        CopyFailureKind::SourceChanged, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
}

} // namespace km
