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
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace km {

using namespace staging;

namespace {

// A kept path leads through two folders of the folder itself: never through a link, never onto
// another drive.
bool keptPathIsSound(SystemCalls& calls, int folder, const PairEntry& entry)
{
    const SysResult<struct stat> home = calls.stat(folder);
    if (!home)
        return false;
    const qsizetype first = entry.previous.indexOf('/');
    const qsizetype second = entry.previous.lastIndexOf('/');
    for (const QByteArray& part : { entry.previous.left(first), entry.previous.left(second) }) {
        const SysResult<struct stat> info
            = calls.statAt(folder, part.constData(), AT_SYMLINK_NOFOLLOW);
        if (!info)
            return info.error() == ENOENT;
        if (!S_ISDIR(info->st_mode) || info->st_dev != home->st_dev)
            return false;
    }
    // A run writes its mark into the folder before it moves anything there: a folder without
    // one is the user's, whatever the record says.
    const QByteArray mark = entry.previous.left(second) + '/' + keptMarkName;
    const SysResult<struct stat> info = calls.statAt(folder, mark.constData(), AT_SYMLINK_NOFOLLOW);
    return info && S_ISREG(info->st_mode);
}

// Which step a file had reached, from which of its three names exist; none when they fit no step.
std::optional<Place> placeOf(const PairEntry& entry, bool temporary, bool previous, bool target)
{
    if (entry.existed) {
        if (temporary && !previous && target)
            return Place::Staged;
        if (temporary && previous && !target)
            return Place::Aside;
        if (!temporary && previous && target)
            return Place::Done;
        // The new copy is gone (removed by hand, or lost with a drive) while the previous file
        // is still set aside: that file is the pair's, and going back puts it in place.
        if (!temporary && previous && !target)
            return Place::Aside;
    } else {
        if (temporary && !previous && !target)
            return Place::Staged;
        if (!temporary && !previous && target)
            return Place::Done;
    }
    return std::nullopt;
}

// Which step a file had reached, from the names that exist; none when they fit no step. Fails
// when whether a name exists cannot be told.
SysResult<std::optional<Place>> observe(SystemCalls& calls, const PairEntry& entry)
{
    const std::optional<Place> none;
    bool has[3] = {};
    const QByteArray* names[3] = { &entry.temporary, &entry.previous, &entry.target };
    for (int i = 0; i < 3; ++i) {
        const SysResult<struct stat> found = presence(calls, entry.folder, *names[i]);
        if (!found && found.error() != ENOENT)
            return SysError { found.error() };
        // Only plain files are the run's; anything else under one of its names is not.
        if (found && !S_ISREG(found->st_mode))
            return none;
        has[i] = found.ok();
    }
    if (isKeptPath(entry.previous, entry.target) && !keptPathIsSound(calls, entry.folder, entry))
        return none;
    return placeOf(entry, has[0], has[1], has[2]);
}

// Whether the file under a name is still the run's copy: its contents hash as the copy's did.
// Where the record holds no hash, its size and modification time stand for the contents: a copy
// keeps the source's time, which drives store more or less finely (FAT to two seconds), and a
// program that writes to the file sets it to the time of that write.
bool isRunsCopy(SystemCalls& calls, int folder, const QByteArray& name, const CopyIdentity& copy)
{
    const SysResult<FileDigest> found = digestOf(
        calls, folder, name, copy.hash.isEmpty() ? Digest::SizeAndTime : Digest::Contents);
    if (!found || found->size != copy.size)
        return false;
    if (copy.hash.isEmpty()) {
        const qint64 recorded = copy.modifiedSeconds * 1000 + copy.modifiedNanoseconds / 1000000;
        const qint64 seen
            = qint64(found->modified.tv_sec) * 1000 + found->modified.tv_nsec / 1000000;
        return std::abs(seen - recorded) <= 2000;
    }
    return found->hash == copy.hash;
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

RepairNote notChecked(const QString& folderName, int err)
{
    RepairNote note = noteOf(folderName, RepairAction::NotChecked);
    note.err = err;
    note.reason = plainReason(err);
    return note;
}

// A folder of the folder itself, made where it is missing: a link or a file under its name, or
// a folder on another drive, is not used.
SysResult<FileHandle> openOwnFolder(SystemCalls& calls, int folder, const QByteArray& name)
{
    if (const SysResult<void> made = calls.makeFolder(folder, name.constData(), 0755);
        !made && made.error() != EEXIST)
        return SysError { made.error() };
    SysResult<FileHandle> opened
        = calls.open(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (!opened)
        return SysError { opened.error() == ELOOP ? ENOTDIR : opened.error() };
    KM_TRY(const struct stat home, calls.stat(folder));
    KM_TRY(const struct stat info, calls.stat(opened->get()));
    if (info.st_dev != home.st_dev)
        return SysError { EXDEV };
    return opened;
}

// A folder of its own, for what one repair moves out of the way, in the leftovers folder.
SysResult<FileHandle> openSetAsideFolder(SystemCalls& calls, int folder, QString& shownAs)
{
    const QByteArray outer(leftoversFolderName);
    KM_TRY(const FileHandle leftovers, openOwnFolder(calls, folder, outer));
    const QByteArray stamp
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")).toLatin1();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const QByteArray name
            = attempt == 1 ? stamp : stamp + " (" + QByteArray::number(attempt) + ')';
        if (const SysResult<void> made = calls.makeFolder(leftovers.get(), name.constData(), 0755);
            !made) {
            if (made.error() == EEXIST)
                continue;
            return SysError { made.error() };
        }
        KM_TRY(FileHandle opened,
            calls.open(leftovers.get(), name.constData(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        shownAs = shown(outer + '/' + name);
        return opened;
    }
    return SysError { EEXIST };
}

struct Move {
    QByteArray from; // in the folder
    QByteArray to; // in the set-aside folder
};

// Moves the program's own files out of the folder's way, into a folder the user can see, and
// the record after them: what the record names is then never touched again.
SysResult<void> setAside(SystemCalls& calls, int folder, const QList<Move>& moves,
    const QByteArray& recordAs, QString& shownAs)
{
    KM_TRY(const FileHandle into, openSetAsideFolder(calls, folder, shownAs));
    for (const Move& move : moves)
        KM_TRY(calls.rename(folder, move.from.constData(), into.get(), move.to.constData()));
    KM_TRY(calls.rename(folder, commitRecordName, into.get(), recordAs.constData()));
    KM_TRY(syncFolder(calls, into.get()));
    return syncFolder(calls, folder);
}

std::optional<FileHolder> holderOf(
    SystemCalls& calls, int folder, const QList<QByteArray>& names, int& which)
{
    QList<WatchedFile> watched;
    for (const QByteArray& name : names) {
        const SysResult<struct stat> info
            = calls.statAt(folder, name.constData(), AT_SYMLINK_NOFOLLOW);
        if (info)
            watched << WatchedFile { folder, name, *info };
    }
    const std::optional<FileHolder> holder = otherHolder(watched, MappingsRead::Asked, calls);
    if (holder)
        which = names.indexOf(watched[holder->file].name);
    return holder;
}

} // namespace

std::optional<RepairNote> repairFolder(
    SystemCalls& calls, int folder, const QString& folderName, const QList<QByteArray>& targets)
{
    const SysResult<struct stat> found = presence(calls, folder, commitRecordName);
    if (found.error() == ENOENT)
        return std::nullopt;
    if (!found)
        return notChecked(folderName, found.error());
    // A folder, a link or a pipe under the record's name is no record of the program's.
    if (!S_ISREG(found->st_mode)) {
        RepairNote note = noteOf(folderName, RepairAction::Foreign);
        note.reason = QStringLiteral("it is not a file");
        if (const SysResult<void> moved
            = setAside(calls, folder, {}, "what stood in place of the record", note.movedTo);
            !moved)
            return notRepaired(folderName, moved.error(), {});
        return note;
    }
    const SysResult<QByteArray> text = readSmallFile(calls, folder, commitRecordName, recordLimit);
    if (!text)
        return notChecked(folderName, text.error());
    const ParsedRecord parsed = parseRecord(*text, targets);
    if (parsed.reading == RecordReading::CutShort) {
        // Written in part: the run never got as far as a rename, so the pair is untouched and
        // only the record and the temporary copies are left to tidy. A record that cannot be
        // removed now is found again, and cut short again, by the next run.
        (void)calls.unlink(folder, commitRecordName);
        return std::nullopt;
    }
    if (parsed.reading == RecordReading::Foreign) {
        RepairNote note = noteOf(folderName, RepairAction::Foreign);
        note.reason = parsed.why;
        if (const SysResult<void> moved
            = setAside(calls, folder, {}, "record of an unfinished change", note.movedTo);
            !moved) {
            return notRepaired(folderName, moved.error(), {});
        }
        return note;
    }

    PairEntries entries;
    for (const RecordEntry& from : parsed.record.entries) {
        entries.push_back(PairEntry { folder, from.target, from.temporary, from.previous,
            from.existed, from.copy, Place::Staged });
    }
    bool matches = true;
    for (PairEntry& entry : entries) {
        const SysResult<std::optional<Place>> place = observe(calls, entry);
        if (!place)
            return notRepaired(folderName, place.error(), {});
        if (*place)
            entry.place = **place;
        matches = matches && place->has_value();
    }
    // Forward only when every file of the change, the sums file too, had its new copy in place.
    const bool forward = matches
        && std::all_of(entries.begin(), entries.end(),
            [](const PairEntry& entry) { return entry.place == Place::Done; });
    // Going back takes a new copy out of its place: only one the record proves is still as the
    // run left it. A record that names no copy (an earlier version's, or one made by hand) proves
    // nothing, and whatever stands under the name may be the user's newer work.
    bool unproven = false;
    for (const PairEntry& entry : entries) {
        if (!matches || forward || entry.place != Place::Done)
            continue;
        if (!entry.copy) {
            matches = false;
            unproven = true;
        } else if (!isRunsCopy(calls, folder, entry.target, *entry.copy)) {
            matches = false;
        }
    }

    // Every name the repair would move or remove, none of which another program may hold open.
    QList<QByteArray> touched;
    QList<Move> moves;
    for (const PairEntry& entry : entries) {
        const bool keptAway = isKeptPath(entry.previous, entry.target);
        if (!matches) {
            // The user's files stay where they are; the run's own move out of their way.
            if (presence(calls, folder, entry.temporary).ok())
                moves << Move { entry.temporary, entry.target + " (new copy, not used)" };
            if (!keptAway && presence(calls, folder, entry.previous).ok())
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
    if (const std::optional<FileHolder> holder = holderOf(calls, folder, touched, which)) {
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
        note.unproven = unproven;
        if (const SysResult<void> moved
            = setAside(calls, folder, moves, "record of an unfinished change", note.movedTo);
            !moved) {
            return notRepaired(folderName, moved.error(), {});
        }
        for (const Move& move : std::as_const(moves))
            note.moved << shown(move.to);
        return note;
    }
    if (forward) {
        if (const SysResult<void> flushed = syncFolders(calls, folder, entries); !flushed)
            return notRepaired(folderName, flushed.error(), whereAre(entries));
        if (const SysResult<void> finished = finishForward(calls, folder, entries); !finished)
            return notRepaired(folderName, finished.error(), whereAre(entries));
        return noteOf(folderName, RepairAction::Finished);
    }
    if (const SysResult<void> back = putBack(calls, entries); !back)
        return notRepaired(folderName, back.error(), whereAre(entries));
    finishBack(calls, folder, entries);
    return noteOf(folderName, RepairAction::PutBack);
}

} // namespace km
