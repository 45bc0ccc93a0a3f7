#pragma once

// A fault inside the program: an exception that escaped the work of a thread (a failed
// allocation, a container past its limit, a thread that could not be started). Every thread the
// programs start catches what escapes it and hands it on as one of these failures, so the user
// reads what stopped and what is where, and the program goes on; nothing ends it with
// std::terminate in the middle of a run.

#include "core/copy_failure.h"
#include "core/copy_plan.h"

#include <QString>

#include <exception>

namespace km {

// A few words on what was thrown, for the end of a message: the exception's own text on one
// line, cut short.
QString faultDetail(const std::exception_ptr& fault);

// The failure of a run that a fault inside the program stopped. committing: it had begun to put
// the new pair in place, so the pair there may not be whole until the record it wrote first is
// acted on by the next run that uses that folder.
CopyFailure programFault(const TransferPair& pair, bool committing, const QString& detail);

// What the start-up repair of a folder says when a fault inside the program stopped it.
RepairNote programFaultNote(const QString& folder, const QString& detail);

} // namespace km
