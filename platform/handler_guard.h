#pragma once

// Every window handler runs inside runHandler. The services return their failures as values
// (an Outcome, core/copy_result.h), and a handler decides what each one means; runHandler is the
// last line behind it, so that whatever unexpected exception happens (a failed allocation, a bug)
// the handler ends normally and nothing is thrown through Qt's signal delivery.

#include <QtGlobal>

#include <exception>
#include <utility>

namespace km {

void reportEscapedFailure(const char* handler, const std::exception* failure) noexcept;

template <typename Body> void runHandler(const char* handler, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& failure) {
        reportEscapedFailure(handler, &failure);
    } catch (...) {
        reportEscapedFailure(handler, nullptr);
    }
}

} // namespace km
