#include "platform/drive_list.h"

#include "platform/window.h"

#include <QAbstractItemView>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace km {

DriveList::DriveList(Drives& drives, const QString& startFolder, QWidget* parent)
    : QComboBox(parent)
    , drives_(drives)
    , startFolder_(startFolder)
{
    setAccessibleName(QStringLiteral("Drive list"));
    reloadItems();
    connect(this, &QComboBox::activated, this, &DriveList::userChose);
    // A screen reader finds the chosen drive as the selected entry of the list, open or not.
    // The closed list may show only part of it; the whole of it is its tooltip.
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        markChosenEntry();
        setWholeTextTip(*this, currentText());
    });
}

Outcome DriveList::setDrive(const QString& pathText)
{
    const QString drive = drives_.driveOf(pathText);
    if (drive.isEmpty())
        return choiceFailure(ErrorNumber::DeviceUnavailable, pathText, 0);
    if (drive == chosenDrive())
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
    shown_ = drives_.volumes();
    for (const Volume& volume : std::as_const(shown_)) {
        const QString text = volumeText(volume);
        addItem(text, volume.mountPoint);
        widest = std::max(widest, fontMetrics().horizontalAdvance(text));
    }
    const QString& chosen = chosenDrive();
    if (!chosen.isEmpty() && findData(chosen) < 0)
        addItem(chosen, chosen);
    setCurrentIndex(findData(chosen));
    markChosenEntry();
    setWholeTextTip(*this, currentText());
    // The open list is as wide as its longest entry, though the box stays narrow.
    view()->setMinimumWidth(widest + 4 * fontMetrics().averageCharWidth()
        + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

QRect DriveList::closedTextRect() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The label is drawn a pixel in from either side of the field.
    return style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
        .adjusted(1, 0, -1, 0);
}

QString DriveList::closedText() const
{
    const int width = closedTextRect().width();
    const int index = currentIndex();
    if (index >= 0 && index < shown_.size())
        return volumeTextWithin(shown_.at(index), fontMetrics(), width);
    // A drive no longer mounted is named by its mount point alone.
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, width);
}

void DriveList::paintEvent(QPaintEvent*)
{
    // As the list draws itself, but with the chosen entry made to fit, where the list would cut
    // it off at its end.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = closedText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void DriveList::userChose(int index)
{
    const QString drive = itemData(index).toString();
    if (drive == chosenDrive())
        return;
    drive_ = drive;
    Q_EMIT changed();
}

const QString& DriveList::chosenDrive() const
{
    if (!drive_)
        drive_ = drives_.driveOf(startFolder_);
    return *drive_;
}

} // namespace km
