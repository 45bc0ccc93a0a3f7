#include "platform/copy_job.h"

#include <QThread>

namespace km {

namespace {

// The window needs no more than a few updates a second.
constexpr qint64 reportInterval = 100;

} // namespace

CopyJob::CopyJob(TransferPair pair, CopyOptions options, CopyPace pace, QObject* parent)
    : QObject(parent)
    , pair_(std::move(pair))
    , options_(std::move(options))
    , pace_(std::move(pace))
{
    qRegisterMetaType<km::CopyProgress>();
}

CopyJob::~CopyJob()
{
    if (thread_) {
        cancel();
        thread_->wait();
    }
}

void CopyJob::start()
{
    thread_.reset(QThread::create([this] {
        try {
            copyPair(pair_, options_, this);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }));
    thread_->setObjectName(QStringLiteral("copy"));
    // The thread's own finished signal arrives queued on this object's (the GUI) thread, after
    // the worker has stopped touching failure_.
    connect(thread_.get(), &QThread::finished, this, [this] {
        finished_ = true;
        Q_EMIT finished();
    });
    thread_->start();
}

void CopyJob::rethrowFailure() const
{
    if (failure_)
        std::rethrow_exception(failure_);
}

void CopyJob::progress(const CopyProgress& progress)
{
    const bool newFile = progress.fileIndex != lastFile_;
    if (newFile || !sinceReport_.isValid() || sinceReport_.elapsed() >= reportInterval
        || progress.pairDone >= progress.pairTotal) {
        lastFile_ = progress.fileIndex;
        sinceReport_.start();
        Q_EMIT progressed(progress);
    }
    if (pace_)
        pace_(progress);
}

} // namespace km
