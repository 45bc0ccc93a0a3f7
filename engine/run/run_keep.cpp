#include "engine/run/run_keep.h"

#include "core/errno_meaning.h"
#include "engine/copy/copy.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// Whether the start of a file, as far as a comparison first reads, is in the cache.
bool cachedAtStart(SystemCalls& calls, int folder, const QByteArray& name, off_t size)
{
    const SysResult<FileHandle> file = calls.open(
        folder, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file || size <= 0)
        return false;
    const SysResult<std::vector<unsigned char>> pages
        = calls.cachedPages(file->get(), std::size_t(std::min<off_t>(size, off_t(256) << 10)));
    return pages && std::all_of(pages->begin(), pages->end(), [](unsigned char page) {
        return (page & 1) != 0;
    });
}

// Whether a time names a kept pair's folder as the program names them: a name that says nothing
// but a date and a time, in the folder it is made in.
bool namesKeptFolder(const QDateTime& time)
{
    return time.isValid()
        && isKeptRunName(
            time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH.mm")).toLatin1());
}

} // namespace

RunKeep::RunKeep(
    RunPair& pair, const RunFolders& folders, RunSums& sums, const CopyOptions& options)
    : pair_(pair)
    , folders_(folders)
    , sumsFile_(sums)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
    , sums_(sums.entry())
{
}

// A backup names the earlier backup it keeps by when that backup was made: the time its sums file
// records, or for a backup made without one, the later of its two files' last changes. Either is
// read from the drive, so it is used only where it makes a name like the program's own (a date
// of four-digit year and a time); otherwise the folder is named by now, as a restore's is.
QDateTime RunKeep::keptPairTime(const QDateTime& now) const
{
    if (!pair_.writesSums())
        return now;
    if (const std::optional<QDateTime> made = sumsFile_.replacedBackupMade();
        made && namesKeptFolder(*made))
        return made->toLocalTime();
    std::optional<qint64> changed;
    for (const FileInTransit& file : files_) {
        const qint64 at = qint64(file.existing.st_mtim.tv_sec);
        if (file.entry.existed)
            changed = std::max(changed.value_or(at), at);
    }
    if (changed) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(*changed);
        if (namesKeptFolder(time))
            return time;
    }
    return now;
}

// The files this run replaces in its own folder, which a restore keeps.
QList<FileInTransit*> RunKeep::filesToKeep()
{
    QList<FileInTransit*> kept;
    for (FileInTransit& file : files_) {
        if (file.entry.existed)
            kept << &file;
    }
    return kept;
}

Outcome RunKeep::keepFailure(const CopyFailure& fault) const
{
    if (fault.kind == CopyFailureKind::KeepFolderUnusable) {
        CopyFailure failure = files_[0].failure(CopyFailureKind::KeepFolderUnusable, 0,
            CopySide::Destination, ErrorNumber::PathFileAccessError);
        failure.keepProblem = fault.keepProblem;
        return failure;
    }
    return files_[0].failure(CopyFailureKind::KeepFailed, fault.err, CopySide::Destination,
        errorNumberForErrno(fault.err, CopySide::Destination));
}

// A folder to keep the replaced pair in that can never be used is refused before anything
// is copied.
Outcome RunKeep::checkKeptFolder()
{
    if (options_.keepReplacedIn.isEmpty() || filesToKeep().isEmpty())
        return {};
    kept_.emplace(calls_, folders_.destination(), folders_.destinationInfo().st_dev,
        encoded(options_.keepReplacedIn),
        QList<QByteArray> { files_[0].entry.target, files_[1].entry.target }, options_.keepCount);
    if (Outcome checked = kept_->check(); !checked.ok())
        return keepFailure(checked.failure());
    return {};
}

// The folder the replaced pair goes into, made before anything is replaced, so that a
// failure to make it leaves the pair as it was. A pair with exactly the bytes of the one
// coming in is not kept again: nothing of it would be lost. The new copy holds its source's
// bytes, as the check found, so the pair is compared with whichever of the two costs less to
// read: the source where the cache still holds it (the copy's pages were let go once it reached
// the drive), and a backup's source in any case, as the replaced pair is on the drive the copy
// is too, and reading the copy back would read that drive twice. A restore's source is on the
// backup drive, often the slower one, and its copy beside the working files is read instead.
Outcome RunKeep::keepReplacedPair()
{
    if (!kept_)
        return {};
    const QList<FileInTransit*> kept = filesToKeep();
    if (std::all_of(kept.begin(), kept.end(), [this](const FileInTransit* file) {
            if (pair_.writesSums()
                || cachedAtStart(
                    calls_, file->sourceFolder, file->sourceName, file->source.st_size))
                return sameBytes(calls_, file->entry.folder, file->entry.target, file->sourceFolder,
                    file->sourceName);
            return sameBytes(calls_, file->entry.folder, file->entry.target, file->entry.folder,
                file->entry.temporary);
        })) {
        kept_.reset();
        return {};
    }
    const QDateTime now = options_.now ? options_.now() : QDateTime::currentDateTime();
    if (Outcome made = kept_->makeRunFolder(keptPairTime(now)); !made.ok())
        return keepFailure(made.failure());
    for (FileInTransit* file : kept)
        file->entry.previous = kept_->runPath() + '/' + file->entry.target;
    // A backup's sums go with the pair they are of.
    if (pair_.writesSums() && sums_.existed)
        sums_.previous = kept_->runPath() + '/' + sums_.target;
    return {};
}

} // namespace km
