#pragma once

// What the launcher tells a user whose data folder setting cannot be used: which setting it read
// (the user's own file or the one set for every user), what is wrong with it, and what will put
// it right for that setting. Each text comes twice: plain, for the terminal, and as Qt rich
// text, for the message box, where commands and paths are kept whole on their line.

#include <QString>

#include <optional>

namespace km {

// The command that sets the folder for every user.
inline constexpr char reconfigureCommand[] = "sudo dpkg-reconfigure kestrune-morvane";

enum class SettingOwner {
    User, // the user's own file, which comes first
    System, // the one set for every user when the package was installed
};

enum class FolderProblem {
    NotSet, // neither setting names a folder
    SettingUnreadable, // the setting file is there but cannot be read
    Relative, // the setting names a path that does not start at /
    NulInName, // the setting's line holds a NUL byte, which no name can hold
    Missing,
    NotAFolder,
    KernelFolder, // a folder of the kernel's own (in /proc, /sys or /dev, or on such a file system)
    Unreadable, // the folder is there but cannot be entered, or did not answer
};

// A setting as the launcher read it.
struct DataFolderSetting {
    SettingOwner owner = SettingOwner::System;
    QString file; // the setting file read
    QString folder; // the folder it names, as written (a NUL byte shown as \0); empty when none
    std::optional<FolderProblem> problem; // none when the folder can be used
    int error = 0; // the errno behind SettingUnreadable and Unreadable
};

struct LauncherText {
    QString plain;
    QString rich;
};

// Why the program was not started, and what to do. userFile is where a folder chosen in the
// launcher is kept.
LauncherText dataFolderProblemText(
    const QString& program, const DataFolderSetting& setting, const QString& userFile);

// Asks to confirm a chosen folder that holds neither data file.
LauncherText noDataFilesText(const QString& folder);

// The chosen folder's name cannot be kept in a setting file (see canBeKept).
LauncherText nameNotKeptText(const QString& folder);

// The chosen folder could not be kept in the user's setting file.
LauncherText settingNotWrittenText(const QString& userFile, int err);

// The program could not be started, or could not enter its folder.
LauncherText notStartedText(const QString& program, const QString& folder, int err);

} // namespace km
