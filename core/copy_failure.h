#pragma once

// What can stop a copy run, and the message the user reads about it. A failed run never changes
// the pair of files it was to replace, so every message can say so and name the next step.

#include "core/variant_profile.h"

#include <QString>

namespace km {

enum class CopyFailureKind {
    MissingSource,   // a source file is missing or is not a usable file name
    SameFile,        // source and destination are the same file
    SourceChanged,   // a source was written to while it was copied
    Cancelled,       // the user stopped the run
    System,          // a system call failed; err says why
    VerifyMismatch,  // the copy read back from the drive differs from the source
    NoRoom,          // the destination's free space is below the pair's size
    TooLargeForDrive,// a file of 4 GiB or more for a FAT drive
    DriveMissing,    // the chosen folder is an empty mount point: the drive is not plugged in
    DriveChanged,    // the chosen folder is no longer on the drive it was chosen on
};

// Which side of the copy a system failure hit.
enum class CopySide { Source, Destination };

struct CopyFailure {
    CopyFailureKind kind = CopyFailureKind::System;
    int number = 0;     // the error number the run reports
    int err = 0;        // the errno of the failing call, for System
    CopySide side = CopySide::Destination;
    QString fileName;   // "data.mdb" or "Datapay.mdb"; empty when the failure is not one file's
    QString sourceFolder;      // the folders as the user chose them or the program started in
    QString destinationFolder;
    QString chosenFolder;      // the folder the user chose, for failures of the chosen drive
    QString reason;     // the system's reason in plain words, for System
    qint64 needed = 0;  // bytes, for NoRoom
    qint64 available = 0;
};

// The message for a failure; empty for a cancelled run, which the user asked for.
QString failureMessage(const CopyFailure& failure, const VariantProfile& profile);

} // namespace km
