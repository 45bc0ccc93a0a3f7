#include "platform/folder_list.h"

#include "core/path_text.h"
#include "platform/drive_probe.h"
#include "platform/drives.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

constexpr int pathRole = Qt::UserRole;
constexpr int levelRole = Qt::UserRole + 1;

// Indents each entry by its depth below the drive's mount point.
class IndentDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented = option;
        indented.rect.adjust(indent(option, index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(indent(option, index), 0);
    }

private:
    static int indent(const QStyleOptionViewItem& option, const QModelIndex& index)
    {
        return index.data(levelRole).toInt() * option.fontMetrics.height() * 2 / 3;
    }
};

QString cleanFolder(const QString& folder)
{
    return QDir::cleanPath(folder);
}

} // namespace

FolderList::FolderList(Drives& drives, const QString& startFolder, QWidget* parent)
    : QListWidget(parent)
    , drives_(drives)
    , folder_(cleanFolder(startFolder))
{
    setAccessibleName(QStringLiteral("Folder list"));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new IndentDelegate(this));
    drives_.rememberFolder(folder_);
    fill();
    connect(this, &QListWidget::itemDoubleClicked, this, &FolderList::open);
}

QString FolderList::path() const
{
    if (folder_ != QLatin1StringView("/") && drives_.isDrive(folder_))
        return folder_ + QLatin1Char('/');
    return folder_;
}

Outcome FolderList::setPath(const QString& text)
{
    QString target;
    QString drive;
    if (drives_.isDrive(text)) {
        drive = text;
        target = drives_.currentFolder(drive);
    } else {
        target = cleanFolder(QDir(folder_).absoluteFilePath(text));
        drive = drives_.driveOf(target);
        if (drive.isEmpty())
            return choiceFailure(ErrorNumber::PathNotFound, text, ENOENT);
    }
    if (Outcome ready = drives_.checkReady(drive); !ready.ok())
        return ready;
    if (!isFolder(target))
        return choiceFailure(ErrorNumber::PathNotFound, target, ENOENT);
    moveTo(target);
    return {};
}

void FolderList::moveTo(const QString& folder)
{
    if (folder == folder_)
        return;
    folder_ = folder;
    drives_.rememberFolder(folder_);
    fill();
    Q_EMIT changed();
}

void FolderList::open(QListWidgetItem* item)
{
    if (!item)
        return;
    const QString target = item->data(pathRole).toString();
    if (!isFolder(target)) {
        // The folder went away since the list was drawn: show what is there now.
        fill();
        return;
    }
    moveTo(target);
}

void FolderList::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem()) {
        open(currentItem());
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void FolderList::focusInEvent(QFocusEvent* event)
{
    if (!currentIndex().isValid() && heldRow_ >= 0 && heldRow_ < count())
        selectionModel()->setCurrentIndex(
            model()->index(heldRow_, 0), QItemSelectionModel::NoUpdate);
    QListWidget::focusInEvent(event);
}

void FolderList::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    letGoOfCurrent();
}

// A screen reader hears a list's current entry as focused whether or not the list has the
// focus; while its window's focus is elsewhere, the list has no current entry (the highlight
// stays), and takes it back with the focus.
void FolderList::letGoOfCurrent()
{
    if (window()->focusWidget() == this || !currentIndex().isValid())
        return;
    heldRow_ = currentRow();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void FolderList::showEvent(QShowEvent* event)
{
    QListWidget::showEvent(event);
    if (stale_)
        fill();
}

void FolderList::fill()
{
    // A list out of sight is listed once it is shown, so that no folder is read, nor a drive
    // waited for, before the window appears.
    stale_ = !isVisible();
    if (stale_)
        return;
    clear();
    QString mountPoint = drives_.driveOf(folder_);
    if (mountPoint.isEmpty())
        mountPoint = QStringLiteral("/");

    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    auto addEntry = [&](const QString& text, const QString& folder, int level, const QIcon& icon) {
        auto* item = new QListWidgetItem(icon, text, this);
        item->setData(pathRole, folder);
        item->setData(levelRole, level);
        // What the indent and the icon show, for a screen reader: the chain of folders is open,
        // the subfolders under it are closed.
        item->setData(Qt::AccessibleDescriptionRole,
            QStringLiteral("level %1, %2")
                .arg(level + 1)
                .arg(&icon == &openIcon ? QStringLiteral("open") : QStringLiteral("closed")));
        return item;
    };

    int level = 0;
    addEntry(mountPoint, mountPoint, level, openIcon);
    const QString below = folder_.mid(mountPoint.size());
    const QStringList steps = below.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString walked = mountPoint;
    for (const QString& step : steps) {
        walked
            = walked.endsWith(QLatin1Char('/')) ? walked + step : walked + QLatin1Char('/') + step;
        addEntry(step, walked, ++level, openIcon);
    }
    setCurrentRow(count() - 1);

    const QString prefix
        = folder_.endsWith(QLatin1Char('/')) ? folder_ : folder_ + QLatin1Char('/');
    for (const QString& name : subfoldersOf(folder_))
        addEntry(name, prefix + name, level + 1, closedIcon);
    // The open folder at the top, so that its subfolders are in view.
    scrollToItem(item(currentRow()), QAbstractItemView::PositionAtTop);
    letGoOfCurrent();
}

QStringList FolderList::subfoldersOf(const QString& folder)
{
    // A folder on a drive that does not answer in time shows no subfolders.
    const QByteArray bytes = pathBytes(folder);
    return probeWithin<QStringList>(bytes, [bytes] {
        return listSubfolders(bytes);
    }).value_or(QStringList());
}

QStringList FolderList::listSubfolders(const QByteArray& folder)
{
    // Read as the file system's bytes, so that a name that is not valid UTF-8 is listed, and
    // can be entered, like any other.
    QStringList names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // Hidden folders, "." and ".." among them, are not offered.
        if (name.startsWith('.'))
            continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info { };
            isDir = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        if (isDir)
            names << pathText(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

QString currentFolderText()
{
    QByteArray folder(PATH_MAX, '\0');
    while (!::getcwd(folder.data(), std::size_t(folder.size()))) {
        if (errno != ERANGE)
            return QStringLiteral("/");
        folder.resize(folder.size() * 2);
    }
    folder.truncate(qsizetype(std::strlen(folder.constData())));
    return pathText(folder);
}

} // namespace km
