#include "platform/file_copy.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <cstdlib>
#include <memory>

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

// One file of the pair on its way.
struct Staged {
    const FileTransfer* transfer = nullptr;
    QString target;       // the file to replace: the destination, or the file its link points to
    QString targetFolder;
    struct stat source {};   // the source as it was before the copy
    bool targetExists = false;
    struct stat existing {}; // the file being replaced, when there is one
    QString temporary;       // the new copy until it is renamed into place
};

class PairCopier {
public:
    PairCopier(const TransferPair& pair, CopyMonitor* monitor)
        : monitor_(monitor)
    {
        for (std::size_t i = 0; i < pair.size(); ++i)
            files_[i].transfer = &pair[i];
    }

    PairCopier(const PairCopier&) = delete;
    PairCopier& operator=(const PairCopier&) = delete;

    ~PairCopier()
    {
        for (const QString& path : leftovers_)
            ::unlink(encoded(path).constData());
    }

    void run()
    {
        // Both sources must be there before anything is written.
        for (Staged& file : files_)
            checkSource(file);
        for (Staged& file : files_)
            resolveTarget(file);
        pairTotal_ = files_[0].source.st_size + files_[1].source.st_size;
        for (int i = 0; i < int(files_.size()); ++i)
            stage(files_[std::size_t(i)], i);
        // Past this point the run completes or fails; it is no longer stopped on request.
        checkCancel(files_[1]);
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
        if (err != 0)
            failure.reason = plainReason(err);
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

        struct stat folder {};
        if (::stat(encoded(file.targetFolder).constData(), &folder) != 0)
            failSystem(file, errno, CopySide::Destination);
        if (!S_ISDIR(folder.st_mode))
            failSystem(file, ENOTDIR, CopySide::Destination);

        if (::stat(encoded(file.target).constData(), &file.existing) == 0) {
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

    FileHandle createTemporary(Staged& file)
    {
        const QString base = file.targetFolder + QStringLiteral("/.") + fileNameOf(file.target)
            + QStringLiteral(".partial-");
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString candidate =
                base + QString::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 16);
            const int fd = ::open(encoded(candidate).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                file.temporary = candidate;
                leftovers_.append(candidate);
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

        doneBefore_ += copied;
        report(index, 0);
    }

    void checkCancel(const Staged& file)
    {
        if (monitor_ && monitor_->cancelRequested())
            fail(CopyFailureKind::Cancelled, file, 0, CopySide::Destination, ErrorNumber::UserInterrupt);
    }

    void report(int index, qint64 fileDone)
    {
        if (!monitor_)
            return;
        CopyProgress progress;
        progress.fileIndex = index;
        progress.fileName = files_[std::size_t(index)].transfer->fileName;
        progress.pairDone = doneBefore_ + fileDone;
        progress.pairTotal = pairTotal_;
        monitor_->progress(progress);
    }

    qint64 copyContents(int in, int out, const Staged& file, int index)
    {
        const qint64 size = file.source.st_size;
        report(index, 0);
        checkCancel(file);
        struct stat folder {};
        ::stat(encoded(file.targetFolder).constData(), &folder);
        const bool sameFileSystem = folder.st_dev == file.source.st_dev;

        // Within one file system a clone shares the blocks and costs next to nothing.
        if (sameFileSystem && size > 0 && ::ioctl(out, FICLONE, in) == 0)
            return size;
        ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

        bool useRange = sameFileSystem;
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
            } else {
                moved = readAndWrite(in, out, done, file);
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
        return done;
    }

    qint64 readAndWrite(int in, int out, qint64 offset, const Staged& file)
    {
        if (!buffer_)
            buffer_.reset(static_cast<char*>(std::aligned_alloc(pageSize, std::size_t(bufferSize))));
        ssize_t got = 0;
        do {
            got = ::pread(in, buffer_.get(), std::size_t(bufferSize), offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            failSystem(file, errno, CopySide::Source);
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::pwrite(out, buffer_.get() + written, std::size_t(got - written),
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
        return got;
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
        report(index, to);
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

    void commit()
    {
        Staged& first = files_[0];
        Staged& second = files_[1];
        // The first file is swapped with the old one where the drive allows, so that it can be
        // put back if the second rename fails.
        bool swapped = false;
        if (first.targetExists
            && ::renameat2(AT_FDCWD, encoded(first.temporary).constData(), AT_FDCWD,
                           encoded(first.target).constData(), RENAME_EXCHANGE)
                == 0) {
            swapped = true;
        } else if (::rename(encoded(first.temporary).constData(), encoded(first.target).constData()) != 0) {
            failSystem(first, errno, CopySide::Destination);
        } else {
            leftovers_.removeAll(first.temporary);
        }

        if (::rename(encoded(second.temporary).constData(), encoded(second.target).constData()) != 0) {
            const int err = errno;
            if (swapped)
                ::renameat2(AT_FDCWD, encoded(first.temporary).constData(), AT_FDCWD,
                            encoded(first.target).constData(), RENAME_EXCHANGE);
            failSystem(second, err, CopySide::Destination);
        }
        leftovers_.removeAll(second.temporary);
        // With a swap the temporary name now holds the old first file, which the destructor
        // removes.

        QStringList folders{first.targetFolder};
        if (second.targetFolder != first.targetFolder)
            folders.append(second.targetFolder);
        for (int i = 0; i < folders.size(); ++i) {
            FileHandle folder(::open(encoded(folders[i]).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL))
                failSystem(i == 0 ? first : second, errno, CopySide::Destination);
        }
    }

    CopyMonitor* monitor_;
    std::array<Staged, 2> files_;
    QStringList leftovers_;
    // Page-aligned: the kernel copies to and from an aligned buffer markedly faster.
    std::unique_ptr<char, decltype(&std::free)> buffer_{nullptr, &std::free};
    qint64 pairTotal_ = 0;
    qint64 doneBefore_ = 0;
};

} // namespace

CopyError::CopyError(CopyFailure failure)
    : RuntimeError(failure.number, failure.reason)
    , failure_(std::move(failure))
{
}

void copyPair(const TransferPair& pair, CopyMonitor* monitor)
{
    PairCopier copier(pair, monitor);
    copier.run();
}

} // namespace km
