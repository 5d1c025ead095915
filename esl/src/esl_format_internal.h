// Pieces of the formatting engine shared between its source files.
#pragma once

#include <cstdint>

namespace esl_format_detail {

// The text of one floating-point conversion ("e", "E", "f", "g", "G") without its sign, written
// to out (at least 400 bytes). precision is -1 when none was given. Returns the length; *negative
// tells whether a "-" belongs in front. Infinities and NaNs give "inf" and "nan" ("INF", "NAN" for
// the upper-case conversions) and set *special.
std::uint32_t format_double(double value, char conversion, int precision, bool alternate, char* out,
                            bool* negative, bool* special);

}  // namespace esl_format_detail
