#pragma once

// The launcher's part: it finds the data folder the settings name and starts the program there.
// When no setting names a folder that can be used, it says which setting it read, what is wrong
// with it and what will fix it, and offers to choose the folder, which it then keeps as the
// user's own setting.

#include "engine/sys/sys.h"

#include <QString>

#include <functional>

namespace km {

struct LauncherPlaces {
    QString userFile; // the user's own setting
    QString systemFile; // the one set for every user
};

// Enters the folder and starts the program there. It comes back only when it could not, failing
// with the errno, or done where a test's stand-in started nothing for real.
using StartInFolder = std::function<SysResult<void>(const QString& folder)>;

// Starts the program in the folder the settings name, or in the one the user chooses. Windows
// are shown only when something must be said; needWindows is called before the first. Returns
// the exit code: 0 when the program was started, 1 when it was not.
int launch(const QString& program, const LauncherPlaces& places,
    const std::function<void()>& needWindows, const StartInFolder& start);

} // namespace km
