#include "engine/run/file_copy.h"

namespace km {

RunRequest requestFor(
    const VariantProfile& profile, const ChosenFolder& chosen, const QString& workingFolder)
{
    RunRequest request;
    request.pair = planTransfers(profile.direction, chosen.folder, workingFolder);
    CopyOptions& options = request.options;
    options.chosenFolder = chosen.folder;
    options.chosenDevice = chosen.device;
    options.chosenMountPoint = chosen.mountPoint;
    options.chosenMountDevice = chosen.mountDevice;
    // A backup must outlast the computer being turned off; a restore may come from anywhere.
    options.refuseVolatileDestination = profile.direction == CopyDirection::ToChosenFolder;
    // A run keeps the pair it replaces: a restore so that the wrong backup restored can be
    // undone, a backup so that a damaged working pair never wipes out the last good backup.
    options.keepReplacedIn = toQString(profile.replacedFolderName);
    options.keepCount = profile.keptPairs;
    return request;
}

CopyReport copyPair(const RunRequest& request, CopyMonitor* monitor)
{
    return copyPair(request.pair, request.options, monitor);
}

} // namespace km
