#pragma once

// Who holds a lock file: this process as a lock names it, the runs of this process that hold one
// now, and whether the process a lock of this computer names is still the one that wrote it.

#include "core/lock_text.h"

#include <QByteArray>

namespace km::locks {

// This computer, this boot and this process, read again each time: a forked process is another.
LockOwner ownLockOwner();

// The runs of this process that hold a lock file now, by the token their lock line carries. A
// lock file that names this process with another token was left by an earlier run of it whose
// removal failed.
void noteToken(const QByteArray& token);
void forgetToken(const QByteArray& token);
QByteArray newToken();

enum class Verdict { Live, Stale };

// Whether a lock found is of a live run: one of another computer is live when it is whole and its
// file was touched within the limit (untouched: the seconds since then by this computer's clock;
// a time ahead of it counts as just now, so a clock set wrong only makes it wait longer); one of
// this computer only while the process it names is the one that wrote it, in this boot.
Verdict judge(const LockText& lock, const LockOwner& self, qint64 untouchedSeconds);

} // namespace km::locks
