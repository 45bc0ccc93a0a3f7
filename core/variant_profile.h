#pragma once

// A build of this code is either the backup program or the restore program. Everything that differs
// between the two, apart from the window layout, lives in one constant VariantProfile, and each
// program's entry names exactly one of them. Each profile is defined in its own translation unit,
// so a program linked against the static library carries only the texts of its own profile.

#include <QString>

#include <string_view>

namespace km {

enum class TransferVariant { Backup, Restore };

enum class CopyDirection {
    ToChosenFolder, // working folder -> chosen folder (backup)
    ToWorkingFolder, // chosen folder -> working folder (restore)
};

struct VariantProfile {
    TransferVariant variant;
    CopyDirection direction;
    // The program's own name; message boxes carry it as their caption.
    std::string_view programTitle;
    // The name of its desktop entry, which desktops use to find its icon.
    std::string_view desktopId;
    std::string_view windowCaption;
    std::string_view titleText;
    std::string_view selectPrompt;
    std::string_view locationPrompt;
    std::string_view arrowText;
    std::string_view hintText;
    std::string_view noticeText;
    std::string_view openingPrompt;
    std::string_view missingFilesMessage;
    std::string_view completionText;
    // What a failed run left of the files in the folder it writes into.
    std::string_view unchangedText;
    // What to do when a source changed while it was being copied.
    std::string_view sourceChangedAdvice;
    // The folder, inside the folder a run writes into, where the pair it replaces is kept;
    // empty when nothing is kept.
    std::string_view replacedFolderName;
    // How many runs' replaced pairs stay there.
    int keptPairs = 0;
    // Why that folder cannot be used, and what to do: it is a link to another place, it is not
    // a folder, or it is another drive's. Each has the working folder as %1; empty when
    // nothing is kept.
    std::string_view replacedFolderLinkMessage;
    std::string_view replacedFolderFileMessage;
    std::string_view replacedFolderDriveMessage;
};

const VariantProfile& backupProfile();
const VariantProfile& restoreProfile();

// Texts are kept as UTF-8 so that they sit in the binary exactly as written.
inline QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace km
