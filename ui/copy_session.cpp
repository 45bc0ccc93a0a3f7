#include "ui/copy_session.h"

#include "ui/progress_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace km {

namespace {

// How long a run may take before the progress window appears.
constexpr int revealDelayMs = 500;

// While a copy runs, swallows the user's input to every window but the progress window, and
// refuses to close them, so that no other handler runs before this one has ended.
class InputBlocker final : public QObject {
public:
    InputBlocker() { qApp->installEventFilter(this); }
    ~InputBlocker() override { qApp->removeEventFilter(this); }
    InputBlocker(const InputBlocker&) = delete;
    InputBlocker& operator=(const InputBlocker&) = delete;

    void allow(QWidget* window) { allowed_ = window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!isUserInput(event->type()))
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || (allowed_ && widget->window() == allowed_))
            return false;
        event->ignore();
        return true;
    }

private:
    static bool isUserInput(QEvent::Type type)
    {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Close:
            return true;
        default:
            return false;
        }
    }

    QWidget* allowed_ = nullptr;
};

} // namespace

CopyReport runCopy(QWidget* owner, const TransferPair& pair, const CopyOptions& options)
{
    CopyJob job(pair, options);
    InputBlocker blocker;
    QEventLoop loop;
    QElapsedTimer clock;
    std::unique_ptr<ProgressWindow> window;
    CopyProgress latest;

    QObject::connect(&job, &CopyJob::progressed, &loop, [&](const CopyProgress& progress) {
        latest = progress;
        if (window)
            window->update(progress, clock.elapsed());
    });
    QObject::connect(&job, &CopyJob::finished, &loop, &QEventLoop::quit);
    QTimer reveal;
    reveal.setSingleShot(true);
    QObject::connect(&reveal, &QTimer::timeout, &loop, [&] {
        window = std::make_unique<ProgressWindow>(owner);
        QObject::connect(
            window.get(), &ProgressWindow::cancelRequested, &loop, [&job] { job.cancel(); });
        blocker.allow(window.get());
        window->update(latest, clock.elapsed());
        window->show();
    });

    clock.start();
    job.start();
    reveal.start(revealDelayMs);
    loop.exec();
    // The loop also ends when the program is asked to end (every nested loop does then): the
    // run is stopped where it still can be, and its outcome waited for all the same.
    if (!job.isFinished()) {
        job.cancel();
        job.wait();
    }
    window.reset();
    return job.report();
}

} // namespace km
