#pragma once

// The one result type from a run's steps up: an Outcome (done, or the failure) or a Result<T>
// (a value, or the failure), the failure being a CopyFailure, a kind and the facts its message
// needs. The copy, the commit, the keeping of the replaced pair, the run and the desktop services
// all return their failures this way; below them, a system call returns a SysResult (the errno).
// Both are [[nodiscard]], so a failure cannot be dropped by accident; KM_TRY
// (engine/sys/sys_result.h) hands one on to the caller.

#include "core/copy_failure.h"

#include <optional>
#include <utility>
#include <variant>

namespace km {

class [[nodiscard]] Outcome {
public:
    Outcome() = default;
    // Implicit, so that a step can simply return the failure it built.
    Outcome(CopyFailure failure) // NOLINT(google-explicit-constructor)
        : failure_(std::move(failure))
    {
    }
    bool ok() const { return !failure_.has_value(); }
    const CopyFailure& failure() const { return *failure_; }
    CopyFailure& failure() { return *failure_; }

private:
    std::optional<CopyFailure> failure_;
};

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) // NOLINT(google-explicit-constructor)
        : value_(std::move(value))
    {
    }
    Result(CopyFailure failure) // NOLINT(google-explicit-constructor)
        : value_(std::move(failure))
    {
    }
    bool ok() const { return std::holds_alternative<T>(value_); }
    T& value() & { return std::get<T>(value_); }
    T&& value() && { return std::get<T>(std::move(value_)); }
    Outcome outcome() &&
    {
        if (ok())
            return {};
        return std::get<CopyFailure>(std::move(value_));
    }

private:
    std::variant<T, CopyFailure> value_;
};

inline CopyFailure failureOf(Outcome&& outcome)
{
    return std::move(outcome.failure());
}

template <typename T> CopyFailure failureOf(Result<T>&& result)
{
    return std::move(std::move(result).outcome().failure());
}

} // namespace km
