/*
 * Turns the counts of a running copy into words and a bar, and turns the ways of leaving the
 * window into a request to cancel. A click on Cancel, Escape and closing all end in reject, which
 * emits cancelRequested but does not hide the window; that is left to the code that shows it. The
 * enabled state of the Cancel button is the shared flag: reject and setStoppable can both turn it
 * off, and reject does nothing while it is off.
 */
#include "ui/progress_window.h"

#include "engine/run/run.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

namespace km {

namespace {

QString dataSize(qint64 bytes)
{
    // Units go in steps of 1024 under their short names: 1536 gives 1.5 KB, with the decimal sign
    // of the system's locale.
    return QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QLabel* addLabel(QVBoxLayout* layout, const char* name)
{
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    return label;
}

} // namespace

QString timeLeftText(qint64 seconds)
{
    if (seconds < 5)
        return QStringLiteral("Less than 5 seconds left");
    // Rounds up to a multiple of 5: 12 gives (12 + 4) / 5 * 5 = 15, and 56 to 59 give 60.
    if (seconds < 60)
        return QStringLiteral("About %1 seconds left").arg((seconds + 4) / 5 * 5);
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 2)
        return QStringLiteral("About a minute left");
    if (minutes < 90)
        return QStringLiteral("About %1 minutes left").arg(minutes);
    // Hours begin at 90 minutes, where (90 + 30) / 60 is already 2, so no singular form is needed.
    return QStringLiteral("About %1 hours left").arg((minutes + 30) / 60);
}

ProgressWindow::ProgressWindow(QWidget* owner)
    : QDialog(nullptr)
{
    // Not the owner's child: the owner takes no input while a run is on, and a child of a
    // window that takes none takes none either. It belongs to it for the desktop all the same.
    if (owner && owner->windowHandle()) {
        // Asking for the id creates the native window now; until then windowHandle would be null.
        winId();
        windowHandle()->setTransientParent(owner->windowHandle());
    }
    setObjectName(QStringLiteral("progressWindow"));
    setWindowTitle(QStringLiteral("Copying the data files"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(420);

    auto* layout = new QVBoxLayout(this);
    fileLabel_ = addLabel(layout, "fileLabel");
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("progressBar"));
    bar_->setRange(0, 1000);
    bar_->setAccessibleName(QStringLiteral("Copy progress"));
    layout->addWidget(bar_);
    bytesLabel_ = addLabel(layout, "bytesLabel");
    speedLabel_ = addLabel(layout, "speedLabel");
    timeLabel_ = addLabel(layout, "timeLabel");
    stopLabel_ = addLabel(layout, "stopLabel");
    stopLabel_->setWordWrap(true);
    stopLabel_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("&Cancel"));
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Otherwise the dialog could take Cancel as its default button, and Enter would stop the copy.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &ProgressWindow::reject);
    cancel_->setFocus(Qt::OtherFocusReason);
}

void ProgressWindow::update(const CopyProgress& progress, qint64 elapsedMs)
{
    if (!progress.mayStop)
        setStoppable(false);
    const bool checking = progress.phase == CopyPhase::Checking;
    fileLabel_->setText(
        QStringLiteral("%1 \u201C%2\u201D (file %3 of 2)")
            .arg(checking ? QStringLiteral("Checking the copy of") : QStringLiteral("Copying"),
                progress.fileName)
            .arg(progress.fileIndex + 1));
    bytesLabel_->setText(QStringLiteral("%1 of %2 %3")
                             .arg(dataSize(progress.pairDone), dataSize(progress.pairTotal),
                                 checking ? QStringLiteral("checked on the drive")
                                          : QStringLiteral("copied to the drive")));
    // Thousandths, to match the bar's range: 250 of 2000 gives 125. A total of 0 shows 0 instead
    // of dividing by it.
    const int permille
        = progress.workTotal > 0 ? int(progress.workDone * 1000 / progress.workTotal) : 0;
    bar_->setValue(permille);
    // A speed needs a second of data before it means much.
    if (elapsedMs < 1000 || progress.workDone <= 0) {
        speedLabel_->setText(QStringLiteral("Measuring the speed\u2026"));
        timeLabel_->setText(QString());
        return;
    }
    // The average since the copy began, not the latest rate: 30,000,000 done in 2000 ms is
    // 15,000,000 a second, and 150,000,000 still to do gives 10 seconds. The return above keeps
    // both divisors above zero.
    const double bytesPerSecond = double(progress.workDone) * 1000.0 / double(elapsedMs);
    speedLabel_->setText(QStringLiteral("%1/s").arg(dataSize(qint64(bytesPerSecond))));
    timeLabel_->setText(
        timeLeftText(qint64(double(progress.workTotal - progress.workDone) / bytesPerSecond)));
}

void ProgressWindow::setStoppable(bool stoppable)
{
    cancel_->setEnabled(stoppable);
    stopLabel_->setVisible(!stoppable);
    if (!stoppable) {
        stopLabel_->setText(QStringLiteral("The oldest kept copies of the data files were removed "
                                           "to make room, so this copy goes on to its end and can "
                                           "no longer be stopped."));
        // Once stopping is ruled out, this word would contradict the label above. It is recognised
        // by its text, so it must stay the same as the one reject sets.
        if (timeLabel_->text() == QStringLiteral("Stopping\u2026"))
            timeLabel_->clear();
    }
}

void ProgressWindow::reject()
{
    // The window stays until the copy has stopped and cleaned up; that takes a moment.
    if (!cancel_->isEnabled())
        return;
    cancel_->setEnabled(false);
    timeLabel_->setText(QStringLiteral("Stopping\u2026"));
    Q_EMIT cancelRequested();
}

void ProgressWindow::closeEvent(QCloseEvent* event)
{
    // An accepted close would hide the window while the copy still runs.
    event->ignore();
    reject();
}

} // namespace km
