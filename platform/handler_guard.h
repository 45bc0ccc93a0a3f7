#pragma once

// Every window handler runs inside runHandler. A handler arms its own recovery by catching
// RuntimeError; runHandler is the last line behind it, so that whatever happens the handler ends
// normally and nothing is thrown through Qt's signal delivery.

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
