#pragma once

// Runs copyPair on a worker thread. The job object lives on the GUI thread; the worker reports
// progress through a queued signal and ends with finished(). Nothing that touches a widget runs
// on the worker: it only copies files.

#include "platform/file_copy.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

class QThread;

namespace km {

// Called on the worker at each progress step, after the step is reported. Tests use it to hold
// a copy at a known point; the programs leave it empty.
using CopyPace = std::function<void(const CopyProgress&)>;

class CopyJob : public QObject, private CopyMonitor {
    Q_OBJECT
public:
    CopyJob(TransferPair pair, CopyOptions options, CopyPace pace = {}, QObject* parent = nullptr);
    ~CopyJob() override;

    void start();
    // Asks the copy to stop; it does so within one buffer or flush step.
    void cancel() { cancelled_.store(true); }
    bool isFinished() const { return finished_; }
    // Rethrows the copy's failure, if it had one. Call after finished().
    void rethrowFailure() const;

Q_SIGNALS:
    void progressed(const km::CopyProgress& progress);
    void finished();

private:
    void progress(const CopyProgress& progress) override;
    bool cancelRequested() const override { return cancelled_.load(); }

    TransferPair pair_;
    CopyOptions options_;
    CopyPace pace_;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> cancelled_{false};
    std::exception_ptr failure_;
    bool finished_ = false;
    // Written on the worker only.
    QElapsedTimer sinceReport_;
    int lastFile_ = -1;
};

} // namespace km

Q_DECLARE_METATYPE(km::CopyProgress)
