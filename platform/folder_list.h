#pragma once

#include "core/copy_result.h"

#include <QListWidget>

namespace km {

class Drives;

// The folder list. It shows the chain of folders from the drive's mount point down to the current
// folder, each one step further in and the current one open, and under it the current folder's
// subfolders. A double-click (or Enter on the highlighted entry) moves the list there; a single
// click only highlights. Whenever the folder actually changes, changed() is emitted at once,
// inside the call that moved it.
class FolderList : public QListWidget {
    Q_OBJECT
public:
    FolderList(Drives& drives, const QString& startFolder, QWidget* parent = nullptr);

    // The current folder's full path, with a trailing separator only at a drive's root.
    QString path() const;
    // The current folder's full path with no trailing separator, which, unlike path(), asks
    // nothing of the drives.
    QString folder() const { return folder_; }
    // A drive designation moves the list to that drive's current folder; any other text names
    // the folder itself. Fails with 68 when the drive is not ready and 76 when the folder is
    // gone, and then stays where it was.
    Outcome setPath(const QString& text);

Q_SIGNALS:
    void changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    static QStringList subfoldersOf(const QString& folder);
    static QStringList listSubfolders(const QByteArray& folder);
    void moveTo(const QString& folder);
    void open(QListWidgetItem* item);
    void fill();
    void letGoOfCurrent();

    Drives& drives_;
    QString folder_;
    bool stale_ = false; // the entries wait to be listed until the list is shown
    int heldRow_ = -1; // the current entry while the list has no focus
};

// The process's current folder, every byte of it kept (see core/path_text.h).
QString currentFolderText();

} // namespace km
