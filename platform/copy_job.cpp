#include "platform/copy_job.h"

#include "core/program_fault.h"
#include "platform/program.h"

#include <QThread>

#include <cerrno>
#include <system_error>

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
    try {
        thread_.reset(QThread::create([this] { work(); }));
        thread_->setObjectName(QStringLiteral("copy"));
        // The thread's own finished signal arrives queued on this object's (the GUI) thread,
        // after the worker has stopped touching report_.
        connect(thread_.get(), &QThread::finished, this, &CopyJob::end);
        thread_->start();
    } catch (...) {
        fault_ = std::current_exception();
    }
    // A thread the system would not start never runs, and never finishes either.
    if (!fault_ && (thread_->isRunning() || thread_->isFinished()))
        return;
    if (!fault_)
        fault_ = std::make_exception_ptr(std::system_error(
            EAGAIN, std::generic_category(), "the thread for the copy could not be started"));
    thread_.reset();
    QMetaObject::invokeMethod(this, &CopyJob::end, Qt::QueuedConnection);
}

void CopyJob::work()
{
    try {
        report_ = copyPair(pair_, options_, this);
    } catch (...) {
        fault_ = std::current_exception();
    }
}

void CopyJob::settle()
{
    if (!fault_)
        return;
    // It may have begun to put the pair in place once it was let go on to its end.
    const bool committing = state_.load() == Committing;
    report_ = CopyReport { Outcome(programFault(pair_, committing, faultDetail(fault_))), {} };
    fault_ = nullptr;
}

void CopyJob::end()
{
    settle();
    finished_ = true;
    Q_EMIT finished();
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
    settle();
    finished_ = true;
}

void CopyJob::progress(const CopyProgress& progress)
{
    // A new file, the first report and the end of the pair skip the 100 ms wait.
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
