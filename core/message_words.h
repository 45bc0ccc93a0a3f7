#pragma once

// The words the failure and repair messages are made of: a quoted path, the next step for a
// failed call, where each file of a pair stands, what became of a folder, and the like. Internal
// to the messages' sources (copy_failure.cpp).

#include "core/copy_failure.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <string_view>

namespace km::words {

QString quoted(const QString& text);

// Whether the folder a failure is about is the chosen one or the working folder: what the user
// can do about it differs.
bool isChosenSide(CopySide side, const VariantProfile& profile);

// The next step for a failed system call, by what it means, the side of the copy it hit, and
// whether that side is the folder the user chose or the working folder.
QString nextStep(int err, CopySide side, bool chosen);

// One sentence a file: where it stands, and under which name the other copy is kept.
QString whereFilesAre(const QList<FileLeft>& left);

// What became of the destination folder: as it was, or, where the undo failed, file by file.
QString destinationState(const CopyFailure& f, const VariantProfile& profile);

// The program's own words for a folder to keep the replaced pair in that cannot be used.
std::string_view keepProblemText(KeepFolderProblem problem, const VariantProfile& profile);

// What a user can do about a backup that was refused as damaged or as one that cannot be checked.
QString backupAdvice(const CopyFailure& f);

// That a refused restore changed nothing in the working folder.
QString workingUnchanged(const CopyFailure& f);

// The folder that holds a folder, by its path's text.
QString parentOf(const QString& folder);

QString sizeText(qint64 bytes);

QString timeText(const QDateTime& time);

QString lockFileText();

// What stands under a name of the program's, as a user would look for it there.
QString entryKindText(EntryKind kind, const QString& linkTarget);

// How a run on another computer that holds a folder lets it go, whether or not it still runs.
QString otherComputerWays(const CopyFailure& f, const QString& folder);

} // namespace km::words
