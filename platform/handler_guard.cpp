#include "platform/handler_guard.h"

#include <QDebug>

namespace km {

void reportEscapedFailure(const char* handler, const std::exception* failure) noexcept
{
    // A failure a handler did not arm for ends that handler silently; the program goes on.
    qWarning("%s ended early: %s", handler, failure ? failure->what() : "unknown failure");
}

} // namespace km
