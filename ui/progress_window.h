#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace km {

struct CopyProgress;

// Shown over the main window while a long copy runs: the file being copied, the bytes that have
// reached the drive out of the pair's total, the speed, the time left, and Cancel. Escape and
// closing the window mean Cancel too.
class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget* owner);

    // elapsedMs: time since the copy began.
    void update(const CopyProgress& progress, qint64 elapsedMs);

    void reject() override;

    // Once a run can no longer stop (it gave up older kept pairs to make room), Cancel is off and
    // the window says why.
    void setStoppable(bool stoppable);

Q_SIGNALS:
    void cancelRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* fileLabel_ = nullptr;
    QLabel* bytesLabel_ = nullptr;
    QLabel* speedLabel_ = nullptr;
    QLabel* timeLabel_ = nullptr;
    QLabel* stopLabel_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Describes the time left in words: "About 2 minutes left".
QString timeLeftText(qint64 seconds);

} // namespace km
