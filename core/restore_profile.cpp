#include "core/variant_profile.h"

namespace km {

const VariantProfile& restoreProfile()
{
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
    };
    return profile;
}

} // namespace km
