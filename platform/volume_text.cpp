// How a drive is shown in the drive list: what tells it apart (its label, its model or the last
// name of where it is mounted), its free space, and where it is mounted, whole or, where the list
// is narrow, shortened as far as it must be.

#include "platform/drives.h"

#include <QFontMetrics>
#include <QLocale>

namespace km {

namespace {

// What tells drives apart: the label, else the model, else the last name of where it is mounted.
QString volumeName(const Volume& volume)
{
    QString name = volume.label.isEmpty() ? volume.model : volume.label;
    if (name.isEmpty())
        name = volume.mountPoint.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    if (name.isEmpty())
        name = volume.mountPoint;
    return name;
}

enum class SizeForm { Full, Short };

// The free space, or that the drive did not answer; empty when the drive tells no free space.
// The short form counts whole units from ten up ("84 GB" for 84.7 GB), never rounded up: the
// closed list must not promise room that is not there.
QString volumeState(const Volume& volume, SizeForm form)
{
    if (!volume.answering)
        return QStringLiteral("not answering");
    if (!volume.freeBytes)
        return {};
    qint64 bytes = *volume.freeBytes;
    int decimals = 1;
    if (form == SizeForm::Short) {
        qint64 unit = 1;
        while (bytes / unit >= 1000)
            unit *= 1000;
        if (bytes / unit >= 10) {
            bytes = bytes / unit * unit;
            decimals = 0;
        }
    }
    return QStringLiteral("%1 free").arg(
        QLocale::system().formattedDataSize(bytes, decimals, QLocale::DataSizeSIFormat));
}

QString joinedText(const QString& name, const QString& state)
{
    if (name.isEmpty() || state.isEmpty())
        return name + state;
    return name + QStringLiteral(" \u2014 ") + state;
}

} // namespace

QString volumeText(const Volume& volume)
{
    // What tells drives apart comes first, and where the drive is mounted, which designates it,
    // last.
    const QString head = joinedText(volumeName(volume), volumeState(volume, SizeForm::Full));
    const QString where = QStringLiteral("(%1)").arg(volume.mountPoint);
    return head.isEmpty() ? where : head + QLatin1Char(' ') + where;
}

QString volumeTextWithin(const Volume& volume, const QFontMetrics& metrics, int width)
{
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };
    const QString whole = volumeText(volume);
    if (fits(whole))
        return whole;
    // The free space in its short form, then where the drive is mounted, shortened in its middle
    // as far as it must be; then without it; at the last the name alone, shortened in its middle.
    const QString head = joinedText(volumeName(volume), volumeState(volume, SizeForm::Short));
    const QString where = metrics.elidedText(volume.mountPoint, Qt::ElideMiddle,
        width - metrics.horizontalAdvance(head + QStringLiteral(" ()")));
    // A mount point is worth showing while a character or two of it is left either side. (A
    // text of one character comes back whole, whatever the room.)
    const QString withWhere = head + QStringLiteral(" (%1)").arg(where);
    if ((where == volume.mountPoint || where.size() >= 5) && fits(withWhere))
        return withWhere;
    if (fits(head))
        return head;
    return metrics.elidedText(volumeName(volume), Qt::ElideMiddle, width);
}

} // namespace km
