// What a user reads about what a repair found in a folder an earlier run left unfinished, and
// whether a run may go on there after it.

#include "core/copy_failure.h"

#include "core/message_words.h"

#include "core/commit_record.h"
#include "core/lock_text.h"

namespace km {

using namespace words;

namespace {

// Whether a value is one of the actions. One added after lastRepairAction without naming it there
// does not build, so that the test of the texts, which walks the actions up to that one, reads
// every text.
constexpr bool isAction(RepairAction action)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // at an action missing here.
    switch (action) {
    case RepairAction::PutBack:
    case RepairAction::Finished:
    case RepairAction::NotRepaired:
    case RepairAction::NotChecked:
    case RepairAction::Held:
    case RepairAction::SetAside:
    case RepairAction::Foreign:
    case RepairAction::LockTakenOver:
    case RepairAction::ProgramFault:
        return true;
    }
    return false;
}

// The value one past the last action must match no case above. If a new action gets its case while
// lastRepairAction still names the old one, that value is the new action, isAction gives true and
// the build stops.
static_assert(!isAction(RepairAction(int(lastRepairAction) + 1)),
    "a repair's action stands after lastRepairAction: name it there");

} // namespace

// Sorts the outcomes by whether the folder is settled. True means the earlier run was finished,
// undone or moved out of the way, or its lock was taken over; false means its state is unknown or
// its record may still be needed by a later repair.
bool letsRunGoOn(RepairAction action)
{
    switch (action) {
    case RepairAction::PutBack:
    case RepairAction::Finished:
    case RepairAction::SetAside:
    case RepairAction::Foreign:
    case RepairAction::LockTakenOver:
        return true;
    // repairFolder returns Held before it moves anything, NotChecked when it could not look for or
    // read the record, and NotRepaired when a step failed, possibly halfway. A new run on top of
    // these could replace files that the pending repair still has to sort out.
    case RepairAction::NotRepaired:
    case RepairAction::NotChecked:
    case RepairAction::Held:
    case RepairAction::ProgramFault:
        return false;
    }
    // Reaching this is undefined behaviour, so a new action needs a case above, not just an
    // enumerator.
    Q_UNREACHABLE();
}

// Builds the text from the fields that belong to the note's action, so whoever makes a note must
// fill those its case reads. Where one arg call takes several strings, they are put in together,
// and a percent sign in a folder or file name is not taken for a place marker.
QString repairMessage(const RepairNote& note)
{
    const QString folder = quoted(note.folder);
    switch (note.action) {
    case RepairAction::PutBack:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished. The previous pair of data files there is in place again, "
                              "as it was before that run.")
            .arg(folder);
    case RepairAction::Finished:
        return QStringLiteral("An earlier backup or restore into %1 was cut off in its last steps, "
                              "when the new pair of data files was already in place. Those last "
                              "steps are now done; the new pair is kept.")
            .arg(folder);
    // The reason stands in mid-sentence, after a colon and before a full stop, so it must be a
    // phrase without its own full stop.
    case RepairAction::NotChecked:
        return QStringLiteral("Could not check whether an earlier backup or restore into %1 was "
                              "cut off: %2. Nothing was changed there.\n\nCheck the drive, then "
                              "start this program again.")
            .arg(folder, note.reason);
    // The holder's name may be empty. Then %3 reads "another program" and %4 "the program that
    // uses it"; otherwise both carry the quoted name. repairFolder gives the data file's own name
    // even when the file held open is its temporary or previous copy.
    case RepairAction::Held:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished. %2 there is open in %3, so nothing was changed: moving "
                              "it now could lose what that program writes to it.\n\nClose %4, "
                              "then start this program again.")
            .arg(folder, quoted(note.fileName),
                note.program.isEmpty()
                    ? QStringLiteral("another program")
                    : QStringLiteral("another program, %1").arg(quoted(note.program)),
                note.program.isEmpty() ? QStringLiteral("the program that uses it")
                                       : quoted(note.program));
    case RepairAction::SetAside: {
        // These are the names the files have after the move, such as a target name followed by "
        // (replaced copy)", so the user can find them in the folder named at the end.
        QStringList moved;
        for (const QString& name : note.moved)
            moved << quoted(name);
        // repairFolder sets unproven when a file already in place has no copy noted in the record,
        // so nothing can tell the run's copy from the user's work.
        const QString what = note.unproven
            ? QStringLiteral("and its record does not say which file was its new copy, so the "
                             "data files there were left as they are")
            : QStringLiteral("and the data files there were changed or put back since, so they "
                             "were left as they are");
        // With nothing but the record to move, the singular "was" is used; otherwise the list of
        // names comes first and the verb is plural. movedTo is relative to the folder, hence the
        // join.
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished, %2. %3 moved to %4.")
            .arg(folder, what,
                moved.isEmpty() ? QStringLiteral("The record of that run was")
                                : QStringLiteral("What that run had left, %1, and its record were")
                                      .arg(moved.join(QStringLiteral(", "))),
                quoted(note.folder + QLatin1Char('/') + note.movedTo));
    }
    // The markers are matched by number, not by position: %4, the record's name, comes second in
    // the sentence but last in the arguments. The reason completes "but %2", as in "but it is not
    // a file".
    case RepairAction::Foreign:
        return QStringLiteral("%1 held a file named %4 that claims to be "
                              "the record of an unfinished backup or restore, but %2. Nothing was "
                              "done to any file it names; the file was moved to %3.")
            .arg(folder, note.reason, quoted(note.folder + QLatin1Char('/') + note.movedTo),
                quoted(QString::fromLatin1(commitRecordName)));
    // The first call fills %1 to %4. Each later call fills the lowest marker left, so the refresh
    // interval must come before the stale limit.
    case RepairAction::LockTakenOver:
        return QStringLiteral("%1 held the lock file %2 of a backup or restore from computer %3, "
                              "last refreshed %4. A backup or restore refreshes its lock every %5 "
                              "minutes while it runs, so one left for more than %6 minutes has "
                              "nothing running behind it: that computer was turned off, or lost "
                              "its connection, in the middle of a run. This backup or restore "
                              "took the lock over.")
            .arg(folder, lockFileText(), quoted(note.computer), timeText(note.lockRefreshed))
            .arg(locks::lockRefreshMinutes)
            .arg(locks::staleLockMinutes);
    case RepairAction::ProgramFault:
        // A repair removes or moves the record only as its last step, so one that was stopped
        // leaves the record for the next one.
        return QStringLiteral("The check of %1 for a backup or restore that was cut off stopped "
                              "because of a fault inside this program. If an earlier run left "
                              "the pair of data files there half replaced, its record is still "
                              "there, and the pair is put right the next time this program "
                              "starts or a backup or restore uses that folder.\n\nStart this "
                              "program again before the accounting program uses the data "
                              "files.\n\nTechnical detail: %2")
            .arg(folder, note.reason);
    // The list of where files are is filled when flushing, finishing or putting back failed; it is
    // empty when the repair failed earlier, while looking at the names or setting files aside.
    case RepairAction::NotRepaired:
        return QStringLiteral("An earlier backup or restore into %1 was cut off before it had "
                              "finished, and the pair of data files there could not be put right: "
                              "%2. %3\n\nDo not use these files until the drive works again; then "
                              "start this program again.")
            .arg(folder, note.reason, whereFilesAre(note.left));
    }
    Q_UNREACHABLE();
}

} // namespace km
