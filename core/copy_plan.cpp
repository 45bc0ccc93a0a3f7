/*
 * Builds the two file transfers of a run from the folder texts by plain concatenation; nothing
 * here touches the drive. The direction alone decides which folder is the source and which the
 * destination.
 */
#include "core/copy_plan.h"

#include "core/shared_texts.h"

namespace km {

namespace {

FileTransfer transferFor(CopyDirection direction, const QString& chosenFolderText,
    const QString& workingFolder, const char* suffix)
{
    const QString suffixText = QString::fromUtf8(suffix);
    const QString chosenSide = chosenFolderText + suffixText;
    const QString workingSide = workingFolder + suffixText;
    // The suffix begins with the separator, so dropping its first character leaves the bare name:
    // "/data.mdb" gives "data.mdb".
    const QString fileName = suffixText.mid(1);
    switch (direction) {
    case CopyDirection::ToChosenFolder:
        return { workingSide, chosenSide, fileName, workingFolder, chosenFolderText, direction };
    case CopyDirection::ToWorkingFolder:
        return { chosenSide, workingSide, fileName, chosenFolderText, workingFolder, direction };
    }
    // Both directions return above; a new one needs its own case, since reaching this point is
    // undefined behaviour.
    Q_UNREACHABLE();
}

} // namespace

TransferPair planTransfers(
    CopyDirection direction, const QString& chosenFolderText, const QString& workingFolder)
{
    return { transferFor(direction, chosenFolderText, workingFolder, texts::dataFileSuffix),
        transferFor(direction, chosenFolderText, workingFolder, texts::payFileSuffix) };
}

} // namespace km
