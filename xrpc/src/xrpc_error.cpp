// Throw routines of the RPC layer: each writes its trace line in the group "xrpc", then throws.
#include "xrpc/xrpc_error.h"

void throw_out_of_memory(uint32_t size) {
  xrpc_trace(0, "throw_out_of_memory(%u)\n", size);
  throw XRPC_Out_Of_Memory();
}

// The sign of the code picks the trace level: -5 is traced as 5 at level 2, while 5 is traced at
// level 0.
void throw_comm_error(const char* place, int32_t code) {
  if (code < 0) {
    // Widened before negating, since -2147483648 has no positive int32_t counterpart; it is traced
    // as 2147483647.
    int64_t positive = -int64_t{code};
    xrpc_trace(2, "throw_comm_error(%s, %d)\n", place, static_cast<int>(positive > 0x7FFFFFFF ? 0x7FFFFFFF : positive));
  } else {
    xrpc_trace(0, "throw_comm_error(%s, %d)\n", place, code);
  }
  throw XRPC_Communication_Error();
}

// Thrown as XRPC_XDR_Error, which the dispatcher answers with GARBAGE_ARG when a stub fails before
// replying.
void throw_invalid_union(const char* routine, int32_t discriminant) {
  xrpc_trace(0, "throw_invalid_union(%s, %d)\n", routine, discriminant);
  throw XRPC_XDR_Error("invalid_union");
}

void throw_invalid_size(const char* routine, uint32_t size) {
  xrpc_trace(0, "throw_invalid_size(%s, %u)\n", routine, size);
  throw XRPC_XDR_Error("invalid_size");
}

void throw_no_more_data(const char* routine) {
  xrpc_trace(0, "throw_no_more_data(%s)\n", routine);
  throw XRPC_XDR_Error("no_more_data");
}
