#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace km {

// Starts the program: sets up the application under the given title, creates the start-up window
// with the factory, shows it and runs the event loop until the program ends. Returns the exit code.
// Without a display it says so in one line and returns non-zero. The command line is not read
// here: the program has read its own options before it asks for its window.
int runProgram(int argc, char** argv, const QString& title, const QString& desktopId,
    const std::function<std::unique_ptr<QWidget>()>& createStartWindow);

// True when a window system can be reached (or Qt was told which platform to use).
bool displayAvailable();

// True when the display the environment names answers: its X socket or Wayland socket takes a
// connection. Displays over the network are taken on trust.
bool displayReachable();

// Ends the program at once: every window is hidden and the event loop stops without running
// any further handler.
void endProgram();

// Work left running on a drive that stopped answering (a run left to end on its own, the repair
// at start): while any is, the program ends without waiting for it.
void beginDriveWork();
void endDriveWork();
// Whether any such work has not ended yet.
bool driveWorkLeftRunning();

} // namespace km
