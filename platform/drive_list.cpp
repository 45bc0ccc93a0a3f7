#include "platform/drive_list.h"

#include "platform/drives.h"

#include <QAbstractItemView>
#include <QStyle>

#include <algorithm>

namespace km {

DriveList::DriveList(Drives& drives, const QString& startFolder, QWidget* parent)
    : QComboBox(parent)
    , drives_(drives)
    , drive_(drives.driveOf(startFolder))
{
    setAccessibleName(QStringLiteral("Drive list"));
    reloadItems();
    connect(this, &QComboBox::activated, this, &DriveList::userChose);
    // A screen reader finds the chosen drive as the selected entry of the list, open or not.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { markChosenEntry(); });
}

ServiceOutcome DriveList::setDrive(const QString& pathText)
{
    const QString drive = drives_.driveOf(pathText);
    if (drive.isEmpty())
        return ServiceFailure { ErrorNumber::DeviceUnavailable, pathText };
    if (drive == drive_)
        return {};
    drive_ = drive;
    reloadItems();
    Q_EMIT changed();
    return {};
}

void DriveList::refresh()
{
    drives_.refresh();
    reloadItems();
}

void DriveList::showPopup()
{
    // The volumes are read again each time the list opens, so a stick plugged in after start
    // is there to choose.
    drives_.refresh();
    reloadItems();
    QComboBox::showPopup();
}

void DriveList::hidePopup()
{
    QComboBox::hidePopup();
    // Once the closing list has let go of its entries.
    QMetaObject::invokeMethod(this, &DriveList::markChosenEntry, Qt::QueuedConnection);
}

// The chosen entry is selected in the list, and, while the list is closed, none is its current
// entry: a screen reader hears a list's current entry as focused, though the closed list has no
// focus.
void DriveList::markChosenEntry()
{
    QItemSelectionModel* selection = view()->selectionModel();
    selection->select(
        model()->index(currentIndex(), modelColumn()), QItemSelectionModel::ClearAndSelect);
    if (!view()->isVisible())
        selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void DriveList::showEvent(QShowEvent* event)
{
    QComboBox::showEvent(event);
    if (stale_)
        reloadItems();
}

void DriveList::reloadItems()
{
    // A list out of sight gets its entries once it is shown.
    stale_ = !isVisible();
    if (stale_)
        return;
    clear();
    // Each entry is readable ("STICK \u2014 14.2 GB free (/media/ann/STICK)") and still designates
    // its drive by its mount point, the entry's data.
    int widest = 0;
    for (const Volume& volume : drives_.volumes()) {
        const QString text = volumeText(volume);
        addItem(text, volume.mountPoint);
        widest = std::max(widest, fontMetrics().horizontalAdvance(text));
    }
    if (!drive_.isEmpty() && findData(drive_) < 0)
        addItem(drive_, drive_);
    setCurrentIndex(findData(drive_));
    markChosenEntry();
    // The open list is as wide as its longest entry, though the box stays narrow.
    view()->setMinimumWidth(widest + 4 * fontMetrics().averageCharWidth()
        + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

void DriveList::userChose(int index)
{
    const QString drive = itemData(index).toString();
    if (drive == drive_)
        return;
    drive_ = drive;
    Q_EMIT changed();
}

} // namespace km
