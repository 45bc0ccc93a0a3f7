/*
 * Reads the folder named in a setting file, works out what would keep it from being used, and
 * writes the user's choice. Reading goes from the file's bytes to its first meaningful line, then
 * to a look at that folder, and the outcome travels as a problem plus an errno in one
 * DataFolderSetting. Reads and looks go through probeWithin, so a drive that does not answer
 * becomes ETIMEDOUT or a plain no. Writing goes through a temporary file and a rename, and accepts
 * a folder without checking it, so canBeKept has to be asked first.
 */
#include "platform/data_folder_setting.h"

#include "core/file_system_kinds.h"
#include "core/path_text.h"
#include "engine/sys/sys.h"
#include "platform/drive_probe.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// A setting file's text, or the errno of the failure to read it. A setting is a line or two;
// anything past this is not read.
constexpr qsizetype settingLimit = 64 * 1024;

SysResult<QByteArray> readSettingFile(const QByteArray& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The fstat below then turns both away.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return SysError { errno };
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return SysError { err };
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return SysError { S_ISDIR(info.st_mode) ? EISDIR : EINVAL };
    }
    QByteArray text(settingLimit, Qt::Uninitialized);
    qsizetype size = 0;
    // A read may return less than was asked, so it repeats until end of file or the limit. A
    // longer file is cut, not refused: of 70000 bytes the first 65536 are kept.
    while (size < settingLimit) {
        const ssize_t got = ::read(fd, text.data() + size, size_t(settingLimit - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err = errno;
            ::close(fd);
            return SysError { err };
        }
        if (got == 0)
            break;
        size += got;
    }
    ::close(fd);
    text.truncate(size);
    return text;
}

// The first line that is neither blank nor a comment, trimmed; empty when there is none.
QByteArray folderLine(const QByteArray& text)
{
    // For "# note", an empty line and " /srv/books ", the result is "/srv/books". A '#' later in a
    // line belongs to the name.
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            return line;
    }
    return {};
}

// What is wrong with a folder that a setting names, with the errno behind it where there is
// one; none when it can be entered and listed. A folder that does not answer in time cannot be
// opened.
std::optional<FolderProblem> folderProblem(const QByteArray& folder, int& error)
{
    struct Look {
        int statError = 0;
        bool isFolder = false;
        int accessError = 0;
        dev_t device = 0;
        QByteArray resolved; // where the path leads, its links followed
    };
    // The folder is captured by copy and the findings come back by value, so the look does not
    // lean on this function's variables.
    const std::optional<Look> look = probeWithin<Look>(folder, [folder] {
        Look found;
        struct stat info { };
        if (::stat(folder.constData(), &info) != 0) {
            found.statError = errno;
            return found;
        }
        found.isFolder = S_ISDIR(info.st_mode);
        found.device = info.st_dev;
        // Given a null buffer, realpath allocates the result, which is freed here. If it fails,
        // resolved stays empty and the path as written is judged instead.
        if (char* resolved = ::realpath(folder.constData(), nullptr)) {
            found.resolved = resolved;
            std::free(resolved);
        }
        if (found.isFolder && ::access(folder.constData(), R_OK | X_OK) != 0)
            found.accessError = errno;
        return found;
    });
    if (!look) {
        error = ETIMEDOUT;
        return FolderProblem::Unreadable;
    }
    if (look->statError == ENOENT || look->statError == ENOTDIR)
        return FolderProblem::Missing;
    if (look->statError != 0) {
        error = look->statError;
        return FolderProblem::Unreadable;
    }
    if (!look->isFolder)
        return FolderProblem::NotAFolder;
    // Where the path leads, not how it is written ("/proc/../home" is a home folder), and by the
    // file system too, wherever that is mounted.
    if (isKernelPlace(pathText(look->resolved.isEmpty() ? folder : look->resolved))
        || isKernelFileSystem(fileSystemType(look->device)))
        return FolderProblem::KernelFolder;
    // Tested last, so a kernel folder that also denies access is reported as KernelFolder.
    if (look->accessError != 0) {
        error = look->accessError;
        return FolderProblem::Unreadable;
    }
    return std::nullopt;
}

} // namespace

QString userDataFolderFile()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kestrune-morvane/data-folder");
}

DataFolderSetting readDataFolderSetting(const QString& settingFile, SettingOwner owner)
{
    DataFolderSetting setting;
    setting.owner = owner;
    setting.file = settingFile;
    const QByteArray path = pathBytes(settingFile);
    const SysResult<QByteArray> file = probeWithin<SysResult<QByteArray>>(path, [path] {
        return readSettingFile(path);
    }).value_or(SysError { ETIMEDOUT });
    // Only a missing file counts as not set. Other failures, such as EACCES, become
    // SettingUnreadable, which for the user's file also stops the fall back to the system's.
    if (file.error() == ENOENT) {
        setting.problem = FolderProblem::NotSet;
        return setting;
    }
    if (!file) {
        setting.problem = FolderProblem::SettingUnreadable;
        setting.error = file.error();
        return setting;
    }
    const QByteArray line = folderLine(*file);
    setting.folder = pathText(line);
    // The system would take the name only up to a NUL byte, and so a folder that was not named.
    if (line.contains('\0')) {
        // The NUL is spelled out as a backslash and a zero, so the folder here is text for
        // showing, not a path to open.
        setting.folder = pathText(QByteArray(line).replace('\0', "\\0"));
        setting.problem = FolderProblem::NulInName;
    } else if (line.isEmpty()) {
        setting.problem = FolderProblem::NotSet;
    } else if (!line.startsWith('/')) {
        setting.problem = FolderProblem::Relative;
    } else {
        setting.problem = folderProblem(line, setting.error);
    }
    return setting;
}

DataFolderSetting chosenDataFolderSetting(const QString& userFile, const QString& systemFile)
{
    DataFolderSetting user = readDataFolderSetting(userFile, SettingOwner::User);
    // An empty problem also differs from NotSet, so a usable user setting returns here just as a
    // broken one does.
    if (user.problem != FolderProblem::NotSet)
        return user;
    return readDataFolderSetting(systemFile, SettingOwner::System);
}

bool canBeKept(const QString& folder)
{
    // The leading slash matters too: reading reports any other name as Relative, or skips it as a
    // comment if it starts with '#'.
    return !folder.isEmpty() && folder.trimmed() == folder && !folder.contains(QLatin1Char('\n'))
        && !folder.contains(QLatin1Char('\r')) && folder.startsWith(QLatin1Char('/'));
}

SysResult<void> keepUserDataFolder(const QString& userFile, const QString& folder)
{
    const QString settingFolder = QFileInfo(userFile).absolutePath();
    // mkpath returns only a bool, so errno is cleared first to keep an older error from being
    // reported. If it is still zero after a failure, EACCES stands in.
    errno = 0;
    if (!QDir().mkpath(settingFolder))
        return SysError { errno != 0 ? errno : EACCES };
    // Made in the same folder as the target, so the rename stays within one file system. mkostemp
    // fills in the X's in place, and the rename and unlink below use the resulting name.
    QByteArray temporary = pathBytes(userFile) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return SysError { errno };
    const QByteArray text
        = "# The folder that holds data.mdb and Datapay.mdb, chosen in the launcher.\n"
          "# The desktop entries start kestrune and morvane there.\n"
        + pathBytes(folder) + '\n';
    SystemCalls& calls = systemCalls();
    FileHandle file(fd, &calls);
    int err = writeWhole(calls, fd, text).error();
    // mkostemp creates the file readable by its owner only; 0644 lets others read it.
    if (err == 0)
        err = calls.setMode(fd, 0644).error();
    // Flushed before the rename, so that after a crash the setting's name does not lead to a file
    // whose contents never reached the disk.
    if (err == 0)
        err = calls.sync(fd).error();
    // Closed even after an earlier failure, but its error counts only if there was none before;
    // the first error is the one returned.
    if (const int closed = file.close(); err == 0)
        err = closed;
    const QByteArray target = pathBytes(userFile);
    if (err == 0)
        err = calls.rename(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData()).error();
    if (err != 0) {
        (void)calls.unlink(AT_FDCWD, temporary.constData());
        return SysError { err };
    }
    // The rename is a change to the folder, so the folder is flushed as well to make the new name
    // last through a power loss.
    const SysResult<FileHandle> folderFd = calls.open(
        AT_FDCWD, pathBytes(settingFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folderFd)
        return SysError { folderFd.error() };
    return syncFolder(calls, folderFd->get());
}

bool holdsDataFiles(const QString& folder)
{
    const QByteArray path = pathBytes(folder);
    // Either file is enough, and a folder that does not answer in time counts as holding neither.
    return probeWithin<bool>(path, [path] {
        struct stat info { };
        return ::stat((path + "/data.mdb").constData(), &info) == 0
            || ::stat((path + "/Datapay.mdb").constData(), &info) == 0;
    }).value_or(false);
}

} // namespace km
