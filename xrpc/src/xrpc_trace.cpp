// The trace groups of the RPC layer.
#include <cstdarg>
#include <cstdio>

#include "esl/esl_format.h"
#include "xrpc/xrpc_error.h"

void xrpc_trace(int level, const char* format, ...) {
  (void)level;
  char line[1024];
  va_list args;
  va_start(args, format);
  esl_vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

void xrpc_tcp_srv_trace(int level, const char* format, ...) {
  (void)level;
  char line[1024];
  va_list args;
  va_start(args, format);
  esl_vsnprintf(line, sizeof line, format, args);
  va_end(args);
}
