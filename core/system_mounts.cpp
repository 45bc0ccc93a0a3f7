#include "core/system_mounts.h"

#include "core/mount_info.h"

#include <QSet>

namespace km {

namespace {

// Folders whose mounts are the system's, and everything mounted below them.
constexpr const char* systemPlaces[] = {
    "/boot", // the kernels, and below it the EFI system partition (/boot/efi)
    "/efi", // the EFI system partition where it is mounted on its own
    "/swap", // a subvolume that holds only the swap file
    "/var/swap",
    "/snap", // each snap package is an image mounted here
    "/var/lib/snapd",
    "/var/lib/flatpak",
};

// File systems that exist only as read-only images of installed software or of the system.
bool isImageFileSystem(const QString& type)
{
    static const QSet<QString> images = {
        QStringLiteral("squashfs"),
        QStringLiteral("erofs"),
        QStringLiteral("cramfs"),
        QStringLiteral("fuse.squashfuse"),
        QStringLiteral("fuse.squashfuse_ll"),
    };
    return images.contains(type);
}

} // namespace

bool isSystemMount(const QString& mountPoint, const QString& fsType, const QString& source)
{
    for (const char* place : systemPlaces) {
        if (isUnder(mountPoint, QString::fromLatin1(place)))
            return true;
    }
    if (fsType == QLatin1StringView("swap"))
        return true;
    // A system that runs from an image has a read-only root made of it (composefs lays one over
    // the real disk); the disk itself is mounted elsewhere and stays a drive.
    return mountPoint == QLatin1StringView("/")
        && (isImageFileSystem(fsType) || source == QLatin1StringView("composefs"));
}

} // namespace km
