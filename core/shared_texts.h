#pragma once

// Texts both programs show, whatever the variant. Kept exact, blanks included.

namespace km::texts {

inline constexpr char commencePrompt[] = "Click Commence to Start";
inline constexpr char selectCaption[] = "&Select";
inline constexpr char commenceCaption[] = " &Commence";
inline constexpr char quitCaption[] = "&Quit";
inline constexpr char completionCaption[] = "File Copied to your selected location";
inline constexpr char okCaption[] = "&OK";
inline constexpr char driveNotReady[] = "Drive not ready. Please insert disk in drive.";
inline constexpr char applicationError[] = "Application error.";

// The data files, in the order they are copied. Each suffix starts with the separator and is
// appended to a folder path as it stands.
inline constexpr char dataFileSuffix[] = "/data.mdb";
inline constexpr char payFileSuffix[] = "/Datapay.mdb";

} // namespace km::texts
