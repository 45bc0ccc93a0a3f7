#include "ui/copy_session.h"

#include "core/error_numbers.h"
#include "ui/progress_window.h"

#include <QWidget>

namespace km {

CopySession::CopySession(QWidget* owner, TransferPair pair, CopyOptions options)
    : owner_(owner)
    , pair_(pair)
{
    // Until the run reports, the window tells the first file.
    latest_.fileName = pair_[0].fileName;
    revealTimer_.setSingleShot(true);
    revealTimer_.setInterval(options.hooks.revealDelayMs);
    stopTimer_.setSingleShot(true);
    stopTimer_.setInterval(options.hooks.stopLimitMs);
    // Both delays are read before this line because it moves options away; pair_ already holds its
    // own copy.
    job_ = std::make_unique<CopyJob>(std::move(pair), std::move(options));
    connect(job_.get(), &CopyJob::progressed, this, [this](const CopyProgress& progress) {
        latest_ = progress;
        if (window_)
            window_->update(progress, clock_.elapsed());
    });
    connect(job_.get(), &CopyJob::finished, this, [this] { finish(job_->report()); });
    connect(&revealTimer_, &QTimer::timeout, this, &CopySession::reveal);
    connect(&stopTimer_, &QTimer::timeout, this, &CopySession::abandon);
}

CopySession::~CopySession()
{
    // A session that goes while its run is on (the program ends) stops the run as Cancel would.
    if (running_ && job_) {
        // Only a worker that has ended is waited for; otherwise the job is released, so that
        // unique_ptr does not delete it under its running worker.
        if (job_->workerEnded()) {
            job_->wait();
        } else {
            job_->abandon();
            (void)job_.release();
        }
    }
}

void CopySession::start()
{
    running_ = true;
    clock_.start();
    job_->start();
    revealTimer_.start();
}

void CopySession::stop()
{
    if (!running_ || stopTimer_.isActive())
        return;
    // Past the point where it may stop, the run goes on to its end, and the window says so.
    if (!job_->requestStop()) {
        if (window_)
            window_->setStoppable(false);
        return;
    }
    stopTimer_.start();
}

void CopySession::reveal()
{
    window_ = std::make_unique<ProgressWindow>(owner_);
    connect(window_.get(), &ProgressWindow::cancelRequested, this, &CopySession::stop);
    // Progress that arrived before the window existed is kept in latest_, so the window opens with
    // current figures.
    window_->update(latest_, clock_.elapsed());
    window_->show();
}

void CopySession::abandon()
{
    if (!running_)
        return;
    // It may have returned just now, its outcome still on its way.
    if (job_->workerEnded()) {
        job_->wait();
        finish(job_->report());
        return;
    }
    const bool beforeCommit = job_->abandon();
    (void)job_.release(); // it deletes itself once its worker ends
    CopyReport report;
    report.outcome
        = Outcome(wholeRunFailure(CopyFailureKind::Abandoned, toInt(ErrorNumber::DeviceUnavailable),
            pair_[0].sourceFolder, pair_[0].destinationFolder, !beforeCommit));
    finish(std::move(report));
}

void CopySession::finish(CopyReport report)
{
    if (!running_)
        return;
    // Cleared before the signal, so a slot that asks isRunning() gets false.
    running_ = false;
    // Without this, a run shorter than the delay would still open a progress window after its end.
    revealTimer_.stop();
    stopTimer_.stop();
    window_.reset();
    Q_EMIT ended(report);
}

} // namespace km
