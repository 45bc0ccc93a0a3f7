#include "engine/staging_folder.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "engine/content_hash.h"
#include "engine/file_handle.h"
#include "engine/open_files.h"
#include "engine/small_file.h"
#include "engine/staging_steps.h"

#include <QDateTime>
#include <QList>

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

int renameIn(
    SystemCalls& calls, const PairEntry& entry, const QByteArray& from, const QByteArray& to)
{
    return calls.rename(entry.folder, from.constData(), entry.folder, to.constData()) == 0 ? 0
                                                                                           : errno;
}

// One step of a file towards its new copy in place.
int stepForward(SystemCalls& calls, PairEntry& entry)
{
    if (entry.place == Place::Staged && entry.existed) {
        if (const int err = renameIn(calls, entry, entry.target, entry.previous))
            return err;
        entry.place = Place::Aside;
        return 0;
    }
    if (const int err = renameIn(calls, entry, entry.temporary, entry.target))
        return err;
    entry.place = Place::Done;
    return 0;
}

// One step of a file back towards its previous state.
int stepBack(SystemCalls& calls, PairEntry& entry)
{
    if (entry.place == Place::Done) {
        if (const int err = renameIn(calls, entry, entry.target, entry.temporary))
            return err;
        entry.place = entry.existed ? Place::Aside : Place::Staged;
        return 0;
    }
    if (const int err = renameIn(calls, entry, entry.previous, entry.target))
        return err;
    entry.place = Place::Staged;
    return 0;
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
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PairEntry& entry = entries[i];
        record.entries[i] = RecordEntry { entry.target, entry.temporary, entry.previous,
            entry.existed, entry.copy };
    }
    return record;
}

int writeRecord(SystemCalls& calls, int folder, const PairEntries& entries)
{
    FileHandle record(calls.openAt(
        folder, commitRecordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!record.valid())
        return errno;
    const QByteArray text = recordText(recordOf(entries));
    qsizetype written = 0;
    while (written < text.size()) {
        const ssize_t n = calls.write(
            record.get(), text.constData() + written, std::size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        written += n;
    }
    if (calls.sync(record.get()) != 0)
        return errno;
    if (const int err = record.close())
        return err;
    return syncFolder(calls, folder);
}

} // namespace

namespace staging {

// Flushes each folder the pair is renamed in, the folders previous files are kept in, and the
// record's folder, once each.
int syncFolders(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    QList<int> done;
    for (const int folder : { entries[0].folder, entries[1].folder, recordFolder }) {
        if (done.contains(folder))
            continue;
        done << folder;
        if (const int err = syncFolder(calls, folder))
            return err;
    }
    for (const PairEntry& entry : entries) {
        if (!entry.existed || !isKeptPath(entry.previous, entry.target))
            continue;
        const QByteArray keptIn = entry.previous.left(entry.previous.lastIndexOf('/'));
        const FileHandle kept(
            calls.openAt(entry.folder, keptIn.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!kept.valid())
            return errno == ENOENT ? 0 : errno;
        if (const int err = syncFolder(calls, kept.get()))
            return err;
    }
    return 0;
}

// The second file first, as the change went the other way.
int putBack(SystemCalls& calls, PairEntries& entries)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        while (it->place != Place::Staged) {
            if (const int err = stepBack(calls, *it))
                return err;
        }
    }
    return 0;
}

// With the previous pair in place again: the record goes once that is on the device, and the
// temporary copies go after the record, so that a record never names a copy that is gone.
void finishBack(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    if (syncFolders(calls, recordFolder, entries) != 0)
        return;
    if (calls.unlink(recordFolder, commitRecordName) != 0 || syncFolder(calls, recordFolder) != 0)
        return;
    for (const PairEntry& entry : entries) {
        calls.unlink(entry.folder, entry.temporary.constData());
        // A folder made to keep the previous file in goes too, when nothing was kept there.
        if (isKeptPath(entry.previous, entry.target))
            ::unlinkat(entry.folder,
                entry.previous.left(entry.previous.lastIndexOf('/')).constData(), AT_REMOVEDIR);
    }
}

// With the new pair in place and on the device: removing the record makes the change, and the
// previous files go after it. Returns the errno when the record could not be removed, so the
// change is not made; what fails after that is left for the next run to tidy.
int finishForward(SystemCalls& calls, int recordFolder, const PairEntries& entries)
{
    if (calls.unlink(recordFolder, commitRecordName) != 0)
        return errno;
    if (syncFolder(calls, recordFolder) != 0)
        return 0;
    for (const PairEntry& entry : entries) {
        // A previous file in a folder of its own is kept there; one beside the new is not.
        if (entry.existed && !isKeptPath(entry.previous, entry.target))
            calls.unlink(entry.folder, entry.previous.constData());
    }
    return 0;
}

QString shown(const QByteArray& name)
{
    return pathText(name);
}

QList<FileLeft> whereAre(const PairEntries& entries)
{
    return { whereIs(entries[0]), whereIs(entries[1]) };
}

// 0 when the name is there, ENOENT when it is not, another errno when that cannot be told.
int presence(int folder, const QByteArray& name, struct stat* found)
{
    struct stat info { };
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (found)
        *found = info;
    return 0;
}

} // namespace staging

int noteRun(SystemCalls& calls, int folder, const QByteArray& runId)
{
    FileHandle note(calls.openAt(folder, runNoteName,
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!note.valid())
        return errno;
    const QByteArray line = runId + '\n';
    ssize_t n = 0;
    do {
        n = calls.write(note.get(), line.constData(), std::size_t(line.size()));
    } while (n < 0 && errno == EINTR);
    if (n != line.size())
        return n < 0 ? errno : ENOSPC;
    if (calls.sync(note.get()) != 0)
        return errno;
    if (const int err = note.close())
        return err;
    // The note is on the drive before any name it covers can be.
    return syncFolder(calls, folder);
}

void removeLeftovers(SystemCalls& calls, int folder, const QList<QByteArray>& targets)
{
    // A record waiting for its repair still needs the files it names.
    if (presence(folder, commitRecordName) != ENOENT)
        return;
    int err = 0;
    const QByteArray text = readSmallFile(calls, folder, runNoteName, noteLimit, err);
    if (err != 0)
        return;
    // Lines that are no run's ID (cut short, or not written by a run) name nothing to remove.
    bool left = false;
    for (const QByteArray& id : runIdsOfNote(text)) {
        for (const QByteArray& target : targets) {
            for (const QByteArray& name : { temporaryName(target, id), previousName(target, id) }) {
                if (calls.unlink(folder, name.constData()) != 0 && errno != ENOENT)
                    left = true;
            }
        }
    }
    if (!left)
        calls.unlink(folder, runNoteName);
}

std::optional<CommitFault> commitPair(SystemCalls& calls, int recordFolder, PairEntries& entries)
{
    if (const int err = writeRecord(calls, recordFolder, entries)) {
        // No rename has happened: the pair is as it was.
        if (err != EEXIST)
            calls.unlink(recordFolder, commitRecordName);
        discardStaged(calls, entries);
        return CommitFault { err, -1, {} };
    }
    auto undo = [&](int err, int file) -> CommitFault {
        if (putBack(calls, entries) != 0)
            return CommitFault { err, file, whereAre(entries) };
        finishBack(calls, recordFolder, entries);
        return CommitFault { err, file, {} };
    };
    for (int i = 0; i < int(entries.size()); ++i) {
        PairEntry& entry = entries[std::size_t(i)];
        while (entry.place != Place::Done) {
            if (const int err = stepForward(calls, entry))
                return undo(err, i);
        }
    }
    if (const int err = syncFolders(calls, recordFolder, entries))
        return undo(err, -1);
    // While the record is there the change is not made: a run that cannot remove it has not
    // replaced the pair.
    if (const int err = finishForward(calls, recordFolder, entries))
        return undo(err, -1);
    return std::nullopt;
}

void discardStaged(SystemCalls& calls, const PairEntries& entries)
{
    for (const PairEntry& entry : entries) {
        if (!entry.temporary.isEmpty() && entry.folder >= 0)
            calls.unlink(entry.folder, entry.temporary.constData());
    }
}

} // namespace km
