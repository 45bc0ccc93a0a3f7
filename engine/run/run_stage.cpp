#include "engine/run/run_stage.h"

#include "core/errno_meaning.h"
#include "engine/copy/copy.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>

namespace km {

namespace {

// The process's file-creation mask, read without changing it.
mode_t currentUmask()
{
    const QByteArray status = readSystemText("/proc/self/status", 16 * 1024);
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("Umask:"))
            return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
    }
    return 022;
}

// The mode, owner and times of a copy are kept where the drive can hold them; many drives
// (FAT, phones, network bridges) cannot, and the data matter more.
bool isMetadataUnsupported(int err)
{
    return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EINVAL;
}

} // namespace

RunStage::RunStage(
    RunPair& pair, RunSums& sums, const RunControl& control, const CopyOptions& options)
    : pair_(pair)
    , control_(control)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
    , sums_(sums.entry())
{
}

void RunStage::countWork()
{
    pairTotal_ = files_[0].source.st_size + files_[1].source.st_size;
    workTotal_ = options_.verify ? 2 * pairTotal_ : pairTotal_;
}

// One name for the run, under which neither file has a temporary or a previous copy yet.
Outcome RunStage::nameCopies()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray id
            = QByteArray::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 16)
                  .rightJustified(6, '0');
        bool free = true;
        QList<PairEntry*> named { &files_[0].entry, &files_[1].entry };
        if (pair_.writesSums())
            named << &sums_;
        for (PairEntry* entry : std::as_const(named)) {
            entry->temporary = temporaryName(entry->target, id);
            entry->previous = previousName(entry->target, id);
            for (const QByteArray* name : { &entry->temporary, &entry->previous }) {
                if (calls_.statAt(entry->folder, name->constData(), AT_SYMLINK_NOFOLLOW))
                    free = false;
            }
        }
        if (free) {
            runId_ = id;
            return {};
        }
    }
    return files_[0].systemFailure(EEXIST, CopySide::Destination);
}

Outcome RunStage::stage(FileInTransit& file)
{
    // Never blocks on a pipe or a device swapped in under the file's name.
    const int noLink = pair_.sourceLookup() == AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0;
    SysResult<FileHandle> opened = calls_.open(file.sourceFolder, file.sourceName.constData(),
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noLink);
    if (!opened && opened.error() == ELOOP && noLink)
        return pair_.sourceIsLink(file);
    if (!opened)
        return file.sourceFailure(opened.error());
    const FileHandle in = std::move(opened).value();
    const WriteWatch writers { calls_, in.get() };
    const SysResult<struct stat> first = calls_.stat(in.get());
    if (!first)
        return file.systemFailure(first.error(), CopySide::Source);
    const struct stat before = *first;
    if (!S_ISREG(before.st_mode))
        return file.failure(
            CopyFailureKind::MissingSource, 0, CopySide::Source, ErrorNumber::FileNotFound);
    file.source = before;

    SysResult<FileHandle> made = calls_.open(file.entry.folder, file.entry.temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!made)
        return file.systemFailure(made.error(), CopySide::Destination);
    FileHandle out = std::move(made).value();
    staged_[std::size_t(file.index)] = true;
    std::optional<ReadBack> check;
    if (options_.verify)
        check.emplace(file, checkBuffer_, calls_);
    const StageWatch copying { [this, &file, &check](qint64 done) {
                                  report(file.index, CopyPhase::Copying, done,
                                      check ? check->checked() : 0);
                              },
        [this] { return control_.cancelled(); } };
    Result<qint64> copied = copyStream(
        calls_, in.get(), out.get(), file, check ? &*check : nullptr, buffer_, copying);
    if (!copied.ok())
        return std::move(copied).outcome();
    KM_TRY(carryMetadata(out.get(), file));
    if (const SysResult<void> synced = calls_.sync(out.get()); !synced)
        return file.systemFailure(synced.error(), CopySide::Destination);
    const SysResult<struct stat> written = calls_.stat(out.get());
    if (!written)
        return file.systemFailure(written.error(), CopySide::Destination);
    file.entry.copy = CopyIdentity { qint64(written->st_size), qint64(written->st_mtim.tv_sec),
        qint64(written->st_mtim.tv_nsec), file.sourceHash };
    // The copy's pages leave the cache, so what is read back comes from the device.
    (void)calls_.advise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (const int err = out.close())
        return file.systemFailure(err, CopySide::Destination);

    // A source written to while it was read gives a copy that matches no moment of it.
    const SysResult<struct stat> after = calls_.stat(in.get());
    if (!after)
        return file.systemFailure(after.error(), CopySide::Source);
    if (copied.value() != before.st_size || after->st_size != before.st_size
        || !sameTime(after->st_mtim, before.st_mtim) || !sameTime(after->st_ctim, before.st_ctim))
        return RunPair::sourceChanged(file);
    copiedBefore_ += copied.value();
    if (check) {
        const StageWatch checking { [this, &file](qint64 done) {
                                       report(file.index, CopyPhase::Checking, done);
                                   },
            [this] { return control_.cancelled(); } };
        KM_TRY(check->finish(checking));
        checkedBefore_ += file.source.st_size;
        report(file.index, CopyPhase::Checking, 0);
    }
    if (writers.openedForWriting())
        return file.failure(CopyFailureKind::SourceOpenedForWriting, 0, CopySide::Source,
            ErrorNumber::PathFileAccessError);
    return {};
}

// fileDone: bytes of the file copied, or in the check after the copy, read back;
// fileChecked: bytes of the copy read back while it was being copied.
void RunStage::report(int index, CopyPhase phase, qint64 fileDone, qint64 fileChecked)
{
    if (!control_.monitor)
        return;
    CopyProgress progress;
    progress.fileIndex = index;
    progress.fileName = files_[std::size_t(index)].transfer->fileName;
    progress.phase = phase;
    const qint64 before = phase == CopyPhase::Copying ? copiedBefore_ : checkedBefore_;
    progress.pairDone = before + fileDone;
    progress.pairTotal = pairTotal_;
    progress.workDone = copiedBefore_ + checkedBefore_ + fileDone + fileChecked;
    progress.workTotal = workTotal_;
    progress.mayStop = !control_.roomMade;
    control_.monitor->progress(progress);
}

Outcome RunStage::carryMetadata(int out, const FileInTransit& file) const
{
    // A replaced file keeps its own permissions, owner and group; a new file takes the
    // source's permissions as the user's file-creation mask allows, and never runs. The
    // modification time is the source's.
    const mode_t mode = file.entry.existed ? (file.existing.st_mode & 07777)
                                           : (file.source.st_mode & 0666 & ~currentUmask());
    if (const SysResult<void> set = calls_.setMode(out, mode);
        !set && !isMetadataUnsupported(set.error()))
        return file.systemFailure(set.error(), CopySide::Destination);
    if (file.entry.existed && !calls_.setOwner(out, file.existing.st_uid, file.existing.st_gid))
        (void)calls_.setOwner(out, uid_t(-1), file.existing.st_gid);
    const std::array<timespec, 2> times { file.source.st_atim, file.source.st_mtim };
    if (const SysResult<void> set = calls_.setTimes(out, times.data());
        !set && !isMetadataUnsupported(set.error()))
        return file.systemFailure(set.error(), CopySide::Destination);
    return {};
}

// The temporary copies this run made, when it ends before its commit.
void RunStage::discardCopies()
{
    for (const FileInTransit& file : files_) {
        if (staged_[std::size_t(file.index)])
            (void)calls_.unlink(file.entry.folder, file.entry.temporary.constData());
    }
}

} // namespace km
