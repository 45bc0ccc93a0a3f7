/*
 * Holds the fixed settings and wording of a backup, in which files go from the working folder to
 * the folder the user picks. The code that words failures takes the copy direction and several
 * sentences from a profile of this type, so an edit here changes what users read after a failed
 * run as well as the window's own texts.
 */
#include "core/variant_profile.h"

namespace km {

// Returns a reference to one object that lasts as long as the program, so a caller may keep it.
// Without static on the local, the reference would dangle as soon as the function returned.
const VariantProfile& backupProfile()
{
    // The name in replacedFolderName is spelled out again inside the three replacedFolder
    // messages, so they must change together. Each of those messages needs its %1, which
    // failureMessage fills with the quoted destination folder.
    static constexpr VariantProfile profile {
        .variant = TransferVariant::Backup,
        .direction = CopyDirection::ToChosenFolder,
        .programTitle = "kestrune",
        .desktopId = "app.kestrune.Kestrune",
        .windowCaption = " Backup Accounting Data",
        .titleText = "  Backup Corvix Data Files",
        .selectPrompt = "Select a Drive or Directory Location",
        .locationPrompt = "to Save your Data To    ----->",
        .arrowText = "    ----->",
        .hintText = "(must double click with mouse)",
        .noticeText
        = "Please make sure you read the instructions in the SUPPORT Link before commencing",
        .openingPrompt = "Click Select and Choose your Backup Directory",
        .missingFilesMessage = "The Data files could not be found.  You may have major data loss.  "
                               "Check the location of the files",
        .completionText = "Quendal  Backup  Completed",
        .unchangedText = "The previous backup in that folder is unchanged.",
        .sourceChangedAdvice = "The accounting program may be writing to its data files: close "
                               "it, then press Commence again.",
        .replacedFolderName = "Earlier backups",
        .keptPairs = 5,
        .replacedFolderLinkMessage
        = "\u201CEarlier backups\u201D in %1 is a link to another place, and the backup a new "
          "backup replaces is kept only inside the chosen folder itself. Nothing was backed up; "
          "the previous backup in that folder is unchanged.\n\nRename or remove that link, then "
          "press Commence again.",
        .replacedFolderFileMessage
        = "\u201CEarlier backups\u201D in %1 is a file, not a folder, so the backup a new "
          "backup replaces cannot be kept there. Nothing was backed up; the previous backup in "
          "that folder is unchanged.\n\nRename or move that file, then press Commence again.",
        .replacedFolderDriveMessage
        = "\u201CEarlier backups\u201D in %1 is another drive mounted there, and the backup a "
          "new backup replaces is kept only on the drive of the chosen folder. Nothing was backed "
          "up; the previous backup in that folder is unchanged.\n\nChoose another folder, or "
          "ask whoever looks after this computer to unmount that drive from there, then press "
          "Commence again.",
    };
    return profile;
}

} // namespace km
