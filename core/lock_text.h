#pragma once

// The line a run writes into a folder's lock file, and what a lock file found there says. A lock
// file may come from another computer, or be cut short by a power cut: it is read leniently and
// trusted for nothing but what it names.

#include <QByteArray>
#include <QString>

#include <optional>

namespace km::locks {

// A lock file is a live claim of another computer's run only while that run keeps it fresh: a run
// touches its lock file every few minutes while it holds it, and a lock of another computer left
// untouched for longer than the limit has no run behind it (its computer was turned off, or lost
// its connection, in the middle of a run). The limit is six times the refresh, so that a run held
// up for a while (a drive slow to answer) does not lose its lock.
inline constexpr int lockRefreshMinutes = 5;
inline constexpr int staleLockMinutes = 30;

// The computer, its boot and the process a lock names.
struct LockOwner {
    QByteArray host;
    QByteArray machine;
    QByteArray boot;
    QByteArray pid;
    QByteArray start;
};

// The line a run writes, with the token that tells its runs apart.
QByteArray lockLine(const LockOwner& self, const QByteArray& token);

struct LockText {
    QByteArray host;
    QByteArray machine;
    QByteArray boot;
    QByteArray pid;
    QByteArray start;
    QByteArray run;
    bool whole = false; // every field a live lock needs, and the end of the line
};

// Read leniently: fields in any order, unknown ones ignored. Nothing without the header and a
// computer's name.
std::optional<LockText> parseLock(const QByteArray& text);

// Whether a lock names this computer: its name and, where both have one, its machine ID.
bool isThisComputer(const LockText& lock, const LockOwner& self);

// The computer's name as the user reads it: printable characters only, and not too long.
QString shownName(const QByteArray& host);

// A process's start time in clock ticks after boot, from its stat line: field 22, counted after
// the command name, which is in parentheses and may itself hold spaces and parentheses.
std::optional<QByteArray> startTimeOf(const QByteArray& stat);

} // namespace km::locks
