// Formatting over an argument source other than a va_list: the engine asks the source for each
// argument by the type its conversion reads. The fuzz target and tests use it to run arbitrary
// formats over arguments that are always valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "esl/esl_format.h"

class ESL_Format_Arg_Source {
 public:
  virtual std::int32_t next_int() = 0;      // 16- and 32-bit conversions, "%c", "%pa", "%pA"
  virtual std::int64_t next_int64() = 0;    // "q"
  virtual std::size_t next_size() = 0;      // "z"
  virtual double next_double() = 0;         // "e", "f", "g"
  virtual void* next_pointer() = 0;         // "%s", "%n", "%pB", "%pb", "%pp", other selectors

 protected:
  ~ESL_Format_Arg_Source() = default;
};

int esl_vformat_from(esl_flush_callback flush, esl_format_sink* sink, const char* format,
                     ESL_Format_Arg_Source& args);
