// Which mounts are drives and what each tells of itself (its label, its model, its free space,
// the shares a desktop mounted), whether a drive's root answers, and the Drives the two lists
// share: the drive that holds a path and the folder last shown on each. How a drive is shown in
// the list is volume_text.cpp's.

#include "platform/drives.h"

#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "core/path_text.h"
#include "core/system_mounts.h"
#include "platform/drive_probe.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace km {

namespace {

// udev escapes unusual characters in /dev/disk/by-label names as \xHH.
QString unescapeHex(const QString& name)
{
    return unescapeDigits(name.toUtf8(), "x", 2, 16);
}

bool isSystemPlace(const QString& mountPoint)
{
    if (isKernelPlace(mountPoint))
        return true;
    return isUnder(mountPoint, QStringLiteral("/run"))
        && !isUnder(mountPoint, QStringLiteral("/run/media"));
}

// The network shares a desktop mounted for its user: GVFS's FUSE bridge and kio-fuse, each one
// mount that holds a folder a share.
bool isDesktopShares(const MountEntry& entry)
{
    return shareBridgeOf(entry.fsType) != ShareBridge::None;
}

// The shares inside a desktop's share mount, with readable names: GVFS keeps one folder a share
// ("smb-share:server=nas,share=backup"); kio-fuse one folder a protocol, then a host, then the
// share ("smb/nas/backup").
QList<Volume> sharesIn(const MountEntry& entry)
{
    const QByteArray root = pathBytes(entry.mountPoint);
    const bool kio = shareBridgeOf(entry.fsType) == ShareBridge::KioFuse;
    const std::optional<QList<Volume>> shares = probeWithin<QList<Volume>>(root, [root, kio] {
        QList<Volume> found;
        const auto list = [](const QByteArray& folder) {
            QList<QByteArray> names;
            if (DIR* dir = ::opendir(folder.constData())) {
                while (const dirent* item = ::readdir(dir)) {
                    if (item->d_name[0] != '.')
                        names << QByteArray(item->d_name);
                }
                ::closedir(dir);
            }
            return names;
        };
        for (const QByteArray& first : list(root)) {
            if (!kio) {
                found << Volume(pathText(root + '/' + first), shareName(pathText(first)));
                continue;
            }
            for (const QByteArray& host : list(root + '/' + first)) {
                for (const QByteArray& share : list(root + '/' + first + '/' + host)) {
                    found << Volume(pathText(root + '/' + first + '/' + host + '/' + share),
                        QStringLiteral("%1 on %2").arg(pathText(share), pathText(host)));
                }
            }
        }
        return found;
    });
    return shares.value_or(QList<Volume>());
}

QHash<QString, QString> labelsByDevice()
{
    QHash<QString, QString> labels;
    QDirIterator it(QStringLiteral("/dev/disk/by-label"), QDir::System | QDir::Files);
    while (it.hasNext()) {
        it.next();
        const QFileInfo link = it.fileInfo();
        labels.insert(link.canonicalFilePath(), unescapeHex(link.fileName()));
    }
    return labels;
}

// The model of the device behind a mount, as the kernel names it; empty where there is none.
QString modelOf(const QString& deviceId)
{
    for (const char* where : { "/device/model", "/../device/model" }) {
        QFile model(QStringLiteral("/sys/dev/block/%1%2").arg(deviceId, QLatin1StringView(where)));
        if (model.open(QIODevice::ReadOnly))
            return QString::fromUtf8(model.readAll().trimmed());
    }
    return {};
}

// The file system's own label, where it can tell it (ext4, btrfs, xfs); empty otherwise.
QString fileSystemLabel(const QByteArray& mountPoint)
{
    const int fd = ::open(mountPoint.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    char label[FSLABEL_MAX + 1] = {};
    const bool ok = ::ioctl(fd, FS_IOC_GETFSLABEL, label) == 0;
    ::close(fd);
    return ok ? QString::fromUtf8(label) : QString();
}

// Whether a drive's root answers: done, or the errno of a failure that means it is not ready.
SysResult<void> rootFailureOf(const QByteArray& path)
{
    struct statfs info { };
    if (::statfs(path.constData(), &info) != 0)
        return SysError { errno };
    // A root the user may not list is still a ready drive; only a device that does not answer
    // makes it not ready.
    DIR* dir = ::opendir(path.constData());
    if (!dir) {
        if (isNotReadyErrno(errno))
            return SysError { errno };
        return {};
    }
    errno = 0;
    while (::readdir(dir) != nullptr) { }
    const int readFailure = errno;
    ::closedir(dir);
    if (isNotReadyErrno(readFailure))
        return SysError { readFailure };
    return {};
}

} // namespace

QString shareName(const QString& folderName)
{
    // "kind:key=value,key=value"; the share and its server make the name a user knows.
    const qsizetype colon = folderName.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return folderName;
    const QString kind = folderName.left(colon);
    QHash<QString, QString> keys;
    for (const QString& pair : folderName.mid(colon + 1).split(QLatin1Char(','))) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        if (equals > 0)
            keys.insert(
                pair.left(equals), QUrl::fromPercentEncoding(pair.mid(equals + 1).toUtf8()));
    }
    const QString host = keys.value(QStringLiteral("server"), keys.value(QStringLiteral("host")));
    const QString share = keys.value(QStringLiteral("share"), keys.value(QStringLiteral("volume")));
    if (!share.isEmpty() && !host.isEmpty())
        return QStringLiteral("%1 on %2").arg(share, host);
    if (!host.isEmpty())
        return QStringLiteral("%1 (%2)").arg(host, kind);
    return folderName;
}

bool isFolder(const QString& path)
{
    const QByteArray bytes = pathBytes(path);
    return probeWithin<bool>(bytes, [bytes] {
        struct stat info { };
        return ::stat(bytes.constData(), &info) == 0 && S_ISDIR(info.st_mode);
    }).value_or(false);
}

QList<MountEntry> selectDrives(const QList<MountEntry>& table)
{
    // A later mount on the same point hides the earlier one.
    QList<MountEntry> visible;
    for (const MountEntry& entry : table) {
        if (!isDesktopShares(entry)
            && (isPseudoFileSystem(entry.fsType) || isSystemPlace(entry.mountPoint)
                || isSystemMount(entry.mountPoint, entry.fsType, entry.source)))
            continue;
        visible.removeIf(
            [&](const MountEntry& seen) { return seen.mountPoint == entry.mountPoint; });
        visible.append(entry);
    }
    // A device mounted twice is one drive: keep the mount of its whole file system, or the first.
    QList<MountEntry> drives;
    for (const MountEntry& entry : visible) {
        const auto same = std::find_if(drives.begin(), drives.end(),
            [&](const MountEntry& kept) { return kept.deviceId == entry.deviceId; });
        if (same == drives.end())
            drives.append(entry);
        else if (same->root != QLatin1StringView("/") && entry.root == QLatin1StringView("/"))
            *same = entry;
    }
    return drives;
}

QList<Volume> SystemVolumeSource::volumes() const
{
    // The kernel's table is never empty: it holds the root at least.
    const QList<MountEntry> table = mountTable();
    if (table.isEmpty())
        return { { QStringLiteral("/"), {} } };
    const QList<MountEntry> drives = selectDrives(table);
    QList<Volume> volumes;
    const QString ownShares = QStringLiteral("/run/user/%1/").arg(::getuid());
    for (const MountEntry& entry : drives) {
        if (isDesktopShares(entry)) {
            // Only this user's desktop's shares, each one a drive.
            if (entry.mountPoint.startsWith(ownShares))
                volumes << sharesIn(entry);
            continue;
        }
        Volume volume(entry.mountPoint);
        volume.source = entry.source;
        volume.deviceId = entry.deviceId;
        volumes << volume;
    }
    return volumes;
}

void SystemVolumeSource::describe(QList<Volume>& volumes) const
{
    // What the system knows of each device: its label and its model.
    const QHash<QString, QString> labels = labelsByDevice();
    for (Volume& volume : volumes) {
        if (volume.deviceId.isEmpty())
            continue;
        volume.label = labels.value(QFileInfo(volume.source).canonicalFilePath());
        volume.model = modelOf(volume.deviceId);
    }
    // Each drive is asked at once, so one that does not answer holds up the others only once.
    const auto deadline = std::chrono::steady_clock::now() + probeLimit;
    for (Volume& volume : volumes) {
        const QByteArray path = pathBytes(volume.mountPoint);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Empty when the drive did not answer in time; holding no figure when it answered
        // without one.
        const std::optional<std::optional<qint64>> free = probeWithin<std::optional<qint64>>(
            path,
            [path]() -> std::optional<qint64> {
                struct statvfs space { };
                if (::statvfs(path.constData(), &space) != 0)
                    return std::nullopt;
                return freeBytesOf(space);
            },
            std::max(left, std::chrono::milliseconds(0)));
        volume.answering = free.has_value();
        volume.freeBytes = free.value_or(std::nullopt);
        if (volume.label.isEmpty() && volume.answering)
            volume.label = probeWithin<QString>(
                path, [path] { return fileSystemLabel(path); }, std::chrono::milliseconds(200))
                               .value_or(QString());
    }
}

SysResult<void> SystemVolumeSource::rootFailure(const QString& mountPoint) const
{
    const QByteArray path = pathBytes(mountPoint);
    // A drive that does not answer in time is not ready.
    return probeWithin<SysResult<void>>(path, [path] {
        return rootFailureOf(path);
    }).value_or(SysError { ETIMEDOUT });
}

Drives::Drives(std::unique_ptr<VolumeSource> source)
    : source_(std::move(source))
{
}

void Drives::refresh()
{
    readVolumes();
}

void Drives::readVolumes() const
{
    volumes_ = source_->volumes();
    read_ = true;
    described_ = false;
    for (const QString& folder : std::exchange(rememberedEarly_, {}))
        keepFolder(folder);
}

const QList<Volume>& Drives::mounted() const
{
    if (!read_)
        readVolumes();
    return volumes_;
}

const QList<Volume>& Drives::volumes() const
{
    mounted();
    if (!described_) {
        source_->describe(volumes_);
        described_ = true;
    }
    return volumes_;
}

QString Drives::driveOf(const QString& path) const
{
    QString best;
    for (const Volume& volume : mounted()) {
        if (isUnder(path, volume.mountPoint) && volume.mountPoint.size() > best.size())
            best = volume.mountPoint;
    }
    return best;
}

bool Drives::isDrive(const QString& text) const
{
    const QList<Volume>& volumes = mounted();
    return std::any_of(volumes.begin(), volumes.end(),
        [&](const Volume& volume) { return volume.mountPoint == text; });
}

QString Drives::currentFolder(const QString& drive) const
{
    mounted();
    const QString folder = currentFolders_.value(drive, drive);
    if (folder != drive && !isFolder(folder))
        return drive;
    return folder;
}

void Drives::rememberFolder(const QString& folder)
{
    if (read_)
        keepFolder(folder);
    else
        rememberedEarly_ << folder;
}

void Drives::keepFolder(const QString& folder) const
{
    const QString drive = driveOf(folder);
    if (!drive.isEmpty())
        currentFolders_.insert(drive, folder);
}

Outcome Drives::checkReady(const QString& drive) const
{
    const SysResult<void> root = source_->rootFailure(drive);
    if (root)
        return {};
    const int err = root.error();
    if (isNotReadyErrno(err))
        return choiceFailure(ErrorNumber::DeviceUnavailable, drive, err);
    return choiceFailure(errorNumberForErrno(err, CopySide::Source), drive, err);
}

} // namespace km
