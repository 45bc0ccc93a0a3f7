/*
 * Looks for another process using one of the watched files, in two passes that end at the first
 * hit. Locks are asked about first, for every file, because the kernel answers without access to
 * the holder's /proc entry. Then the numbered folders of /proc are walked, and each open
 * descriptor is matched by device and inode. A process whose descriptors cannot be read is passed
 * over.
 */
#include "platform/open_files.h"

#include "platform/file_handle.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace km {

namespace {

QString commandOf(pid_t pid)
{
    // The process may end before this is read; its number then stands in for the name.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("process %1").arg(pid);
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

// Also used on descriptor names, where it drops "." and "..".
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
    // Once fdopendir succeeds, closedir closes fdFolder too; only this path closes it by hand.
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

// A lock another process holds on any part of the file, or beyond its end, as a program that
// locks records or the file takes it; POSIX and open-file locks both count.
std::optional<pid_t> lockHolder(const WatchedFile& file)
{
    // O_NONBLOCK keeps the open from waiting if a FIFO now has this name.
    const FileHandle fd(::openat(file.folder, file.name.constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info { };
    // The name may lead to a different file by now, whose locks would say nothing about the
    // watched one.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_dev != file.info.st_dev
        || info.st_ino != file.info.st_ino)
        return std::nullopt;
    struct flock probe { };
    // A write lock conflicts with shared and exclusive locks alike, so either kind is reported.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0; // to the end and beyond
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return std::nullopt;
    // An open-file lock belongs to no single process and reports -1, which becomes 0 here.
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

} // namespace

std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files)
{
    if (files.isEmpty())
        return std::nullopt;
    for (int i = 0; i < files.size(); ++i) {
        if (const std::optional<pid_t> pid = lockHolder(files[i]))
            return FileHolder { i, *pid, *pid > 0 ? commandOf(*pid) : QString() };
    }
    QList<struct stat> infos;
    for (const WatchedFile& file : files)
        infos << file.info;
    const pid_t self = ::getpid();
    const FileHandle proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid())
        return std::nullopt;
    // closedir closes the descriptor it was given, so it gets a duplicate and proc stays open for
    // heldBy.
    DIR* processes = ::fdopendir(::dup(proc.get()));
    if (!processes)
        return std::nullopt;
    std::optional<FileHolder> holder;
    while (const dirent* entry = ::readdir(processes)) {
        if (!isProcess(entry->d_name) || pid_t(std::atoi(entry->d_name)) == self)
            continue;
        const int file = heldBy(proc.get(), entry->d_name, infos);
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
