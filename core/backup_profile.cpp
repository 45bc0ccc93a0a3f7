#include "core/variant_profile.h"

namespace km {

const VariantProfile& backupProfile()
{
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
        .replacedFolderName = "",
        .replacedFolderLinkMessage = "",
        .replacedFolderFileMessage = "",
        .replacedFolderDriveMessage = "",
    };
    return profile;
}

} // namespace km
