#include "platform/staging_folder.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "platform/file_handle.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

const char commitRecordName[] = ".data.mdb.commit";
const char runNoteName[] = ".data.mdb.runs";

namespace {

constexpr char recordHeader[] = "pair-commit 1";
constexpr char recordEnd[] = "end";
constexpr qsizetype recordLimit = 64 * 1024;
constexpr int runIdLength = 6;

bool isFlushUnsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

int syncFolder(FolderCalls& calls, int folder)
{
    if (calls.sync(folder) == 0)
        return 0;
    return isFlushUnsupported(errno) ? 0 : errno;
}

bool isKeptName(const QByteArray& name);

// Flushes each folder the pair is renamed in, the folders previous files are kept in, and the
// record's folder, once each.
int syncFolders(FolderCalls& calls, int recordFolder, const PairEntries& entries)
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
        if (!entry.existed || !isKeptName(entry.previous))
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

int renameIn(
    FolderCalls& calls, const PairEntry& entry, const QByteArray& from, const QByteArray& to)
{
    return calls.rename(entry.folder, from.constData(), entry.folder, to.constData()) == 0 ? 0
                                                                                           : errno;
}

// One step of a file towards its new copy in place.
int stepForward(FolderCalls& calls, PairEntry& entry)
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
int stepBack(FolderCalls& calls, PairEntry& entry)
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

// The second file first, as the change went the other way.
int putBack(FolderCalls& calls, PairEntries& entries)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        while (it->place != Place::Staged) {
            if (const int err = stepBack(calls, *it))
                return err;
        }
    }
    return 0;
}

// A previous file kept in a folder of its own ("Replaced by restore/2026-12-18 15.30/data.mdb")
// rather than beside the new one: a relative path of plain names, none of them "." or "..".
bool isKeptName(const QByteArray& name)
{
    if (!name.contains('/') || name.startsWith('/') || name.contains('\0'))
        return false;
    const QList<QByteArray> parts = name.split('/');
    return std::none_of(parts.begin(), parts.end(),
        [](const QByteArray& part) { return part.isEmpty() || part == "." || part == ".."; });
}

// With the previous pair in place again: the record goes once that is on the device, and the
// temporary copies go after the record, so that a record never names a copy that is gone.
void finishBack(FolderCalls& calls, int recordFolder, const PairEntries& entries)
{
    if (syncFolders(calls, recordFolder, entries) != 0)
        return;
    if (calls.unlink(recordFolder, commitRecordName) != 0 || syncFolder(calls, recordFolder) != 0)
        return;
    for (const PairEntry& entry : entries) {
        calls.unlink(entry.folder, entry.temporary.constData());
        // A folder made to keep the previous file in goes too, when nothing was kept there.
        if (isKeptName(entry.previous))
            ::unlinkat(entry.folder,
                entry.previous.left(entry.previous.lastIndexOf('/')).constData(), AT_REMOVEDIR);
    }
}

// With the new pair in place and on the device: removing the record makes the change, and the
// previous files go after it. What fails here is left for the next run to tidy.
void finishForward(FolderCalls& calls, int recordFolder, const PairEntries& entries)
{
    if (calls.unlink(recordFolder, commitRecordName) != 0 || syncFolder(calls, recordFolder) != 0)
        return;
    for (const PairEntry& entry : entries) {
        // A previous file in a folder of its own is kept there; one beside the new is not.
        if (entry.existed && !isKeptName(entry.previous))
            calls.unlink(entry.folder, entry.previous.constData());
    }
}

QString shown(const QByteArray& name)
{
    return pathText(name);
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

QList<FileLeft> whereAre(const PairEntries& entries)
{
    return { whereIs(entries[0]), whereIs(entries[1]) };
}

QByteArray recordText(const PairEntries& entries)
{
    QByteArray text = QByteArray(recordHeader) + '\n';
    for (const PairEntry& entry : entries) {
        text += entry.folderText.toPercentEncoding() + '\t' + entry.target.toPercentEncoding()
            + '\t' + entry.temporary.toPercentEncoding() + '\t' + entry.previous.toPercentEncoding()
            + '\t' + (entry.existed ? '1' : '0') + '\n';
    }
    return text + recordEnd + '\n';
}

// A record cut short never led to a rename, so it reads as no record at all.
std::optional<PairEntries> parseRecord(const QByteArray& text)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() != 5 || lines[0] != recordHeader || lines[3] != recordEnd
        || !lines[4].isEmpty())
        return std::nullopt;
    PairEntries entries;
    for (int i = 0; i < 2; ++i) {
        const QList<QByteArray> fields = lines[i + 1].split('\t');
        if (fields.size() != 5 || (fields[4] != "0" && fields[4] != "1"))
            return std::nullopt;
        PairEntry& entry = entries[std::size_t(i)];
        entry.folderText = QByteArray::fromPercentEncoding(fields[0]);
        entry.target = QByteArray::fromPercentEncoding(fields[1]);
        entry.temporary = QByteArray::fromPercentEncoding(fields[2]);
        entry.previous = QByteArray::fromPercentEncoding(fields[3]);
        entry.existed = fields[4] == "1";
        for (const QByteArray* name : { &entry.target, &entry.temporary }) {
            if (name->isEmpty() || name->contains('/') || name->contains('\0'))
                return std::nullopt;
        }
        if (!isKeptName(entry.previous)
            && (entry.previous.isEmpty() || entry.previous.contains('/')))
            return std::nullopt;
        if (entry.folderText.isEmpty() || entry.folderText.contains('\0'))
            return std::nullopt;
    }
    return entries;
}

int writeRecord(FolderCalls& calls, int folder, const PairEntries& entries)
{
    FileHandle record(calls.openAt(
        folder, commitRecordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!record.valid())
        return errno;
    const QByteArray text = recordText(entries);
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

// 0 when the name is there, ENOENT when it is not, another errno when that cannot be told.
int presence(int folder, const QByteArray& name)
{
    struct stat info { };
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    return errno;
}

// Which step a file had reached, from the names that exist; none when they fit no step.
std::optional<Place> observe(const PairEntry& entry, int& err)
{
    bool has[3] = {};
    const QByteArray* names[3] = { &entry.temporary, &entry.previous, &entry.target };
    for (int i = 0; i < 3; ++i) {
        const int found = presence(entry.folder, *names[i]);
        if (found != 0 && found != ENOENT) {
            err = found;
            return std::nullopt;
        }
        has[i] = found == 0;
    }
    const bool temporary = has[0];
    const bool previous = has[1];
    const bool target = has[2];
    if (entry.existed) {
        if (temporary && !previous && target)
            return Place::Staged;
        if (temporary && previous && !target)
            return Place::Aside;
        if (!temporary && previous && target)
            return Place::Done;
    } else {
        if (temporary && !previous && !target)
            return Place::Staged;
        if (!temporary && !previous && target)
            return Place::Done;
    }
    return std::nullopt;
}

QByteArray readRecord(FolderCalls& calls, int folder, int& err)
{
    FileHandle record(
        calls.openAt(folder, commitRecordName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!record.valid()) {
        err = errno;
        return {};
    }
    QByteArray text(recordLimit, '\0');
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(record.get(), text.data() + got, std::size_t(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            return {};
        }
        if (n == 0)
            break;
        got += n;
    }
    err = 0;
    text.truncate(got);
    return text;
}

RepairNote notRepaired(const QString& folderName, int err, QList<FileLeft> left)
{
    RepairNote note;
    note.folder = folderName;
    note.action = RepairAction::NotRepaired;
    note.reason = err != 0 ? plainReason(err)
                           : QStringLiteral("the files there do not match the record of that run");
    note.left = std::move(left);
    return note;
}

bool isHexId(QByteArrayView text)
{
    if (text.size() != runIdLength)
        return false;
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

QByteArray temporaryName(const QByteArray& target, const QByteArray& runId)
{
    return '.' + target + ".partial-" + runId;
}

QByteArray previousName(const QByteArray& target, const QByteArray& runId)
{
    return '.' + target + ".previous-" + runId;
}

std::optional<RepairNote> repairFolder(FolderCalls& calls, int folder, const QString& folderName)
{
    int err = presence(folder, commitRecordName);
    if (err == ENOENT)
        return std::nullopt;
    if (err != 0)
        return notRepaired(folderName, err, {});
    const QByteArray text = readRecord(calls, folder, err);
    if (err != 0)
        return notRepaired(folderName, err, {});
    std::optional<PairEntries> parsed = parseRecord(text);
    if (!parsed) {
        // Written in part: the run never got as far as a rename, so the pair is untouched and
        // only the record and the temporary copies are left to tidy.
        calls.unlink(folder, commitRecordName);
        return std::nullopt;
    }
    PairEntries& entries = *parsed;
    std::array<FileHandle, 2> opened;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PairEntry& entry = entries[i];
        if (entry.folderText == ".") {
            entry.folder = folder;
            continue;
        }
        opened[i] = FileHandle(
            calls.openAt(folder, entry.folderText.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened[i].valid())
            return notRepaired(folderName, errno, {});
        entry.folder = opened[i].get();
    }
    bool unknown = false;
    for (PairEntry& entry : entries) {
        const std::optional<Place> place = observe(entry, err);
        if (err != 0)
            return notRepaired(folderName, err, {});
        if (place)
            entry.place = *place;
        unknown = unknown || !place;
    }
    if (unknown) {
        QList<FileLeft> left;
        for (const PairEntry& entry : entries) {
            FileLeft file;
            file.fileName = shown(entry.target);
            file.state = FileState::Unknown;
            left << file;
        }
        return notRepaired(folderName, 0, left);
    }

    RepairNote note;
    note.folder = folderName;
    if (entries[0].place == Place::Done && entries[1].place == Place::Done) {
        if (const int flushErr = syncFolders(calls, folder, entries))
            return notRepaired(folderName, flushErr, whereAre(entries));
        finishForward(calls, folder, entries);
        note.action = RepairAction::Finished;
        return note;
    }
    if (const int backErr = putBack(calls, entries))
        return notRepaired(folderName, backErr, whereAre(entries));
    finishBack(calls, folder, entries);
    note.action = RepairAction::PutBack;
    return note;
}

int noteRun(FolderCalls& calls, int folder, const QByteArray& runId)
{
    FileHandle note(calls.openAt(
        folder, runNoteName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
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

void removeLeftovers(FolderCalls& calls, int folder, const QList<QByteArray>& targets)
{
    // A record waiting for its repair still needs the files it names.
    if (presence(folder, commitRecordName) != ENOENT)
        return;
    FileHandle note(
        calls.openAt(folder, runNoteName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!note.valid())
        return;
    // A few runs' IDs at most: the note is removed whenever nothing of its runs is left.
    QByteArray text(4096, '\0');
    const ssize_t got = ::read(note.get(), text.data(), std::size_t(text.size()));
    note.close();
    if (got < 0)
        return;
    text.truncate(got);
    bool left = false;
    for (const QByteArray& id : text.split('\n')) {
        if (id.isEmpty())
            continue;
        if (!isHexId(id)) {
            left = true; // not a note of ours, or cut short: kept for a person to look at
            continue;
        }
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

std::optional<CommitFault> commitPair(FolderCalls& calls, int recordFolder, PairEntries& entries)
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
    finishForward(calls, recordFolder, entries);
    return std::nullopt;
}

void discardStaged(FolderCalls& calls, const PairEntries& entries)
{
    for (const PairEntry& entry : entries) {
        if (!entry.temporary.isEmpty() && entry.folder >= 0)
            calls.unlink(entry.folder, entry.temporary.constData());
    }
}

} // namespace km
