#pragma once

// The text of each kind of failure, one function a kind, and the facts each is told from. The
// table in copy_failure.cpp picks one by the failure's kind; the texts of a run's own steps are in
// copy_failure.cpp, those of a run refused before it copies anything in refusal_texts.cpp.
// Internal to the messages' sources.

#include "core/copy_failure.h"

#include <QString>

namespace km::texts {

// A failure and the words most texts are made of, shown once for all of them.
struct FailureFacts {
    const CopyFailure& failure;
    const VariantProfile& profile;
    QString file; // the file, quoted
    QString source; // the two folders, quoted
    QString destination;
    QString sideFolder; // the folder of the side the failure hit, quoted
    bool chosen = false; // whether that side is the folder the user chose
};

// A run's own steps (copy_failure.cpp).
QString missingSource(const FailureFacts& facts);
QString sourceChanged(const FailureFacts& facts);
QString sourceOpenedForWriting(const FailureFacts& facts);
QString cancelled(const FailureFacts& facts);
QString systemFailure(const FailureFacts& facts);
QString verifyMismatch(const FailureFacts& facts);
QString keepFailed(const FailureFacts& facts);
QString repairFailed(const FailureFacts& facts);
QString abandoned(const FailureFacts& facts);
QString programFault(const FailureFacts& facts);

// A run refused before it copies anything (refusal_texts.cpp).
QString sameFile(const FailureFacts& facts);
QString destinationIsLink(const FailureFacts& facts);
QString noRoom(const FailureFacts& facts);
QString tooLargeForDrive(const FailureFacts& facts);
QString driveMissing(const FailureFacts& facts);
QString driveChanged(const FailureFacts& facts);
QString folderBusy(const FailureFacts& facts);
QString lockFailed(const FailureFacts& facts);
QString lockNameTaken(const FailureFacts& facts);
QString openElsewhere(const FailureFacts& facts);
QString notAFile(const FailureFacts& facts);
QString volatileDrive(const FailureFacts& facts);
QString keepFolderUnusable(const FailureFacts& facts);
QString backupDamaged(const FailureFacts& facts);
QString backupMixed(const FailureFacts& facts);
QString backupUncheckable(const FailureFacts& facts);
QString sourceIsLink(const FailureFacts& facts);
QString insideKeptFolder(const FailureFacts& facts);

} // namespace km::texts
