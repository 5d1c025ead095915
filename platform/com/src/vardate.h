// Dates as text for VariantChangeType, in the forms of the English (United
// States) locale: "12/18/2026 10:30:00 AM", a date alone when there is no time
// of day, a time alone on day 0 (1899-12-30).
#pragma once

#include <string>

#include "win32/types.h"

namespace com::detail {

// False when the date lies outside 100-01-01 to 9999-12-31.
bool FormatDate(DATE date, std::string* text);

// Reads "M/D/YYYY", "M/D/YY" (00-29 are 2000-2029) or "YYYY-MM-DD", each
// optionally followed by a time, or a time alone: "h:mm[:ss] [AM|PM]" or
// "HH:MM[:SS]" (after a "T" too). False for anything else or an invalid date.
bool ParseDate(const std::string& text, DATE* date);

}  // namespace com::detail
