#include "platform/file_copy.h"

#include "platform/content_hash.h"
#include "platform/drives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace km {

namespace {

// One buffer of this size is reused for every read and write across file systems.
constexpr qint64 bufferSize = qint64(1) << 20;
constexpr std::size_t pageSize = 4096;
// Within one file system the kernel copies this much per call.
constexpr qint64 rangeChunk = qint64(8) << 20;
// Written data are pushed to the device in windows of this size, and the pages dropped from the
// cache once they are there, so memory stays flat and progress counts bytes on the device.
constexpr qint64 flushWindow = qint64(8) << 20;
// FAT cannot hold a file of 4 GiB or more.
constexpr qint64 fatFileLimit = qint64(4) << 30;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : fd_(fd)
    {
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the file and returns close's errno, or 0; a failed close can mean lost writes.
    int close()
    {
        const int fd = std::exchange(fd_, -1);
        if (fd < 0)
            return 0;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString fileNameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool isFallbackErrno(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF
        || err == ETXTBSY;
}

bool isFatFileSystem(const QString& type)
{
    static const QStringList fat = {QStringLiteral("vfat"), QStringLiteral("msdos"),
                                    QStringLiteral("fat"), QStringLiteral("umsdos"),
                                    QStringLiteral("fuse.fusefat"), QStringLiteral("fusefat")};
    return fat.contains(type);
}

// The mount point a desktop gives removable media, /media/USER/NAME or /run/media/USER/NAME,
// that holds the folder; empty when the folder lies elsewhere.
QString removableMountPoint(const QString& folder)
{
    static const QRegularExpression pattern(QStringLiteral("^(/run)?/media/[^/]+/[^/]+"));
    const QRegularExpressionMatch match = pattern.match(QDir::cleanPath(folder));
    return match.hasMatch() ? match.captured(0) : QString();
}

// One file of the pair on its way.
struct Staged {
    const FileTransfer* transfer = nullptr;
    QString target;          // the file to replace: the destination, or the file its link names
    QString targetFolder;
    QByteArray targetName;   // within the target folder
    FileHandle folder;       // the target folder, held open so every step works in the same one
    struct stat folderInfo {};
    struct stat source {};   // the source as it was before the copy
    bool targetExists = false;
    struct stat existing {}; // the file being replaced, when there is one
    QByteArray temporary;    // the new copy's name in the folder until it is renamed into place
    QByteArray sourceHash;
};

class PairCopier {
public:
    PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
        : options_(options)
        , monitor_(monitor)
    {
        for (std::size_t i = 0; i < pair.size(); ++i)
            files_[i].transfer = &pair[i];
    }

    PairCopier(const PairCopier&) = delete;
    PairCopier& operator=(const PairCopier&) = delete;

    ~PairCopier()
    {
        for (const Staged& file : files_) {
            if (!file.temporary.isEmpty())
                ::unlinkat(file.folder.get(), file.temporary.constData(), 0);
        }
    }

    void run()
    {
        // Nothing is written until both sources are there and the destination can take them.
        for (Staged& file : files_)
            checkSource(file);
        checkChosenDrive();
        for (Staged& file : files_)
            resolveTarget(file);
        pairTotal_ = files_[0].source.st_size + files_[1].source.st_size;
        workTotal_ = options_.verify ? 2 * pairTotal_ : pairTotal_;
        checkRoom();
        for (int i = 0; i < int(files_.size()); ++i)
            stage(files_[std::size_t(i)], i);
        // Past this point the run completes or fails; it is no longer stopped on request.
        checkCancel(files_[1]);
        checkChosenDrive();
        for (const Staged& file : files_)
            checkFolderStillThere(file);
        commit();
    }

private:
    [[noreturn]] void fail(CopyFailureKind kind, const Staged& file, int err, CopySide side,
                           ErrorNumber number)
    {
        CopyFailure failure;
        failure.kind = kind;
        failure.number = toInt(number);
        failure.err = err;
        failure.side = side;
        failure.fileName = file.transfer->fileName;
        failure.sourceFolder = file.transfer->sourceFolder;
        failure.destinationFolder = file.transfer->destinationFolder;
        failure.chosenFolder = options_.chosenFolder;
        if (err != 0)
            failure.reason = plainReason(err);
        failure.needed = needed_;
        failure.available = available_;
        throw CopyError(failure);
    }

    [[noreturn]] void failSystem(const Staged& file, int err, CopySide side)
    {
        const FileRole role = side == CopySide::Source ? FileRole::Source : FileRole::Destination;
        const ErrorNumber number = errorNumberForErrno(err, role);
        // A name the drive cannot take is reported like a missing file, on either side.
        const CopyFailureKind kind =
            number == ErrorNumber::BadFileName ? CopyFailureKind::MissingSource : CopyFailureKind::System;
        fail(kind, file, err, side, number);
    }

    void checkSource(Staged& file)
    {
        const QByteArray path = encoded(file.transfer->source);
        if (::stat(path.constData(), &file.source) != 0) {
            const int err = errno;
            const ErrorNumber number = errorNumberForErrno(err, FileRole::Source);
            if (number == ErrorNumber::FileNotFound || number == ErrorNumber::BadFileName
                || number == ErrorNumber::PathNotFound) {
                fail(CopyFailureKind::MissingSource, file, err, CopySide::Source,
                     number == ErrorNumber::BadFileName ? number : ErrorNumber::FileNotFound);
            }
            failSystem(file, err, CopySide::Source);
        }
        // A folder or a device under the data file's name is not the data file.
        if (!S_ISREG(file.source.st_mode))
            fail(CopyFailureKind::MissingSource, file, 0, CopySide::Source, ErrorNumber::FileNotFound);
    }

    // The chosen folder must still be on the drive it was chosen on: a stick pulled out leaves
    // an empty mount point on the system disk, and a copy into it would land there.
    void checkChosenDrive()
    {
        if (options_.chosenFolder.isEmpty())
            return;
        const Staged& first = files_[0];
        const QString mountPoint = removableMountPoint(options_.chosenFolder);
        if (!mountPoint.isEmpty()) {
            const std::optional<quint64> mounted = deviceOf(mountPoint);
            if (!mounted || mounted == deviceOf(folderOf(mountPoint)))
                fail(CopyFailureKind::DriveMissing, first, 0, CopySide::Destination,
                     ErrorNumber::DeviceUnavailable);
        }
        // A folder that is gone altogether is reported by the step that needs it.
        const std::optional<quint64> now = deviceOf(options_.chosenFolder);
        if (options_.chosenDevice && now && now != options_.chosenDevice)
            fail(CopyFailureKind::DriveChanged, first, 0, CopySide::Destination,
                 ErrorNumber::DeviceUnavailable);
    }

    void resolveTarget(Staged& file)
    {
        // A destination that is a symbolic link stays one: the file it points to is replaced.
        file.target = file.transfer->destination;
        for (int hops = 0; hops < 40; ++hops) {
            struct stat link {};
            if (::lstat(encoded(file.target).constData(), &link) != 0 || !S_ISLNK(link.st_mode))
                break;
            file.target = QFileInfo(file.target).symLinkTarget();
        }
        file.targetFolder = folderOf(file.target);
        file.targetName = encoded(fileNameOf(file.target));

        file.folder = FileHandle(::open(encoded(file.targetFolder).constData(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!file.folder.valid())
            failSystem(file, errno, CopySide::Destination);
        if (::fstat(file.folder.get(), &file.folderInfo) != 0)
            failSystem(file, errno, CopySide::Destination);
        removeStaleTemporaries(file);

        if (::fstatat(file.folder.get(), file.targetName.constData(), &file.existing, 0) == 0) {
            file.targetExists = true;
            if (file.existing.st_dev == file.source.st_dev && file.existing.st_ino == file.source.st_ino)
                fail(CopyFailureKind::SameFile, file, 0, CopySide::Destination,
                     ErrorNumber::PathFileAccessError);
            if (!S_ISREG(file.existing.st_mode))
                failSystem(file, EISDIR, CopySide::Destination);
        } else if (errno != ENOENT) {
            failSystem(file, errno, CopySide::Destination);
        }
    }

    // A format that can hold each file, and room for both new copies beside the old ones.
    void checkRoom()
    {
        for (const Staged& file : files_) {
            if (file.source.st_size >= fatFileLimit
                && isFatFileSystem(fileSystemType(quint64(file.folderInfo.st_dev))))
                fail(CopyFailureKind::TooLargeForDrive, file, 0, CopySide::Destination,
                     ErrorNumber::PathFileAccessError);
        }
        for (const Staged& file : files_) {
            qint64 need = 0;
            for (const Staged& other : files_) {
                if (other.folderInfo.st_dev == file.folderInfo.st_dev)
                    need += other.source.st_size;
            }
            struct statvfs space {};
            if (::fstatvfs(file.folder.get(), &space) != 0)
                continue;
            const qint64 available = qint64(space.f_bavail) * qint64(space.f_frsize);
            if (available < need) {
                needed_ = need;
                available_ = available;
                fail(CopyFailureKind::NoRoom, file, 0, CopySide::Destination, ErrorNumber::DiskFull);
            }
        }
    }

    // The folder's path must still lead to the folder the copies were written into.
    void checkFolderStillThere(const Staged& file)
    {
        struct stat now {};
        if (::stat(encoded(file.targetFolder).constData(), &now) != 0)
            failSystem(file, errno, CopySide::Destination);
        if (now.st_dev != file.folderInfo.st_dev || now.st_ino != file.folderInfo.st_ino)
            fail(CopyFailureKind::DriveChanged, file, 0, CopySide::Destination,
                 ErrorNumber::DeviceUnavailable);
    }

    static QByteArray temporaryPrefix(const Staged& file)
    {
        return "." + file.targetName + ".partial-";
    }

    // A run cut short by a drive that went away leaves its temporary file on that drive; the
    // next run into the same folder removes it. Only names of this form are touched.
    static void removeStaleTemporaries(const Staged& file)
    {
        const int fd = ::openat(file.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        const QByteArray prefix = temporaryPrefix(file);
        QList<QByteArray> stale;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name.startsWith(prefix) && name.size() <= prefix.size() + 6)
                stale.append(name);
        }
        for (const QByteArray& name : std::as_const(stale))
            ::unlinkat(file.folder.get(), name.constData(), 0);
        ::closedir(dir);
    }

    FileHandle createTemporary(Staged& file)
    {
        const QByteArray base = temporaryPrefix(file);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray candidate =
                base + QByteArray::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 16);
            const int fd = ::openat(file.folder.get(), candidate.constData(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                file.temporary = candidate;
                return FileHandle(fd);
            }
            if (errno != EEXIST)
                failSystem(file, errno, CopySide::Destination);
        }
        failSystem(file, EEXIST, CopySide::Destination);
    }

    void stage(Staged& file, int index)
    {
        FileHandle in(::open(encoded(file.transfer->source).constData(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) {
            const int err = errno;
            if (err == ENOENT)
                fail(CopyFailureKind::MissingSource, file, err, CopySide::Source, ErrorNumber::FileNotFound);
            failSystem(file, err, CopySide::Source);
        }
        struct stat before {};
        if (::fstat(in.get(), &before) != 0)
            failSystem(file, errno, CopySide::Source);
        file.source = before;

        FileHandle out = createTemporary(file);
        const qint64 copied = copyContents(in.get(), out.get(), file, index);
        carryMetadata(out.get(), file);
        if (::fsync(out.get()) != 0)
            failSystem(file, errno, CopySide::Destination);
        // The copy's pages leave the cache, so what is read back comes from the device.
        ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
        if (const int err = out.close())
            failSystem(file, err, CopySide::Destination);

        // A source written to while it was read gives a copy that matches no moment of it.
        struct stat after {};
        if (::fstat(in.get(), &after) != 0)
            failSystem(file, errno, CopySide::Source);
        if (copied != before.st_size || after.st_size != before.st_size
            || !sameTime(after.st_mtim, before.st_mtim) || !sameTime(after.st_ctim, before.st_ctim))
            fail(CopyFailureKind::SourceChanged, file, 0, CopySide::Source,
                 ErrorNumber::PathFileAccessError);
        copiedBefore_ += copied;
        if (options_.verify)
            checkCopy(file, index);
    }

    void checkCancel(const Staged& file)
    {
        if (monitor_ && monitor_->cancelRequested())
            fail(CopyFailureKind::Cancelled, file, 0, CopySide::Destination, ErrorNumber::UserInterrupt);
    }

    void report(int index, CopyPhase phase, qint64 fileDone)
    {
        if (!monitor_)
            return;
        CopyProgress progress;
        progress.fileIndex = index;
        progress.fileName = files_[std::size_t(index)].transfer->fileName;
        progress.phase = phase;
        const qint64 before = phase == CopyPhase::Copying ? copiedBefore_ : checkedBefore_;
        progress.pairDone = before + fileDone;
        progress.pairTotal = pairTotal_;
        progress.workDone = copiedBefore_ + checkedBefore_ + fileDone;
        progress.workTotal = workTotal_;
        monitor_->progress(progress);
    }

    char* buffer()
    {
        // Page-aligned: the kernel copies to and from an aligned buffer markedly faster.
        if (!buffer_)
            buffer_.reset(static_cast<char*>(std::aligned_alloc(pageSize, std::size_t(bufferSize))));
        return buffer_.get();
    }

    // Reads a whole file through the buffer into a hash; fileDone reports each step.
    QByteArray hashFile(int fd, const Staged& file, CopySide side,
                        const std::function<void(qint64)>& fileDone)
    {
        ContentHash hash;
        qint64 offset = 0;
        while (true) {
            checkCancel(file);
            const ssize_t got = readSome(fd, offset, file, side);
            if (got == 0)
                break;
            hash.add(buffer(), got);
            offset += got;
            if (offset % flushWindow == 0 && fileDone)
                fileDone(offset);
        }
        return hash.result();
    }

    ssize_t readSome(int fd, qint64 offset, const Staged& file, CopySide side)
    {
        ssize_t got = 0;
        do {
            got = ::pread(fd, buffer(), std::size_t(bufferSize), offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            failSystem(file, errno, side);
        return got;
    }

    qint64 copyContents(int in, int out, Staged& file, int index)
    {
        const qint64 size = file.source.st_size;
        report(index, CopyPhase::Copying, 0);
        checkCancel(file);
        const bool sameFileSystem = file.folderInfo.st_dev == file.source.st_dev;
        ContentHash hash;

        // Within one file system a clone shares the blocks and costs next to nothing.
        if (sameFileSystem && size > 0 && ::ioctl(out, FICLONE, in) == 0) {
            if (options_.verify)
                file.sourceHash = hashFile(in, file, CopySide::Source, {});
            return size;
        }
        ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

        bool useRange = sameFileSystem;
        bool hashedAll = true; // false once the kernel copied a part this process never saw
        qint64 done = 0;
        qint64 windowStart = 0;
        qint64 pendingStart = -1; // a window whose writeback was started but not waited for
        qint64 pendingEnd = 0;
        while (true) {
            checkCancel(file);
            qint64 moved = 0;
            if (useRange) {
                loff_t inOffset = done;
                loff_t outOffset = done;
                const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, rangeChunk, 0);
                if (n < 0) {
                    const int err = errno;
                    if (err == EINTR)
                        continue;
                    if (isFallbackErrno(err)) {
                        useRange = false;
                        continue;
                    }
                    failSystem(file, err, CopySide::Destination);
                }
                moved = n;
                hashedAll = hashedAll && n == 0;
            } else {
                moved = readSome(in, done, file, CopySide::Source);
                writeAll(out, done, moved, file);
                if (options_.verify)
                    hash.add(buffer(), moved);
            }
            if (moved == 0)
                break;
            done += moved;
            if (done - windowStart >= flushWindow) {
                startWriteback(out, windowStart, done, file);
                if (pendingStart >= 0)
                    awaitWriteback(out, pendingStart, pendingEnd, file, index);
                pendingStart = windowStart;
                pendingEnd = done;
                windowStart = done;
            }
        }
        if (pendingStart >= 0)
            awaitWriteback(out, pendingStart, pendingEnd, file, index);
        if (options_.verify)
            file.sourceHash = hashedAll ? hash.result() : hashFile(in, file, CopySide::Source, {});
        return done;
    }

    void writeAll(int out, qint64 offset, qint64 length, const Staged& file)
    {
        qint64 written = 0;
        while (written < length) {
            const ssize_t n = ::pwrite(out, buffer() + written, std::size_t(length - written),
                                       offset + written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failSystem(file, errno, CopySide::Destination);
            }
            if (n == 0)
                failSystem(file, ENOSPC, CopySide::Destination);
            written += n;
        }
    }

    void startWriteback(int out, qint64 from, qint64 to, const Staged& file)
    {
        if (::sync_file_range(out, from, to - from, SYNC_FILE_RANGE_WRITE) != 0) {
            const int err = errno;
            if (err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP)
                failSystem(file, err, CopySide::Destination);
        }
    }

    void awaitWriteback(int out, qint64 from, qint64 to, const Staged& file, int index)
    {
        constexpr unsigned int waitAll =
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (::sync_file_range(out, from, to - from, waitAll) != 0) {
            const int err = errno;
            if (err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP)
                failSystem(file, err, CopySide::Destination);
            // Where ranges cannot be flushed the whole file is.
            if (::fdatasync(out) != 0)
                failSystem(file, errno, CopySide::Destination);
        }
        ::posix_fadvise(out, from, to - from, POSIX_FADV_DONTNEED);
        report(index, CopyPhase::Copying, to);
    }

    void checkCopy(Staged& file, int index)
    {
        report(index, CopyPhase::Checking, 0);
        FileHandle copy(::openat(file.folder.get(), file.temporary.constData(), O_RDONLY | O_CLOEXEC));
        if (!copy.valid())
            failSystem(file, errno, CopySide::Destination);
        ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
        const QByteArray onDevice = hashFile(copy.get(), file, CopySide::Destination,
                                             [&](qint64 done) { report(index, CopyPhase::Checking, done); });
        if (onDevice != file.sourceHash)
            fail(CopyFailureKind::VerifyMismatch, file, 0, CopySide::Destination, ErrorNumber::DeviceIOError);
        checkedBefore_ += file.source.st_size;
        report(index, CopyPhase::Checking, 0);
    }

    void carryMetadata(int out, const Staged& file)
    {
        // A replaced file keeps its own permissions, owner and group where allowed; a new file
        // takes the source's permissions. The modification time is the source's.
        const struct stat& model = file.targetExists ? file.existing : file.source;
        if (::fchmod(out, model.st_mode & 07777) != 0 && errno != EPERM && errno != EOPNOTSUPP)
            failSystem(file, errno, CopySide::Destination);
        if (file.targetExists && ::fchown(out, file.existing.st_uid, file.existing.st_gid) != 0)
            (void)::fchown(out, uid_t(-1), file.existing.st_gid);
        const std::array<timespec, 2> times{file.source.st_atim, file.source.st_mtim};
        if (::futimens(out, times.data()) != 0 && errno != EPERM && errno != EOPNOTSUPP)
            failSystem(file, errno, CopySide::Destination);
    }

    static int renameInFolder(const Staged& file, unsigned int flags)
    {
        return ::renameat2(file.folder.get(), file.temporary.constData(), file.folder.get(),
                           file.targetName.constData(), flags);
    }

    void commit()
    {
        Staged& first = files_[0];
        Staged& second = files_[1];
        // The first file is swapped with the old one where the drive allows, so that it can be
        // put back if the second rename fails; the swapped-out old file is then removed with the
        // other leftovers.
        bool swapped = false;
        if (first.targetExists && renameInFolder(first, RENAME_EXCHANGE) == 0)
            swapped = true;
        else if (renameInFolder(first, 0) != 0)
            failSystem(first, errno, CopySide::Destination);
        else
            first.temporary.clear();

        if (renameInFolder(second, 0) != 0) {
            const int err = errno;
            if (swapped)
                renameInFolder(first, RENAME_EXCHANGE);
            failSystem(second, err, CopySide::Destination);
        }
        second.temporary.clear();

        for (const Staged& file : files_) {
            if (::fsync(file.folder.get()) != 0 && errno != EINVAL)
                failSystem(file, errno, CopySide::Destination);
        }
    }

    const CopyOptions& options_;
    CopyMonitor* monitor_;
    std::array<Staged, 2> files_;
    std::unique_ptr<char, decltype(&std::free)> buffer_{nullptr, &std::free};
    qint64 pairTotal_ = 0;
    qint64 workTotal_ = 0;
    qint64 copiedBefore_ = 0;
    qint64 checkedBefore_ = 0;
    qint64 needed_ = 0;
    qint64 available_ = 0;
};

} // namespace

CopyError::CopyError(CopyFailure failure)
    : RuntimeError(failure.number, failure.reason)
    , failure_(std::move(failure))
{
}

std::optional<quint64> deviceOf(const QString& folder)
{
    struct stat info {};
    if (::stat(encoded(folder).constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.st_dev);
}

void copyPair(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
{
    PairCopier copier(pair, options, monitor);
    copier.run();
}

} // namespace km
