#include "platform/copy_job.h"

#include "platform/program.h"

#include <QThread>

namespace km {

namespace {

// The window needs no more than a few updates a second.
constexpr qint64 reportInterval = 100;

} // namespace

CopyJob::CopyJob(TransferPair pair, CopyOptions options, QObject* parent)
    : QObject(parent)
    , pair_(std::move(pair))
    , options_(std::move(options))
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
    thread_.reset(QThread::create([this] { report_ = copyPair(pair_, options_, this); }));
    thread_->setObjectName(QStringLiteral("copy"));
    // The thread's own finished signal arrives queued on this object's (the GUI) thread, after
    // the worker has stopped touching report_.
    connect(thread_.get(), &QThread::finished, this, [this] {
        finished_ = true;
        Q_EMIT finished();
    });
    thread_->start();
}

bool CopyJob::workerEnded() const
{
    return !thread_ || thread_->isFinished();
}

bool CopyJob::requestStop()
{
    int expected = Running;
    if (!state_.compare_exchange_strong(expected, Stopping) && expected != Stopping)
        return false;
    cancel();
    return true;
}

bool CopyJob::mayCommit()
{
    int expected = Running;
    return state_.compare_exchange_strong(expected, Committing) || expected == Committing;
}

bool CopyJob::mayGiveUpKept()
{
    int expected = Running;
    return state_.compare_exchange_strong(expected, Committing);
}

bool CopyJob::abandon()
{
    cancel();
    int expected = Running;
    bool beforeCommit = state_.compare_exchange_strong(expected, Abandoned);
    if (!beforeCommit && expected == Stopping)
        beforeCommit = state_.compare_exchange_strong(expected, Abandoned);
    beginDriveWork();
    disconnect(this, &CopyJob::progressed, nullptr, nullptr);
    disconnect(this, &CopyJob::finished, nullptr, nullptr);
    connect(this, &CopyJob::finished, this, [this] {
        endDriveWork();
        deleteLater();
    });
    return beforeCommit;
}

void CopyJob::wait()
{
    if (thread_)
        thread_->wait();
    finished_ = true;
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
    if (options_.hooks.pace)
        options_.hooks.pace(progress);
}

} // namespace km
