#include "engine/holders/open_files.h"

#include "engine/holders/lease.h"
#include "engine/holders/proc_search.h"
#include "engine/holders/proc_tables.h"
#include "engine/sys/sys.h"

#include <QFile>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

// The open-file check itself: a lock on each file, then a lease, and only where a lease found a
// holder or cannot tell, the search of /proc that names the holder.

namespace km {

using namespace procfs;

namespace {

QString commandOf(pid_t pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/comm";
    const QByteArray comm = readSystemText(path.constData(), 4096).trimmed();
    if (comm.isEmpty())
        return QStringLiteral("process %1").arg(pid);
    return QString::fromLocal8Bit(comm);
}

// What the kernel told of one watched file before any process is read.
struct FileAnswer {
    std::optional<pid_t> lockedBy; // a lock's holder, 0 when the lock names none
    lease::Answer lease = lease::Answer::Unknown;
};

// A lock another process holds on any part of the file, or beyond its end, as a program that
// locks records or the file takes it (POSIX and open-file locks both count); then, where the
// file is the one asked about, the lease's answer.
FileAnswer askKernel(
    SystemCalls& calls, const WatchedFile& file, bool leaseAsked, lease::FileSystemsSeen& seen)
{
    FileAnswer answer;
    const SysResult<FileHandle> fd = calls.open(file.folder, file.name.constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return answer;
    const SysResult<struct stat> info = calls.stat(fd->get());
    if (!info || info->st_dev != file.info.st_dev || info->st_ino != file.info.st_ino)
        return answer;
    struct flock asked { };
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    asked.l_start = 0;
    asked.l_len = 0; // to the end and beyond
    if (const SysResult<struct flock> held = calls.testLock(fd->get(), asked);
        held && held->l_type != F_UNLCK) {
        answer.lockedBy = held->l_pid > 0 ? held->l_pid : 0;
        return answer;
    }
    if (leaseAsked && S_ISREG(info->st_mode))
        answer.lease
            = lease::ask(calls, fd->get(), file.asked == HeldFor::Anything, info->st_dev, seen);
    return answer;
}

} // namespace

std::optional<FileHolder> otherHolder(const QList<WatchedFile>& files, MappingsRead mappings,
    SystemCalls& calls, const HolderHooks& hooks)
{
    if (files.isEmpty())
        return std::nullopt;
    std::vector<lease::Answer> leases;
    lease::FileSystemsSeen seen;
    for (int i = 0; i < files.size(); ++i) {
        const FileAnswer answer = askKernel(calls, files[i], hooks.askLease, seen);
        if (answer.lockedBy)
            return FileHolder { i, *answer.lockedBy,
                *answer.lockedBy > 0 ? commandOf(*answer.lockedBy) : QString(), true };
        leases.push_back(answer.lease);
    }
    // Which files /proc is read for, and the first of them a lease found held.
    std::vector<int> searched;
    int firstHeld = -1;
    for (int i = 0; i < files.size(); ++i) {
        if (leases[std::size_t(i)] == lease::Answer::Held && firstHeld < 0)
            firstHeld = i;
        if (leases[std::size_t(i)] != lease::Answer::Free)
            searched.push_back(i);
    }
    if (searched.empty())
        return std::nullopt;
    // A file a lease found held is held, whether or not the search can see by whom: a process of
    // another user's, one this user may not look into, holds it. Where the search read every
    // process and found none but this one, or only a holder that cannot write to the file (a
    // private mapping, another run of this program reading it), the search's answer stands.
    const std::optional<FileHolder> unnamed = firstHeld >= 0
        ? std::optional<FileHolder>(FileHolder { firstHeld, 0, QString() })
        : std::nullopt;
    const auto search = std::make_shared<Search>();
    SysResult<FileHandle> proc
        = systemCalls().open(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!proc)
        return unnamed;
    search->proc = std::move(proc).value();
    search->mappings = mappings;
    search->readerStarts = hooks.readerStarts;
    TextBuffer text;
    search->mounts = readMounts(text);
    for (const int i : searched) {
        const WatchedFile& file = files[i];
        search->targets.push_back(targetOf(file, search->mounts, text));
        // Where a lease found a file open for writing, the holder to name is one that writes;
        // where it could not tell, any holder counts, as it always has.
        const bool held = leases[std::size_t(i)] == lease::Answer::Held;
        search->targets.back().writersOnly = held && file.asked == HeldFor::Writing;
        search->targets.back().asProgram = held && file.asked == HeldFor::Anything;
        search->programsWanted = search->programsWanted || search->targets.back().asProgram;
        search->namesWanted = search->namesWanted || search->targets.back().byPath;
    }
    const std::optional<Found> found = searchProcesses(search);
    if (found)
        return FileHolder { searched[std::size_t(found->file)], found->pid, commandOf(found->pid) };
    return search->someUnread.load() ? unnamed : std::nullopt;
}

} // namespace km
