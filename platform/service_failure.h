#pragma once

// The runtime services (the drive list, the folder list, the drive checks) return their failure
// as a value: a ServiceOutcome is either done or the failure, with its error number and what
// failed. It is [[nodiscard]], so each caller decides what a failure means to it and none is
// dropped by accident.

#include "core/error_numbers.h"

#include <QString>

#include <optional>
#include <utility>

namespace km {

struct ServiceFailure {
    ErrorNumber number = ErrorNumber::InternalError;
    QString detail; // what failed (the drive, the folder as given); may be empty
};

class [[nodiscard]] ServiceOutcome {
public:
    ServiceOutcome() = default;
    // Implicit, so that a service can simply return the failure it found.
    ServiceOutcome(ServiceFailure failure) // NOLINT(google-explicit-constructor)
        : failure_(std::move(failure))
    {
    }
    bool ok() const { return !failure_.has_value(); }
    const ServiceFailure& failure() const { return *failure_; }

private:
    std::optional<ServiceFailure> failure_;
};

} // namespace km
