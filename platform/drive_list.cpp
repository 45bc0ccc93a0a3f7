#include "platform/drive_list.h"

#include "platform/drives.h"
#include "platform/runtime_error.h"

namespace km {

DriveList::DriveList(Drives& drives, const QString& startFolder, QWidget* parent)
    : QComboBox(parent)
    , drives_(drives)
    , drive_(drives.driveOf(startFolder))
{
    setAccessibleName(QStringLiteral("Drive list"));
    reloadItems();
    connect(this, &QComboBox::activated, this, &DriveList::userChose);
}

void DriveList::setDrive(const QString& pathText)
{
    const QString drive = drives_.driveOf(pathText);
    if (drive.isEmpty())
        raiseError(ErrorNumber::DeviceUnavailable, pathText);
    if (drive == drive_)
        return;
    drive_ = drive;
    reloadItems();
    Q_EMIT changed();
}

void DriveList::showPopup()
{
    // The volumes are read again each time the list opens, so a stick plugged in after start
    // is there to choose.
    drives_.refresh();
    reloadItems();
    QComboBox::showPopup();
}

void DriveList::reloadItems()
{
    clear();
    for (const Volume& volume : drives_.volumes()) {
        const QString text = volume.label.isEmpty()
            ? volume.mountPoint
            : QStringLiteral("%1  [%2]").arg(volume.mountPoint, volume.label);
        addItem(text, volume.mountPoint);
    }
    if (!drive_.isEmpty() && findData(drive_) < 0)
        addItem(drive_, drive_);
    setCurrentIndex(findData(drive_));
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
