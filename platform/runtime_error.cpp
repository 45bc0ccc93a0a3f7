/*
 * Turns an error number and detail into a thrown exception.
 */
#include "platform/runtime_error.h"

namespace km {

// what_ reads detail_, so detail_ must stay declared before it.
RuntimeError::RuntimeError(int number, QString detail)
    : number_(number)
    , detail_(std::move(detail))
    , what_("error " + std::to_string(number) + ": " + detail_.toStdString())
{
}

void raiseError(ErrorNumber number, const QString& detail)
{
    throw RuntimeError(toInt(number), detail);
}

} // namespace km
