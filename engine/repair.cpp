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
FileHandle openOwnFolder(SystemCalls& calls, int folder, const QByteArray& name, int& err)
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
FileHandle openSetAsideFolder(SystemCalls& calls, int folder, QString& shownAs, int& err)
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
std::optional<int> setAside(SystemCalls& calls, int folder, const QList<Move>& moves,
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
    SystemCalls& calls, int folder, const QString& folderName, const QList<QByteArray>& targets)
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

} // namespace km
