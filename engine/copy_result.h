#pragma once

// A copy's steps return their failure as a value: an Outcome (done, or the failure) or a
// Result<T> (a value, or the failure). Both are [[nodiscard]], so a failure cannot be dropped
// by accident; KM_TRY hands one on to the caller.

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
    T& value() { return std::get<T>(value_); }
    Outcome outcome() &&
    {
        if (ok())
            return {};
        return std::get<CopyFailure>(std::move(value_));
    }

private:
    std::variant<T, CopyFailure> value_;
};

} // namespace km

// Returns the failure of a step from the calling function, which returns an Outcome or a Result.
#define KM_TRY(step)                                                                               \
    do {                                                                                           \
        if (::km::Outcome km_try_outcome = (step); !km_try_outcome.ok())                           \
            return std::move(km_try_outcome.failure());                                            \
    } while (false)
