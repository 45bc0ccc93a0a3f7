#pragma once

// Runs copyPair on a worker thread. The job object lives on the GUI thread; the worker reports
// progress through a queued signal and ends with finished(). Nothing that touches a widget runs
// on the worker: it only copies files. Nothing escapes the worker either: copyPair turns what a
// run throws into its failure, and what might still escape it, or a worker that cannot be
// started, ends the job as a run stopped by a fault inside the program.

#include "engine/run/run.h"

#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <exception>
#include <memory>

class QThread;

namespace km {

class CopyJob : public QObject, private CopyMonitor {
    Q_OBJECT
public:
    CopyJob(TransferPair pair, CopyOptions options, QObject* parent = nullptr);
    ~CopyJob() override;

    void start();
    // Asks the copy to stop; it does so within one buffer or flush step, unless it is already
    // putting the pair in place, which it then finishes.
    void cancel() { cancelled_.store(true); }
    // Cancel, as the user asks for it: refused (false) once the run has gone past the point
    // where it may stop, having given up kept pairs to make room.
    bool requestStop();
    bool isFinished() const { return finished_; }
    // Whether the worker has returned, though finished() may not have arrived yet.
    bool workerEnded() const;
    // Blocks until the worker has ended.
    void wait();
    // Leaves a run that does not stop (a call waits on a drive that stopped answering) to end on
    // its own: it will replace nothing if it had not begun to put the pair in place, which the
    // return value tells. The job then deletes itself once its worker ends.
    bool abandon();
    // What the run did. Read after finished().
    const CopyReport& report() const { return report_; }

Q_SIGNALS:
    void progressed(const km::CopyProgress& progress);
    void finished();

private:
    // The worker's work, and what escapes it kept for the GUI thread.
    void work();
    // On the GUI thread once the worker has ended: what escaped it becomes the report.
    void settle();
    void end();

    void progress(const CopyProgress& progress) override;
    bool cancelRequested() const override { return cancelled_.load(); }
    bool mayCommit() override;
    bool mayGiveUpKept() override;

    // Running until one of the others; Stopping once the user asked; Committing once the run
    // goes on to its end (its commit, or kept pairs given up); Abandoned once left to end.
    enum State { Running, Stopping, Committing, Abandoned };

    TransferPair pair_;
    CopyOptions options_;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> cancelled_ { false };
    std::atomic<int> state_ { Running };
    CopyReport report_;
    std::exception_ptr fault_; // what escaped the worker, written there before it ends
    bool finished_ = false;
    // Written on the worker only.
    QElapsedTimer sinceReport_;
    int lastFile_ = -1;
};

} // namespace km

Q_DECLARE_METATYPE(km::CopyProgress)
