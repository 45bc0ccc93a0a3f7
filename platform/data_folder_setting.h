#pragma once

// Where the accounting data are, as the person who installed the programs said, or as the user
// chose in the launcher: the launcher that the desktop entries run reads it, enters that folder
// and starts the program there. The programs themselves read no settings.
//
// A setting file holds the folder's full path on its first line that is neither blank nor a
// comment. The user's own setting, where it names a folder, comes first, and is the one used
// even when that folder cannot be: the user named it, so it is the user who is told.

#include "core/data_folder_texts.h"
#include "engine/sys/sys.h"

#include <QString>

namespace km {

// The system's setting, written from the package's question at install time.
inline constexpr char systemDataFolderFile[] = "/etc/kestrune-morvane/data-folder";

// The user's own setting: $XDG_CONFIG_HOME/kestrune-morvane/data-folder (~/.config by default).
QString userDataFolderFile();

// Reads one setting file and looks at the folder it names. A missing file, or one that names
// no folder, is NotSet.
DataFolderSetting readDataFolderSetting(const QString& settingFile, SettingOwner owner);

// The user's setting where it names a folder, else the system's.
DataFolderSetting chosenDataFolderSetting(const QString& userFile, const QString& systemFile);

// Whether a folder's name can be kept in a setting file and read back the same: no line break,
// and no blank at either end, which reading trims.
bool canBeKept(const QString& folder);

// Keeps a folder as the user's setting, making the setting's folder where it is missing. The
// new file is written beside the old one, flushed, and renamed over it, so a failure leaves the
// old setting as it was. Fails with the errno of the failure.
SysResult<void> keepUserDataFolder(const QString& userFile, const QString& folder);

// Whether a folder holds data.mdb or Datapay.mdb.
bool holdsDataFiles(const QString& folder);

} // namespace km
