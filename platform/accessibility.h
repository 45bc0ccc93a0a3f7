#pragma once

// What screen readers (AT-SPI, Orca) are told about the windows' elements, where Qt's own
// account falls short: the drive list is read by its name, with the chosen drive as its value,
// and a decoration (an arrow drawn in text) is left out of the reading.

class QWidget;

namespace km {

// Installs the programs' accessible interfaces; once, before any window is made.
void installAccessibility();

// Marks an element as a decoration that readers pass over.
void markDecoration(QWidget& widget);

} // namespace km
