#include "engine/run/file_copy.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "core/program_fault.h"
#include "engine/commit/commit.h"
#include "engine/lock/lock.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>

namespace km {

std::optional<quint64> deviceOf(const QString& folder)
{
    const SysResult<struct stat> info
        = systemCalls().statAt(AT_FDCWD, pathBytes(folder).constData(), 0);
    if (!info)
        return std::nullopt;
    return quint64(info->st_dev);
}

namespace {

std::optional<RepairNote> repairAtStart(const QString& folder, SystemCalls* calls)
{
    SystemCalls& use = calls ? *calls : systemCalls();
    const SysResult<FileHandle> opened = use.open(
        AT_FDCWD, pathBytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (!opened)
        return std::nullopt;
    const FileHandle& fd = *opened;
    FolderLock lock(use, fd.get());
    const int err = lock.lockForRepair().error();
    // A live run is using the folder; it puts right what it finds there itself.
    if (err == EWOULDBLOCK)
        return std::nullopt;
    if (err != 0) {
        if (!holdsCommitRecord(use, fd.get()))
            return std::nullopt;
        RepairNote note;
        note.folder = folder;
        note.action = RepairAction::NotRepaired;
        note.reason
            = QStringLiteral("the folder cannot be locked for writing (%1)").arg(plainReason(err));
        return note;
    }
    // The lock file is taken only where a record was found; without it the folder is not this
    // program's to change.
    if (!lock.holdsLockFile())
        return std::nullopt;
    std::optional<RepairNote> note = repairFolder(use, fd.get(), folder, pairFileNames());
    lock.release();
    return note;
}

} // namespace

std::optional<RepairNote> repairFolderAtStart(const QString& folder, SystemCalls* calls)
{
    // A repair stopped by a fault inside the program is one that was cut off: the lock goes
    // with the unwinding, and the record, which a repair takes away only as its last step,
    // stays for the next one.
    try {
        return repairAtStart(folder, calls);
    } catch (...) {
        return programFaultNote(folder, faultDetail(std::current_exception()));
    }
}

} // namespace km
