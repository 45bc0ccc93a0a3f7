#pragma once

#include "platform/drives.h"

#include <QComboBox>

#include <optional>

namespace km {

// The drive list. Reading gives the current drive's designation (its mount point); writing takes
// any path and selects the drive that holds it. Whenever the drive actually changes, by the user
// or by a write, changed() is emitted at once, inside the call that changed it.
class DriveList : public QComboBox {
    Q_OBJECT
public:
    DriveList(Drives& drives, const QString& startFolder, QWidget* parent = nullptr);

    QString drive() const { return chosenDrive(); }
    // Fails with 68 when no known drive holds the path, and leaves the list as it was.
    Outcome setDrive(const QString& pathText);
    // Reads the mounted drives again and shows them. The chosen drive stays chosen, and listed,
    // even when it is no longer mounted; nothing is emitted.
    void refresh();

    void showPopup() override;
    void hidePopup() override;

    // What the closed list shows of the chosen entry: as much of it as fits the list's width.
    // The whole entry is the list's tooltip, and what a screen reader reads.
    QString closedText() const;
    // Where the closed list draws it.
    QRect closedTextRect() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

Q_SIGNALS:
    void changed();

private:
    void reloadItems();
    void userChose(int index);
    void markChosenEntry();
    const QString& chosenDrive() const;

    Drives& drives_;
    QList<Volume> shown_; // the volumes of the entries, in their order
    // The drive holding the folder the list starts on is found once the drives are first asked,
    // so that making the list reads no table of mounts.
    QString startFolder_;
    mutable std::optional<QString> drive_;
    bool stale_ = false; // the entries wait to be made until the list is shown
};

} // namespace km
