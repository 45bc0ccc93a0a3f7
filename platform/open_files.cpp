#include "platform/open_files.h"

#include "platform/file_handle.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace km {

namespace {

QString commandOf(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("process %1").arg(pid);
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

bool isProcess(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// Whether a process has one of the files open; which one, or -1.
int heldBy(int procFolder, const char* pid, const QList<struct stat>& files)
{
    const int fdFolder = ::openat(
        procFolder, (QByteArray(pid) + "/fd").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0)
        return -1;
    DIR* fds = ::fdopendir(fdFolder);
    if (!fds) {
        ::close(fdFolder);
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        if (!isProcess(entry->d_name))
            continue;
        struct stat info { };
        // Follows the descriptor's link to the open file itself.
        if (::fstatat(::dirfd(fds), entry->d_name, &info, 0) != 0)
            continue;
        for (int i = 0; i < files.size() && found < 0; ++i) {
            if (info.st_dev == files[i].st_dev && info.st_ino == files[i].st_ino)
                found = i;
        }
        if (found >= 0)
            break;
    }
    ::closedir(fds);
    return found;
}

} // namespace

QList<pid_t> lockHolders(const QByteArray& locks, const struct stat& file)
{
    // "1: POSIX  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; a waiting lock has "->" after the
    // number and is not held.
    QList<pid_t> holders;
    for (const QByteArray& line : locks.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] == "->")
            continue;
        const QList<QByteArray> where = fields[5].split(':');
        if (where.size() != 3)
            continue;
        bool ok[3] = {};
        const unsigned int fileMajor = where[0].toUInt(&ok[0], 16);
        const unsigned int fileMinor = where[1].toUInt(&ok[1], 16);
        const qulonglong inode = where[2].toULongLong(&ok[2]);
        if (ok[0] && ok[1] && ok[2] && fileMajor == major(file.st_dev)
            && fileMinor == minor(file.st_dev) && inode == file.st_ino)
            holders << pid_t(fields[4].toInt());
    }
    return holders;
}

std::optional<FileHolder> otherHolder(const QList<struct stat>& files)
{
    if (files.isEmpty())
        return std::nullopt;
    const pid_t self = ::getpid();
    QFile locks(QStringLiteral("/proc/locks"));
    if (locks.open(QIODevice::ReadOnly)) {
        const QByteArray text = locks.readAll();
        for (int i = 0; i < files.size(); ++i) {
            for (const pid_t pid : lockHolders(text, files[i])) {
                if (pid != self)
                    return FileHolder { i, pid, commandOf(pid) };
            }
        }
    }
    const FileHandle proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid())
        return std::nullopt;
    DIR* processes = ::fdopendir(::dup(proc.get()));
    if (!processes)
        return std::nullopt;
    std::optional<FileHolder> holder;
    while (const dirent* entry = ::readdir(processes)) {
        if (!isProcess(entry->d_name) || pid_t(std::atoi(entry->d_name)) == self)
            continue;
        const int file = heldBy(proc.get(), entry->d_name, files);
        if (file >= 0) {
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            holder = FileHolder { file, pid, commandOf(pid) };
            break;
        }
    }
    ::closedir(processes);
    return holder;
}

} // namespace km
