#pragma once

// Drives on this system. A drive is a mounted volume a user can store files on; it is named by
// its mount point (its designation, as "C:" names a drive elsewhere). Each drive remembers a
// current folder: at first its mount point, then wherever the folder list last was on it.
//
// Where the volumes come from is behind VolumeSource, so tests can offer temporary folders as
// drives, one of them not ready. The programs use SystemVolumeSource.

#include "core/copy_result.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <sys/statvfs.h>

class QFontMetrics;

namespace km {

struct Volume {
    Volume(QString point = {}, QString name = {}, QString device = {},
        std::optional<qint64> free = std::nullopt)
        : mountPoint(std::move(point))
        , label(std::move(name))
        , model(std::move(device))
        , freeBytes(free)
    {
    }
    QString mountPoint;
    QString label; // may be empty
    QString model; // the device's model, where the system knows it; may be empty
    std::optional<qint64> freeBytes; // none when it is not known
    bool answering = true; // false when the drive did not answer in time
    // The mount's device as given and as the kernel numbers it ("8:17"), for describing the
    // volume later; empty for the volumes a source names itself.
    QString source;
    QString deviceId;
};

// The text a drive list shows for a volume: what tells it apart (its label, else its device's
// model, else the last name of its mount point), its free space, and its mount point, which
// designates it.
QString volumeText(const Volume& volume);

// The same, made to fit a width in a font, for the closed list: the free space in a shorter form,
// the mount point shortened in its middle with "\u2026" or left out, and at the last the name
// alone, shortened in its middle.
QString volumeTextWithin(const Volume& volume, const QFontMetrics& metrics, int width);

// Picks from the mount table the volumes a user can store files on: no pseudo or system file
// systems, nothing under /proc, /sys, /dev or /run (except /run/media, where some desktops mount
// removable media, and the mounts that hold the network shares a desktop mounted, GVFS's and
// kio-fuse's), none of the system's own mounts (boot, EFI, swap, package images, a read-only
// system image's root; see isSystemMount), and each device once.
QList<MountEntry> selectDrives(const QList<MountEntry>& table);

class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual QList<Volume> volumes() const = 0;
    // Asks each drive what only the drive itself can tell (its free space, the label its file
    // system holds), once a list is to show it.
    virtual void describe(QList<Volume>& volumes) const { Q_UNUSED(volumes); }
    // Whether the drive's root can be read: done, or the errno of the failure.
    virtual SysResult<void> rootFailure(const QString& mountPoint) const = 0;
};

class SystemVolumeSource final : public VolumeSource {
public:
    QList<Volume> volumes() const override;
    void describe(QList<Volume>& volumes) const override;
    SysResult<void> rootFailure(const QString& mountPoint) const override;
};

// The mounted volumes are read the first time anything is asked of them, not when the Drives are
// made: the window is drawn before the system's table of mounts is read.
class Drives {
public:
    explicit Drives(std::unique_ptr<VolumeSource> source);

    // Re-reads the mounted volumes, so that a stick plugged in since appears.
    void refresh();
    // The volumes as the drive list shows them; the drives are asked the first time after each
    // refresh, so that finding which drive holds a folder waits for none of them.
    const QList<Volume>& volumes() const;

    // The drive whose mount point is the longest leading folder of an absolute path; empty when
    // no drive holds it.
    QString driveOf(const QString& path) const;
    bool isDrive(const QString& text) const;

    // The drive's current folder, or its mount point when that folder is gone.
    QString currentFolder(const QString& drive) const;
    // Kept, without reading the volumes, until they are read.
    void rememberFolder(const QString& folder);

    // Fails with 68 when the drive's device is not ready, or with the number of any other
    // failure to read its root.
    Outcome checkReady(const QString& drive) const;

private:
    void readVolumes() const;
    const QList<Volume>& mounted() const;
    void keepFolder(const QString& folder) const;

    std::unique_ptr<VolumeSource> source_;
    // Read on first use; described on first use by a list: what the drives tell of themselves is
    // not needed to find one.
    mutable QList<Volume> volumes_;
    mutable bool read_ = false;
    mutable bool described_ = false;
    mutable QHash<QString, QString> currentFolders_;
    // Folders remembered before the volumes were read, in order, each to go to its drive then.
    mutable QStringList rememberedEarly_;
};

// The readable name of a share from the name of its folder in GVFS's FUSE bridge:
// "smb-share:server=nas,share=backup" is "backup on nas", "sftp:host=nas,user=ann" is
// "nas (sftp)".
QString shareName(const QString& folderName);

// True when the path names a folder (or a link to one) that answers in time.
bool isFolder(const QString& path);

} // namespace km
