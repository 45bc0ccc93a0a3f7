// What a user reads about a failed run: the one table from a kind of failure to its text, the
// texts of a run's own steps (a missing source, a failed call, a copy that changed or differs,
// the replaced pair that could not be kept or put right, a run left or stopped by a fault), and
// the failure of a run as a whole. The texts of a run refused before it copies anything are in
// refusal_texts.cpp, a repair's in repair_texts.cpp.

#include "core/copy_failure.h"

#include "core/errno_meaning.h"
#include "core/failure_texts.h"
#include "core/message_words.h"

namespace km {

using namespace words;

namespace texts {

// The whole message comes from the profile; neither the file nor the folder of the failure is put
// into it.
QString missingSource(const FailureFacts& facts)
{
    const VariantProfile& profile = facts.profile;
    return toQString(profile.missingFilesMessage);
}

QString sourceChanged(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& file = facts.file;
    const QString& source = facts.source;
    // All values go into one arg() call, which fills the places in a single pass. With chained
    // calls a folder whose name holds "%3" would have a later value written into its name.
    return QStringLiteral("%1 in %2 changed while it was being copied, so the copy was not "
                          "kept. %3\n\n%4")
        .arg(file, source, destinationState(f, profile), toQString(profile.sourceChangedAdvice));
}

// Reports that a writer was there, not that the contents are known to have changed. What the user
// can do is the same, so the advice is the one sourceChanged gives.
QString sourceOpenedForWriting(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    return QStringLiteral("%1 in %2 was opened for writing by another program while it was "
                          "being copied, so the copy was not kept. %3\n\n%4")
        .arg(facts.file, facts.source, destinationState(f, profile),
            toQString(profile.sourceChangedAdvice));
}

// An empty text means there is nothing to tell. failureMessage tests for it and then leaves out
// the note about removed kept pairs as well, so that note does not appear alone.
QString cancelled(const FailureFacts& /*facts*/)
{
    return {};
}

// Two facts choose the text: whether a file is named, and which side failed. The folder cases have
// to come first, since the texts further down would otherwise show an empty file name. Source
// failures state outright that nothing was copied; destination failures ask destinationState what
// the folder holds now.
QString systemFailure(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& file = facts.file;
    const QString& source = facts.source;
    const QString& destination = facts.destination;
    const bool chosen = facts.chosen;
    // A failure of a folder rather than of one file.
    if (f.fileName.isEmpty() && f.side == CopySide::Source)
        return QStringLiteral("Could not use the folder %1: %2.\n\nNothing was copied into "
                              "%3. %4")
            .arg(source, f.reason, destination, nextStep(f.err, f.side, chosen));
    // Only destination failures get here, as those of a source folder have returned above.
    if (f.fileName.isEmpty())
        return QStringLiteral("Could not use the folder %1: %2.\n\n%3 %4")
            .arg(destination, f.reason, destinationState(f, profile),
                nextStep(f.err, f.side, chosen));
    if (f.side == CopySide::Source) {
        return QStringLiteral("Could not read %1 in %2: %3.\n\nNothing was copied into %4. %5")
            .arg(file, source, f.reason, destination, nextStep(f.err, f.side, chosen));
    }
    return QStringLiteral("Could not write %1 into %2: %3.\n\n%4 %5")
        .arg(file, destination, f.reason, destinationState(f, profile),
            nextStep(f.err, f.side, chosen));
}

// The advice is fixed text rather than nextStep(), because a copy that differs is found by
// comparing and not by a system call that gives an error number.
QString verifyMismatch(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& file = facts.file;
    const QString& destination = facts.destination;
    return QStringLiteral("The copy of %1 read back from %2 does not match the original, so it "
                          "was not kept; the drive may be failing. %3\n\nTry another drive, "
                          "then press Commence again.")
        .arg(file, destination, destinationState(f, profile));
}

// Keeping the old pair comes before replacing it, so a failure at this step can say that nothing
// was replaced without asking destinationState. The folder named second is the profile's folder
// for replaced pairs, and the error number still chooses the advice.
QString keepFailed(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& destination = facts.destination;
    const bool chosen = facts.chosen;
    return QStringLiteral("Before the data files in %1 are replaced they are kept in %2, but "
                          "that could not be done: %3. Nothing was replaced. %4\n\n%5")
        .arg(destination, quoted(toQString(profile.replacedFolderName)), f.reason,
            toQString(profile.unchangedText), nextStep(f.err, f.side, chosen));
}

// The half-replaced pair may be on either side of the copy: a backup can find it in the working
// folder it reads from, for example. So the text names sideFolder, not the destination.
QString repairFailed(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& sideFolder = facts.sideFolder;
    const bool chosen = facts.chosen;
    return QStringLiteral("%1 holds a pair of data files that an earlier backup or restore "
                          "left half replaced, and it could not be put right: %2. Nothing was "
                          "copied.\n\n%3")
        // Putting the pair right writes into that folder, on whichever side of the copy it is.
        .arg(sideFolder, f.reason,
            f.left.isEmpty() ? nextStep(f.err, CopySide::Destination, chosen)
                             : whereFilesAre(f.left));
}

QString abandoned(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const QString& destination = facts.destination;
    // The committing flag separates two very different promises. Once the renames may have begun,
    // the pair in the destination cannot be called whole; before that, what was there is untouched
    // and at most a temporary copy stays behind.
    if (f.committing)
        return QStringLiteral("A drive stopped answering while the new pair of data files was "
                              "being put in place in %1, so the run was left to end on its "
                              "own. Until the drive answers again the pair there may not be "
                              "whole; the next backup or restore that uses that folder puts "
                              "it right before it copies anything.\n\nCheck the drive, then "
                              "press Commence again.")
            .arg(destination);
    return QStringLiteral("A drive did not answer, so the run could not stop cleanly and was "
                          "left to end on its own. Nothing was replaced: what was in %1 before "
                          "the run is still there. A temporary copy may stay on the drive "
                          "until the next run removes it.\n\nCheck the drives (plug the "
                          "stick in again if it was removed), then press Commence again.")
        .arg(destination);
}

QString programFault(const FailureFacts& facts)
{
    const CopyFailure& f = facts.failure;
    const VariantProfile& profile = facts.profile;
    const QString& destination = facts.destination;
    const bool chosen = facts.chosen;
    // Copying into the chosen folder is a backup; the other direction is a restore.
    const QString run = profile.direction == CopyDirection::ToChosenFolder
        ? QStringLiteral("The backup")
        : QStringLiteral("The restore");
    // Before the commit destinationState can still describe the folder. After it the state is not
    // known, so the second text speaks only of what the next run will do.
    if (!f.committing)
        return QStringLiteral("%1 stopped because of a fault inside this program, before it "
                              "began to put the new pair in place in %2. %3\n\nPress "
                              "Commence to try again.\n\nTechnical detail: %4")
            .arg(run, destination, destinationState(f, profile), f.reason);
    // The record written before the first rename lets the next run that uses the folder
    // finish or undo the change; where that folder is the working folder, the accounting
    // program must not open the pair before then.
    const QString advice = chosen
        ? QStringLiteral("Press Commence again to put it right and make the backup.")
        : QStringLiteral("Do not start the accounting program before then: press Commence "
                         "again, or start this program again, which puts it right as it "
                         "starts.");
    return QStringLiteral("%1 stopped because of a fault inside this program while the new "
                          "pair of data files was being put in place in %2, so the pair there "
                          "may not be whole. The next backup or restore that uses that folder "
                          "puts it right before it copies anything.\n\n%3\n\nTechnical "
                          "detail: %4")
        .arg(run, destination, advice, f.reason);
}

} // namespace texts

namespace {

using FailureText = QString (*)(const texts::FailureFacts&);

// The table: each kind's text. A kind without a row does not build, and neither does one added
// after lastFailureKind without naming it there.
constexpr FailureText textOf(CopyFailureKind kind)
{
    // There is no default case, so that the compiler can notice a kind without a row; adding one
    // would hide a forgotten kind until a user met it.
    switch (kind) {
    case CopyFailureKind::MissingSource:
        return texts::missingSource;
    case CopyFailureKind::SameFile:
        return texts::sameFile;
    case CopyFailureKind::DestinationIsLink:
        return texts::destinationIsLink;
    case CopyFailureKind::SourceChanged:
        return texts::sourceChanged;
    case CopyFailureKind::SourceOpenedForWriting:
        return texts::sourceOpenedForWriting;
    case CopyFailureKind::Cancelled:
        return texts::cancelled;
    case CopyFailureKind::System:
        return texts::systemFailure;
    case CopyFailureKind::VerifyMismatch:
        return texts::verifyMismatch;
    case CopyFailureKind::NoRoom:
        return texts::noRoom;
    case CopyFailureKind::TooLargeForDrive:
        return texts::tooLargeForDrive;
    case CopyFailureKind::DriveMissing:
        return texts::driveMissing;
    case CopyFailureKind::DriveChanged:
        return texts::driveChanged;
    case CopyFailureKind::FolderBusy:
        return texts::folderBusy;
    case CopyFailureKind::LockFailed:
        return texts::lockFailed;
    case CopyFailureKind::LockNameTaken:
        return texts::lockNameTaken;
    case CopyFailureKind::OpenElsewhere:
        return texts::openElsewhere;
    case CopyFailureKind::NotAFile:
        return texts::notAFile;
    case CopyFailureKind::VolatileDrive:
        return texts::volatileDrive;
    case CopyFailureKind::KeepFailed:
        return texts::keepFailed;
    case CopyFailureKind::KeepFolderUnusable:
        return texts::keepFolderUnusable;
    case CopyFailureKind::RepairFailed:
        return texts::repairFailed;
    case CopyFailureKind::Abandoned:
        return texts::abandoned;
    case CopyFailureKind::BackupDamaged:
        return texts::backupDamaged;
    case CopyFailureKind::BackupMixed:
        return texts::backupMixed;
    case CopyFailureKind::BackupUncheckable:
        return texts::backupUncheckable;
    case CopyFailureKind::SourceIsLink:
        return texts::sourceIsLink;
    case CopyFailureKind::InsideKeptFolder:
        return texts::insideKeptFolder;
    case CopyFailureKind::ProgramFault:
        return texts::programFault;
    }
    // Reached only by a value that matches no case, which is what the static_assert below relies
    // on.
    return nullptr;
}

// Asks for the text of the value one past lastFailureKind. If a new kind is added there and given
// its row, the answer is no longer null and the build stops. This needs textOf to be constexpr,
// and the kinds to be numbered without gaps at the end.
static_assert(textOf(CopyFailureKind(int(lastFailureKind) + 1)) == nullptr,
    "a kind of failure stands after lastFailureKind: name it there");

} // namespace

// Gathers the facts the texts share, lets the table choose the function that words them, and adds
// the note about removed kept pairs where it applies. Names are quoted here once, so the text
// functions insert them as they are.
QString failureMessage(const CopyFailure& f, const VariantProfile& profile)
{
    const QString file = quoted(f.fileName);
    const QString source = quoted(f.sourceFolder);
    const QString destination = quoted(f.destinationFolder);
    // The values are given by position, so their order has to follow the members of FailureFacts.
    // The sixth is the folder on the side that failed, which repairFailed names, and the last
    // tells whether that side is the one the user chose.
    const texts::FailureFacts facts { f, profile, file, source, destination,
        f.side == CopySide::Source ? source : destination, isChosenSide(f.side, profile) };
    // Called without a test for null because every kind has a row; a number cast to a kind outside
    // the enumeration would break that.
    const QString message = textOf(f.kind)(facts);
    if (!f.keptGivenUp || message.isEmpty())
        return message;
    // The removal of old pairs is told whatever the kind of failure, because it is a lasting
    // change to the user's folder even though the run itself did not succeed.
    return message
        + QStringLiteral("\n\nTo make room for the new copies, the oldest pairs kept in %1 were "
                         "removed before the run stopped.")
              .arg(quoted(toQString(profile.replacedFolderName)));
}

// For failures that belong to the run and not to one file or call. The file name, error number and
// reason are not filled in, so a caller whose kind shows a reason, as programFault does, has to
// set it on the result.
CopyFailure wholeRunFailure(CopyFailureKind kind, int number, const QString& pairSourceFolder,
    const QString& pairDestinationFolder, bool committing)
{
    CopyFailure failure;
    failure.kind = kind;
    failure.number = number;
    // Makes failureMessage use the destination as the side folder and work out from that side
    // whether it is the chosen one, which decides the advice programFault gives.
    failure.side = CopySide::Destination;
    failure.sourceFolder = pairSourceFolder;
    failure.destinationFolder = pairDestinationFolder;
    failure.committing = committing;
    return failure;
}

// For a folder that could not be chosen, before there is a pair to copy: the folder goes into
// chosenFolder, and the source and destination folders are not set.
CopyFailure choiceFailure(ErrorNumber number, const QString& chosen, int err)
{
    CopyFailure failure;
    // Only an unavailable device has a kind of its own here; every other number becomes a general
    // system failure.
    failure.kind = number == ErrorNumber::DeviceUnavailable ? CopyFailureKind::DriveMissing
                                                            : CopyFailureKind::System;
    // The number is kept beside the kind, since different numbers end up as the same System kind
    // and could not be told apart afterwards.
    failure.number = toInt(number);
    failure.err = err;
    failure.chosenFolder = chosen;
    // Zero means that no system error came with the failure, so the reason is left unset rather
    // than worded from a number that stands for no error.
    if (err != 0)
        failure.reason = plainReason(err);
    return failure;
}

} // namespace km
