// Turns a library error report into the application's error kind.
#pragma once

#include "platform/report/report.hpp"
#include "src/lib/app_error.hpp"

namespace palomire {

// Picks the kind from the first cause, depth first from the root, whose type, code or text it knows
// (Misc when none); the message is always the whole report text. Never throws but for lack of memory.
AppError app_error_from_report(platform::report::Report report);

}  // namespace palomire
