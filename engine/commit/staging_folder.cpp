#include "engine/commit/staging_folder.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "engine/commit/staging_steps.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <QDateTime>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace km {

using namespace staging;

namespace {

CopyFailure commitFailure(int err, const QString& fileName, QList<FileLeft> left)
{
    CopyFailure failure;
    failure.kind = CopyFailureKind::System;
    failure.err = err;
    failure.side = CopySide::Destination;
    failure.fileName = fileName;
    failure.left = std::move(left);
    return failure;
}

SysResult<void> renameIn(
    SystemCalls& calls, const PairEntry& entry, const QByteArray& from, const QByteArray& to)
{
    return calls.rename(entry.folder, from.constData(), entry.folder, to.constData());
}

// One step of a file towards its new copy in place.
SysResult<void> stepForward(SystemCalls& calls, PairEntry& entry)
{
    if (entry.place == Place::Staged && entry.existed) {
        KM_TRY(renameIn(calls, entry, entry.target, entry.previous));
        entry.place = Place::Aside;
        return {};
    }
    KM_TRY(renameIn(calls, entry, entry.temporary, entry.target));
    entry.place = Place::Done;
    return {};
}

// One step of a file back towards its previous state.
SysResult<void> stepBack(SystemCalls& calls, PairEntry& entry)
{
    if (entry.place == Place::Done) {
        KM_TRY(renameIn(calls, entry, entry.target, entry.temporary));
        entry.place = entry.existed ? Place::Aside : Place::Staged;
        return {};
    }
    KM_TRY(renameIn(calls, entry, entry.previous, entry.target));
    entry.place = Place::Staged;
    return {};
}

FileLeft whereIs(const PairEntry& entry)
{
    FileLeft left;
    left.fileName = shown(entry.target);
    switch (entry.place) {
    case Place::Staged:
        left.state = entry.existed ? FileState::Previous : FileState::Absent;
        break;
    case Place::Aside:
        left.state = FileState::MovedAside;
        left.previousName = shown(entry.previous);
        left.newName = shown(entry.temporary);
        break;
    case Place::Done:
        left.state = FileState::New;
        if (entry.existed)
            left.previousName = shown(entry.previous);
        break;
    }
    return left;
}

CommitRecord recordOf(const PairEntries& entries)
{
    CommitRecord record;
    for (const PairEntry& entry : entries) {
        record.entries.push_back(RecordEntry {
            entry.target, entry.temporary, entry.previous, entry.existed, entry.copy });
    }
    return record;
}

// The record, and the files written for the change that are not flushed yet, flushed together
// with the folder; then those files are closed, as a close can report a write that was lost.
SysResult<void> writeRecord(SystemCalls& calls, int folder, const PairEntries& entries,
    std::vector<FileHandle>& writtenWith)
{
    KM_TRY(FileHandle record,
        calls.open(
            folder, commitRecordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    KM_TRY(writeWhole(calls, record.get(), recordText(recordOf(entries))));
    std::vector<int> files { record.get() };
    for (const FileHandle& written : writtenWith)
        files.push_back(written.get());
    KM_TRY(syncTogether(calls, files, folder));
    writtenWith.push_back(std::move(record));
    for (FileHandle& written : writtenWith) {
        if (const int err = written.close())
            return SysError { err };
    }
    return {};
}

} // namespace

namespace staging {

// Flushes the folders previous files are kept in (each run's folder, then the folder that holds
// it), then each folder the pair is renamed in and the record's folder, once each. A kept file's
// new name is on the drive before the name it left can be taken by the new copy: a power cut in
// between never loses the previous file.
SysResult<void> syncFolders(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    QList<std::pair<int, QByteArray>> keptFolders;
    for (const PairEntry& entry : entries) {
        if (!entry.existed || !isKeptPath(entry.previous, entry.target))
            continue;
        // The run's own folder, then the folder that holds it; both files are kept in the
        // same one, which is flushed once.
        QByteArray keptIn = entry.previous.left(entry.previous.lastIndexOf('/'));
        if (keptFolders.contains(std::pair(entry.folder, keptIn)))
            continue;
        keptFolders << std::pair(entry.folder, keptIn);
        for (int level = 0; level < 2; ++level) {
            SysResult<FileHandle> kept
                = calls.open(entry.folder, keptIn.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (!kept) {
                if (kept.error() == ENOENT)
                    break;
                return failureOf(std::move(kept));
            }
            KM_TRY(syncFolder(calls, kept->get()));
            keptIn = keptIn.left(keptIn.lastIndexOf('/'));
        }
    }
    QList<int> done;
    for (const int folder : { entries[0].folder, entries[1].folder, recordFolder }) {
        if (done.contains(folder))
            continue;
        done << folder;
        KM_TRY(syncFolder(calls, folder));
    }
    return {};
}

// The second file first, as the change went the other way.
SysResult<void> putBack(SystemCalls& calls, PairEntries& entries)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        while (it->place != Place::Staged)
            KM_TRY(stepBack(calls, *it));
    }
    return {};
}

// With the previous pair in place again: the record goes once that is on the device, and the
// temporary copies go after the record, so that a record never names a copy that is gone.
// What fails here is left for the next run to tidy.
void finishBack(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    if (!syncFolders(calls, recordFolder, entries))
        return;
    if (!calls.unlink(recordFolder, commitRecordName) || !syncFolder(calls, recordFolder))
        return;
    for (const PairEntry& entry : entries) {
        (void)calls.unlink(entry.folder, entry.temporary.constData());
        // A folder made to keep the previous file in goes too, when nothing was kept there.
        if (isKeptPath(entry.previous, entry.target))
            (void)calls.unlink(entry.folder,
                entry.previous.left(entry.previous.lastIndexOf('/')).constData(), AT_REMOVEDIR);
    }
}

// With the new pair in place and on the device: removing the record makes the change, and the
// previous files go after it. Fails when the record could not be removed, so the change is not
// made; what fails after that is left for the next run to tidy.
SysResult<void> finishForward(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    KM_TRY(calls.unlink(recordFolder, commitRecordName));
    // A previous file in a folder of its own is kept there; one beside the new is not.
    auto removed = [](const PairEntry& entry) {
        return entry.existed && !isKeptPath(entry.previous, entry.target);
    };
    if (std::none_of(entries.begin(), entries.end(), removed))
        return {};
    // The record's removal is on the drive before any previous file's: a record a power cut
    // brings back must still find every name it was written for. Where no file is removed the
    // removal is not flushed: the folders were flushed with the new pair in place, so a record
    // that a power cut brings back names a change whose every file is in place, and the repair
    // at the next start finishes it forward, as here, and says so.
    if (!syncFolder(calls, recordFolder))
        return {};
    for (const PairEntry& entry : entries) {
        if (removed(entry))
            (void)calls.unlink(entry.folder, entry.previous.constData());
    }
    return {};
}

QString shown(const QByteArray& name)
{
    return pathText(name);
}

// The pair's two files: the sums file is told of by the pair it goes with.
QList<FileLeft> whereAre(const PairEntries& entries)
{
    return { whereIs(entries[0]), whereIs(entries[1]) };
}

SysResult<struct stat> presence(SystemCalls& calls, int folder, const QByteArray& name)
{
    return calls.statAt(folder, name.constData(), AT_SYMLINK_NOFOLLOW);
}

} // namespace staging

SysResult<void> noteRun(SystemCalls& calls, int folder, const QByteArray& runId)
{
    KM_TRY(FileHandle note,
        calls.open(folder, runNoteName,
            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    const QByteArray line = runId + '\n';
    KM_TRY(
        const std::size_t n, calls.write(note.get(), line.constData(), std::size_t(line.size())));
    if (qsizetype(n) != line.size())
        return SysError { ENOSPC };
    KM_TRY(calls.sync(note.get()));
    if (const int err = note.close())
        return SysError { err };
    // The note is on the drive before any name it covers can be.
    return syncFolder(calls, folder);
}

void removeLeftovers(SystemCalls& calls, int folder, const QList<QByteArray>& targets)
{
    // A record waiting for its repair still needs the files it names.
    if (presence(calls, folder, commitRecordName).error() != ENOENT)
        return;
    const SysResult<QByteArray> text = readSmallFile(calls, folder, runNoteName, noteLimit);
    if (!text)
        return;
    // Lines that are no run's ID (cut short, or not written by a run) name nothing to remove.
    bool left = false;
    for (const QByteArray& id : runIdsOfNote(*text)) {
        for (const QByteArray& target : targets) {
            for (const QByteArray& name : { temporaryName(target, id), previousName(target, id) }) {
                const SysResult<void> removed = calls.unlink(folder, name.constData());
                if (!removed && removed.error() != ENOENT)
                    left = true;
            }
        }
    }
    if (!left)
        (void)calls.unlink(folder, runNoteName);
}

Outcome commitPair(
    SystemCalls& calls, int recordFolder, PairEntries& entries, std::vector<FileHandle> writtenWith)
{
    if (const SysResult<void> written = writeRecord(calls, recordFolder, entries, writtenWith);
        !written) {
        for (FileHandle& file : writtenWith)
            (void)file.close();
        // No rename has happened: the pair is as it was.
        if (written.error() != EEXIST)
            (void)calls.unlink(recordFolder, commitRecordName);
        discardStaged(calls, entries);
        return commitFailure(written.error(), {}, {});
    }
    auto undo = [&](int err, const QString& fileName) {
        if (!putBack(calls, entries))
            return commitFailure(err, fileName, whereAre(entries));
        finishBack(calls, recordFolder, entries);
        return commitFailure(err, fileName, {});
    };
    for (PairEntry& entry : entries) {
        while (entry.place != Place::Done) {
            if (const SysResult<void> step = stepForward(calls, entry); !step)
                return undo(step.error(), shown(entry.target));
        }
    }
    if (const SysResult<void> synced = syncFolders(calls, recordFolder, entries); !synced)
        return undo(synced.error(), {});
    // While the record is there the change is not made: a run that cannot remove it has not
    // replaced the pair.
    if (const SysResult<void> finished = finishForward(calls, recordFolder, entries); !finished)
        return undo(finished.error(), {});
    return {};
}

void discardStaged(SystemCalls& calls, const PairEntries& entries)
{
    for (const PairEntry& entry : entries) {
        if (!entry.temporary.isEmpty() && entry.folder >= 0)
            (void)calls.unlink(entry.folder, entry.temporary.constData());
    }
}

} // namespace km
