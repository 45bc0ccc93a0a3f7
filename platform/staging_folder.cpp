#include "platform/staging_folder.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "platform/content_hash.h"
#include "platform/file_handle.h"
#include "platform/open_files.h"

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

namespace {

constexpr qsizetype recordLimit = 64 * 1024;
// The note holds a few IDs; what is past this is not of the program's making and is not read.
constexpr qsizetype noteLimit = 64 * 1024;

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
        if (isKeptPath(entry.previous, entry.target))
            ::unlinkat(entry.folder,
                entry.previous.left(entry.previous.lastIndexOf('/')).constData(), AT_REMOVEDIR);
    }
}

// With the new pair in place and on the device: removing the record makes the change, and the
// previous files go after it. Returns the errno when the record could not be removed, so the
// change is not made; what fails after that is left for the next run to tidy.
int finishForward(FolderCalls& calls, int recordFolder, const PairEntries& entries)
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

int writeRecord(FolderCalls& calls, int folder, const PairEntries& entries)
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

// 0 when the name is there, ENOENT when it is not, another errno when that cannot be told.
int presence(int folder, const QByteArray& name, struct stat* found = nullptr)
{
    struct stat info { };
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (found)
        *found = info;
    return 0;
}

// A kept path leads through two folders of the folder itself: never through a link, never onto
// another drive.
bool keptPathIsSound(int folder, const PairEntry& entry)
{
    struct stat home { };
    if (::fstat(folder, &home) != 0)
        return false;
    const qsizetype first = entry.previous.indexOf('/');
    const qsizetype second = entry.previous.lastIndexOf('/');
    for (const QByteArray& part : { entry.previous.left(first), entry.previous.left(second) }) {
        struct stat info { };
        if (::fstatat(folder, part.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(info.st_mode) || info.st_dev != home.st_dev)
            return false;
    }
    // A run writes its mark into the folder before it moves anything there: a folder without
    // one is the user's, whatever the record says.
    const QByteArray mark = entry.previous.left(second) + '/' + keptMarkName;
    struct stat info { };
    return ::fstatat(folder, mark.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(info.st_mode);
}

// Which step a file had reached, from the names that exist; none when they fit no step.
std::optional<Place> observe(const PairEntry& entry, int& err)
{
    bool has[3] = {};
    const QByteArray* names[3] = { &entry.temporary, &entry.previous, &entry.target };
    for (int i = 0; i < 3; ++i) {
        struct stat info { };
        const int found = presence(entry.folder, *names[i], &info);
        if (found != 0 && found != ENOENT) {
            err = found;
            return std::nullopt;
        }
        // Only plain files are the run's; anything else under one of its names is not.
        if (found == 0 && !S_ISREG(info.st_mode))
            return std::nullopt;
        has[i] = found == 0;
    }
    if (isKeptPath(entry.previous, entry.target) && !keptPathIsSound(entry.folder, entry))
        return std::nullopt;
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

// Whether the file under a name is still the run's copy: its contents hash as the copy's did.
// Where the record holds no hash, its size and modification time stand for the contents: a copy
// keeps the source's time, which drives store more or less finely (FAT to two seconds), and a
// program that writes to the file sets it to the time of that write.
bool isRunsCopy(int folder, const QByteArray& name, const std::optional<CopyIdentity>& copy)
{
    if (!copy)
        return true;
    const FileHandle file(
        ::openat(folder, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info { };
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size != copy->size)
        return false;
    if (copy->hash.isEmpty()) {
        const qint64 recorded = copy->modifiedSeconds * 1000 + copy->modifiedNanoseconds / 1000000;
        const qint64 found = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        return std::abs(found - recorded) <= 2000;
    }
    ContentHash hash;
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    while (true) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        hash.add(buffer.data(), n);
        total += n;
    }
    return total == copy->size && hash.result() == copy->hash;
}

// Reads at most limit bytes of one of the program's small files; the rest, if any, is not read.
QByteArray readSmallFile(
    FolderCalls& calls, int folder, const char* name, qsizetype limit, int& err)
{
    FileHandle file(calls.openAt(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) {
        err = errno;
        return {};
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) {
        err = errno;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        err = EINVAL;
        return {};
    }
    QByteArray text(limit, '\0');
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, std::size_t(text.size() - got));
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

RepairNote noteOf(const QString& folderName, RepairAction action)
{
    RepairNote note;
    note.folder = folderName;
    note.action = action;
    return note;
}

RepairNote notRepaired(const QString& folderName, int err, QList<FileLeft> left)
{
    RepairNote note = noteOf(folderName, RepairAction::NotRepaired);
    note.err = err;
    note.reason = plainReason(err);
    note.left = std::move(left);
    return note;
}

// A folder of the folder itself, made where it is missing: a link or a file under its name, or
// a folder on another drive, is not used.
FileHandle openOwnFolder(FolderCalls& calls, int folder, const QByteArray& name, int& err)
{
    if (calls.makeFolder(folder, name.constData(), 0755) != 0 && errno != EEXIST) {
        err = errno;
        return {};
    }
    FileHandle opened(
        calls.openAt(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!opened.valid()) {
        err = errno == ELOOP ? ENOTDIR : errno;
        return {};
    }
    struct stat home { };
    struct stat info { };
    if (::fstat(folder, &home) != 0 || ::fstat(opened.get(), &info) != 0) {
        err = errno;
        return {};
    }
    if (info.st_dev != home.st_dev) {
        err = EXDEV;
        return {};
    }
    err = 0;
    return opened;
}

// A folder of its own, for what one repair moves out of the way, in the leftovers folder.
FileHandle openSetAsideFolder(FolderCalls& calls, int folder, QString& shownAs, int& err)
{
    const QByteArray outer(leftoversFolderName);
    const FileHandle leftovers = openOwnFolder(calls, folder, outer, err);
    if (!leftovers.valid())
        return {};
    const QByteArray stamp
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")).toLatin1();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const QByteArray name
            = attempt == 1 ? stamp : stamp + " (" + QByteArray::number(attempt) + ')';
        if (calls.makeFolder(leftovers.get(), name.constData(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            err = errno;
            return {};
        }
        FileHandle made(calls.openAt(
            leftovers.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!made.valid()) {
            err = errno;
            return {};
        }
        shownAs = shown(outer + '/' + name);
        return made;
    }
    err = EEXIST;
    return {};
}

struct Move {
    QByteArray from; // in the folder
    QByteArray to; // in the set-aside folder
};

// Moves the program's own files out of the folder's way, into a folder the user can see, and
// the record after them: what the record names is then never touched again.
std::optional<int> setAside(FolderCalls& calls, int folder, const QList<Move>& moves,
    const QByteArray& recordAs, QString& shownAs)
{
    int err = 0;
    const FileHandle into = openSetAsideFolder(calls, folder, shownAs, err);
    if (!into.valid())
        return err;
    for (const Move& move : moves) {
        if (calls.rename(folder, move.from.constData(), into.get(), move.to.constData()) != 0)
            return errno;
    }
    if (calls.rename(folder, commitRecordName, into.get(), recordAs.constData()) != 0)
        return errno;
    if (const int syncErr = syncFolder(calls, into.get()))
        return syncErr;
    if (const int syncErr = syncFolder(calls, folder))
        return syncErr;
    return std::nullopt;
}

std::optional<FileHolder> holderOf(int folder, const QList<QByteArray>& names, int& which)
{
    QList<WatchedFile> watched;
    for (const QByteArray& name : names) {
        WatchedFile file { folder, name, {} };
        if (::fstatat(folder, name.constData(), &file.info, AT_SYMLINK_NOFOLLOW) == 0)
            watched << file;
    }
    const std::optional<FileHolder> holder = otherHolder(watched);
    if (holder)
        which = names.indexOf(watched[holder->file].name);
    return holder;
}

} // namespace

std::optional<RepairNote> repairFolder(
    FolderCalls& calls, int folder, const QString& folderName, const QList<QByteArray>& targets)
{
    struct stat found { };
    int err = presence(folder, commitRecordName, &found);
    if (err == ENOENT)
        return std::nullopt;
    // A folder, a link or a pipe under the record's name is no record of the program's.
    if (err == 0 && !S_ISREG(found.st_mode)) {
        RepairNote note = noteOf(folderName, RepairAction::Foreign);
        note.reason = QStringLiteral("it is not a file");
        if (const std::optional<int> moveErr
            = setAside(calls, folder, {}, "what stood in place of the record", note.movedTo))
            return notRepaired(folderName, *moveErr, {});
        return note;
    }
    const QByteArray text = err == 0
        ? readSmallFile(calls, folder, commitRecordName, recordLimit, err)
        : QByteArray();
    if (err != 0) {
        RepairNote note = noteOf(folderName, RepairAction::NotChecked);
        note.err = err;
        note.reason = plainReason(err);
        return note;
    }
    const ParsedRecord parsed = parseRecord(text, targets);
    if (parsed.reading == RecordReading::CutShort) {
        // Written in part: the run never got as far as a rename, so the pair is untouched and
        // only the record and the temporary copies are left to tidy.
        calls.unlink(folder, commitRecordName);
        return std::nullopt;
    }
    if (parsed.reading == RecordReading::Foreign) {
        RepairNote note = noteOf(folderName, RepairAction::Foreign);
        note.reason = parsed.why;
        if (const std::optional<int> moveErr
            = setAside(calls, folder, {}, "record of an unfinished change", note.movedTo)) {
            return notRepaired(folderName, *moveErr, {});
        }
        return note;
    }

    PairEntries entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RecordEntry& from = parsed.record.entries[i];
        entries[i] = PairEntry { folder, from.target, from.temporary, from.previous, from.existed,
            from.copy, Place::Staged };
    }
    bool matches = true;
    for (PairEntry& entry : entries) {
        const std::optional<Place> place = observe(entry, err);
        if (err != 0)
            return notRepaired(folderName, err, {});
        if (place)
            entry.place = *place;
        matches = matches && place.has_value();
    }
    const bool forward
        = matches && entries[0].place == Place::Done && entries[1].place == Place::Done;
    // Going back takes a new copy out of its place: only one still as the run left it.
    for (const PairEntry& entry : entries) {
        if (matches && !forward && entry.place == Place::Done
            && !isRunsCopy(folder, entry.target, entry.copy))
            matches = false;
    }

    // Every name the repair would move or remove, none of which another program may hold open.
    QList<QByteArray> touched;
    QList<Move> moves;
    for (const PairEntry& entry : entries) {
        const bool keptAway = isKeptPath(entry.previous, entry.target);
        if (!matches) {
            // The user's files stay where they are; the run's own move out of their way.
            if (presence(folder, entry.temporary) == 0)
                moves << Move { entry.temporary, entry.target + " (new copy, not used)" };
            if (!keptAway && presence(folder, entry.previous) == 0)
                moves << Move { entry.previous, entry.target + " (replaced copy)" };
            continue;
        }
        touched << entry.temporary;
        if (!keptAway || !forward)
            touched << entry.previous;
        if (!forward && entry.place == Place::Done)
            touched << entry.target;
    }
    for (const Move& move : std::as_const(moves))
        touched << move.from;
    int which = -1;
    if (const std::optional<FileHolder> holder = holderOf(folder, touched, which)) {
        RepairNote note = noteOf(folderName, RepairAction::Held);
        note.program = holder->command;
        note.fileName = shown(touched[which]);
        for (const PairEntry& entry : entries) {
            if (touched[which] == entry.target || touched[which] == entry.temporary
                || touched[which] == entry.previous)
                note.fileName = shown(entry.target);
        }
        return note;
    }

    if (!matches) {
        RepairNote note = noteOf(folderName, RepairAction::SetAside);
        if (const std::optional<int> moveErr
            = setAside(calls, folder, moves, "record of an unfinished change", note.movedTo)) {
            return notRepaired(folderName, *moveErr, {});
        }
        for (const Move& move : std::as_const(moves))
            note.moved << shown(move.to);
        return note;
    }
    if (forward) {
        if (const int flushErr = syncFolders(calls, folder, entries))
            return notRepaired(folderName, flushErr, whereAre(entries));
        if (const int finishErr = finishForward(calls, folder, entries))
            return notRepaired(folderName, finishErr, whereAre(entries));
        return noteOf(folderName, RepairAction::Finished);
    }
    if (const int backErr = putBack(calls, entries))
        return notRepaired(folderName, backErr, whereAre(entries));
    finishBack(calls, folder, entries);
    return noteOf(folderName, RepairAction::PutBack);
}

int noteRun(FolderCalls& calls, int folder, const QByteArray& runId)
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

void removeLeftovers(FolderCalls& calls, int folder, const QList<QByteArray>& targets)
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
    // While the record is there the change is not made: a run that cannot remove it has not
    // replaced the pair.
    if (const int err = finishForward(calls, recordFolder, entries))
        return undo(err, -1);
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
