#pragma once

// Failures of the runtime services travel as RuntimeError, carrying an error number. A handler
// that can meet one catches it: that is its recovery. No RuntimeError ever leaves a handler
// (see handler_guard.h), because Qt does not allow exceptions through its signal delivery.

#include "core/errno_meaning.h"

#include <QString>

#include <exception>
#include <string>

namespace km {

class RuntimeError : public std::exception {
public:
    RuntimeError(int number, QString detail = {});

    int number() const noexcept { return number_; }
    // What failed and why, in plain words; may be empty.
    const QString& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int number_;
    QString detail_;
    std::string what_;
};

[[noreturn]] void raiseError(ErrorNumber number, const QString& detail = {});

} // namespace km
