// Exception construction: messages are built with the library's own formatting engine.
#include "esl/esl_exception.h"

ESL_Exception::ESL_Exception(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_va(format, args);
  va_end(args);
}

void ESL_Exception::format_va(const char* format, va_list args) { message.vprintf(format, args); }
