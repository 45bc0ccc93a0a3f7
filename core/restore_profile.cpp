/*
 * Holds the fixed settings and wording of a restore: the direction of the copy, towards the
 * working folder, the captions and prompts, and the messages for when the folder for replaced
 * files cannot be used. All of it sits in one constant that restoreProfile hands out by reference,
 * so nothing is computed at run time and no call has to come first.
 */
#include "core/variant_profile.h"

namespace km {

// The object is static, so callers may keep the reference for as long as the program runs, and
// each call returns the same one.
const VariantProfile& restoreProfile()
{
    // The initialisers must stay in the order in which VariantProfile declares its members. The
    // folder name in replacedFolderName is written out again in the three messages after it, so a
    // new name has to be changed in all four places. Those messages carry %1 where the folder they
    // speak of belongs, and it must survive rewording. Neighbouring literals are joined with
    // nothing between them, so the blank at the end of a piece is what separates its last word
    // from the next.
    static constexpr VariantProfile profile {
        .variant = TransferVariant::Restore,
        .direction = CopyDirection::ToWorkingFolder,
        .programTitle = "morvane",
        .desktopId = "app.morvane.Morvane",
        .windowCaption = " Restore your Data",
        .titleText = "Restore the Corvix Backup Files",
        .selectPrompt = "Select the Drive or Directory        ",
        .locationPrompt = "where the corvix backup files are   --->",
        .arrowText = "  --->",
        .hintText = "(must double click with mouse)        ",
        .noticeText
        = "Please make sure you read the instructions in the SUPPORT Link before commencing"
          "     ",
        .openingPrompt = "Click Select and Choose the Directory",
        .missingFilesMessage
        = "The data files could not be found.  Check the location of your data files",
        .completionText = "Data  Restored",
        .unchangedText = "The data files in that folder are unchanged.",
        .sourceChangedAdvice = "Something was writing to the backup files: wait until it has "
                               "finished, then press Commence again.",
        .replacedFolderName = "Replaced by restore",
        .keptPairs = 3,
        .replacedFolderLinkMessage
        = "\u201CReplaced by restore\u201D in %1 is a link to another place, and the data files a "
          "restore replaces are kept only inside the working folder itself. Nothing was restored; "
          "the data files in that folder are unchanged.\n\nRename or remove that link, then "
          "press Commence again.",
        .replacedFolderFileMessage
        = "\u201CReplaced by restore\u201D in %1 is a file, not a folder, so the data files a "
          "restore replaces cannot be kept there. Nothing was restored; the data files in that "
          "folder are unchanged.\n\nRename or move that file, then press Commence again.",
        .replacedFolderDriveMessage
        = "\u201CReplaced by restore\u201D in %1 is another drive mounted there, and the data "
          "files a restore replaces are kept only on the drive of the working folder. Nothing was "
          "restored; the data files in that folder are unchanged.\n\nAsk whoever looks after "
          "this computer to unmount that drive from there, then press Commence again.",
    };
    return profile;
}

} // namespace km
