#pragma once

// One copy run of the main window, from Commence to its outcome. The run goes on on its worker
// while the window's event loop goes on as usual; the window that starts it takes no input until
// it has ended (the window disables itself), so no handler can run inside another. A run that
// takes longer than a moment shows the progress window with Cancel. A run asked to stop that does
// not stop within a few seconds (a call waits on a drive that stopped answering) is left to end
// on its own: it ends as abandoned and replaces nothing, unless it had begun to put the pair in
// place, which the outcome tells.

#include "core/copy_plan.h"
#include "platform/copy_job.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>

class QWidget;

namespace km {

class ProgressWindow;

class CopySession : public QObject {
    Q_OBJECT
public:
    CopySession(QWidget* owner, TransferPair pair, CopyOptions options);
    ~CopySession() override;

    void start();
    // Asks the run to stop, and leaves it to end on its own if it has not within the limit.
    void stop();
    bool isRunning() const { return running_; }

Q_SIGNALS:
    // Once, when the run has ended or was left to end on its own.
    void ended(const km::CopyReport& report);

private:
    void reveal();
    void finish(CopyReport report);
    void abandon();

    QWidget* owner_;
    TransferPair pair_;
    std::unique_ptr<CopyJob> job_;
    std::unique_ptr<ProgressWindow> window_;
    QTimer revealTimer_;
    QTimer stopTimer_;
    QElapsedTimer clock_;
    CopyProgress latest_;
    bool running_ = false;
};

} // namespace km
