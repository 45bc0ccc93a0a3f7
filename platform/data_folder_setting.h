#pragma once

// Where the accounting data are, as the person who installed the programs said: the launcher
// that the desktop entries run reads it, enters that folder and starts the program there. The
// programs themselves read no settings. A user's own setting, if there is one, comes first.

#include <QString>

#include <optional>

namespace km {

// The system's setting, written from the package's question at install time.
inline constexpr char systemDataFolderFile[] = "/etc/kestrune-morvane/data-folder";

// The user's own setting: $XDG_CONFIG_HOME/kestrune-morvane/data-folder (~/.config by default).
QString userDataFolderFile();

// The folder a setting file names: its first line that is neither blank nor a comment, an
// absolute path. None when the file is missing or names no such folder.
std::optional<QString> dataFolderIn(const QString& settingFile);

// The user's folder where it is set, else the system's.
std::optional<QString> configuredDataFolder(const QString& userFile, const QString& systemFile);

} // namespace km
