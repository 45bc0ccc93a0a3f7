#pragma once

// What screen readers (AT-SPI, Orca) are told about the windows' elements, where Qt's own
// account falls short: the drive list is read by its name, with the chosen drive as its value
// and the open list's entries as its child; the path field as text that can be read and not
// edited; a window is read by its kind (the main window as a window, the completion window and
// messages as dialogs, read in full); a decoration (an arrow drawn in text) is left out of the
// tree; and what happens without a word on the screen (a folder chosen, a run cancelled) is
// announced.

#include <QString>

class QLabel;
class QWidget;

namespace km {

// Installs the programs' accessible interfaces; once, before any window is made.
void installAccessibility();

// Marks an element as a decoration that readers pass over.
void markDecoration(QWidget& widget);

enum class WindowKind { Main, Dialog };

// Marks a top-level window as what a reader should hear it as.
void markWindow(QWidget& window, WindowKind kind);

// Words a screen reader speaks on their own, as a notification, while nothing on the screen
// changes. Lives as an invisible child of a window.
class Announcer {
public:
    explicit Announcer(QWidget& window);
    void say(const QString& words);
    // The words said last.
    QString said() const;

private:
    QLabel* label_;
};

} // namespace km
