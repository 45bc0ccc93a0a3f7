#pragma once

#include "core/variant_profile.h"

#include <QString>

#include <array>

namespace km {

// One file of a copy run: where it is read from and where it is written to.
struct FileTransfer {
    QString source;
    QString destination;
    QString fileName; // "data.mdb" or "Datapay.mdb"
    QString sourceFolder; // the folder texts the paths were made from, for messages
    QString destinationFolder;
    // Which way the run goes: a backup leaves the pair's sums beside it, a restore checks them.
    CopyDirection direction = CopyDirection::ToChosenFolder;
};

using TransferPair = std::array<FileTransfer, 2>;

// The two transfers of a run in the order they are made, "data.mdb" first. Paths are the folder
// texts followed directly by each suffix: nothing is added, trimmed or normalised, so a folder at a
// drive's root ("/media/stick/") gives two separators in a row, as the user's path field shows it.
TransferPair planTransfers(
    CopyDirection direction, const QString& chosenFolderText, const QString& workingFolder);

} // namespace km
