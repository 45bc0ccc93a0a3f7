// The main window's folder list and drive list: what choosing a folder or a drive does, and
// how the two lists are brought back onto a drive that is there.
#include "ui/form1.h"

#include "core/mount_info.h"
#include "core/path_text.h"
#include "core/shared_texts.h"
#include "platform/accessibility.h"
#include "platform/drive_list.h"
#include "platform/drive_probe.h"
#include "platform/drives.h"
#include "platform/folder_list.h"
#include "platform/message_box.h"
#include "platform/path_field.h"
#include "ui/elements.h"

#include <QLabel>
#include <QPushButton>

namespace km {

void Form1::showChosenFolder()
{
    Directory->setText(Dir1->path());
    // The drive the folder is on now, and where it is mounted, is the one the copy must reach.
    const QString folder = Dir1->path();
    chosenDevice_ = probeWithin<std::optional<quint64>>(pathBytes(folder), [folder] {
        return deviceOf(folder);
    }).value_or(std::nullopt);
    const std::optional<MountEntry> mount = mountHolding(Dir1->path());
    chosenMountPoint_ = mount ? mount->mountPoint : QString();
    chosenMountDevice_ = mount ? mount->deviceId : QString();
}

void Form1::Dir1_Change()
{
    showChosenFolder();
    Command2->show();
    Text7->show();
    Text9->hide();
    // What the eye sees appear, a screen reader hears.
    announcer_->say(QStringLiteral("Folder chosen: %1. %2")
                        .arg(Directory->text(), QString::fromUtf8(texts::commencePrompt)));
    // The drive list follows the folder list onto another drive (a mount point entered from
    // the list). The drive change that runs then changes nothing further: the folder is already
    // that drive's current folder.
    // The drives are read again only when the folder lies on a mount the list does not know yet,
    // so that a drive that stopped answering holds up no ordinary folder change.
    if (!chosenMountPoint_.isEmpty() && !isUnder(drives_->driveOf(Dir1->path()), chosenMountPoint_))
        drives_->refresh();
    // A folder on no drive the list knows leaves the drive list as it was.
    (void)Drive1->setDrive(Dir1->path());
}

void Form1::Drive1_Change()
{
    const Outcome moved = Dir1->setPath(Drive1->drive());
    if (moved.ok()) {
        showChosenFolder();
        return;
    }
    const bool notReady = moved.failure().number == toInt(ErrorNumber::DeviceUnavailable);
    showMessage(this, QString::fromUtf8(notReady ? texts::driveNotReady : texts::applicationError));
    repairDriveList();
}

void Form1::returnToFolderDrive()
{
    // The drives as they are mounted now: one pulled out since the list was read is no longer
    // the folder's drive, and no longer offered.
    Drive1->refresh();
    repairDriveList();
    if (showsFolderThatIsThere())
        return;
    // The folder list is still on a folder that went with its drive: no drive holds it now, or
    // the one that does was not ready and has said so. The lists move on to a drive that is
    // there, with no second message: the drive list's drive, else the working folder's. The
    // folder list's change handler brings the drive list and the path field along.
    for (const QString& drive : { Drive1->drive(), drives_->driveOf(Dir2->path()) }) {
        if (drive.isEmpty() || !Dir1->setPath(drive).ok())
            continue;
        // Where the folder list was there already, only the drive list has to follow.
        (void)Drive1->setDrive(Dir1->path());
        if (showsFolderThatIsThere())
            return;
    }
}

bool Form1::showsFolderThatIsThere() const
{
    const QString folder = Dir1->path();
    return drives_->driveOf(folder) == Drive1->drive() && isFolder(folder);
}

void Form1::repairDriveList()
{
    // Selecting the folder list's drive can run Drive1_Change again, nested, which moves the
    // folder list to that drive's current folder. A folder on no drive the list knows leaves
    // the list as it was.
    (void)Drive1->setDrive(Dir1->path());
}

} // namespace km
