#pragma once

// Which mounts belong to the operating system rather than to the user's files: the boot
// partitions, the swap area, the images that snap and flatpak packages run from, and the root of
// a read-only system image. None of them is a place to keep a backup, so none is offered as a
// drive. The system disk itself stays a drive through "/". Nothing here asks the system: the
// caller reads the mount table.

#include <QString>

namespace km {

bool isSystemMount(const QString& mountPoint, const QString& fsType, const QString& source);

} // namespace km
