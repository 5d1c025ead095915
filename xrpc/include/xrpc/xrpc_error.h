// The exceptions of the RPC layer and the routines that trace and throw them. The message of each
// is a fixed short text; the detail (place, code, routine, size) is only in the trace line that
// the throw routine writes in the group "xrpc" before it throws.
#pragma once

#include <cstdint>

#include "esl/esl_exception.h"

class XRPC_Error : public ESL_Exception {
 public:
  explicit XRPC_Error(const char* text) : ESL_Exception("%s", text) {}
};

class XRPC_Out_Of_Memory : public XRPC_Error {
 public:
  XRPC_Out_Of_Memory() : XRPC_Error("out_of_memory") {}
};

class XRPC_Communication_Error : public XRPC_Error {
 public:
  XRPC_Communication_Error() : XRPC_Error("communication_error") {}
};

// "invalid_union", "invalid_size" or "no_more_data".
class XRPC_XDR_Error : public XRPC_Error {
 public:
  explicit XRPC_XDR_Error(const char* text) : XRPC_Error(text) {}
};

[[noreturn]] void throw_out_of_memory(uint32_t size);
// A negative code is traced at level 2 and made positive; any other at level 0.
[[noreturn]] void throw_comm_error(const char* place, int32_t code);
[[noreturn]] void throw_invalid_union(const char* routine, int32_t discriminant);
[[noreturn]] void throw_invalid_size(const char* routine, uint32_t size);
[[noreturn]] void throw_no_more_data(const char* routine);

// Writes one line in the trace group "xrpc" (created on first use: enabled, maximum level 1,
// thread id, milliseconds and group name).
void xrpc_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same in the server's group "xrpc_tcp_srv".
void xrpc_tcp_srv_trace(int level, const char* format, ...);
// Makes sure that the group "xrpc_tcp_srv" exists (the server does so when it is made).
void xrpc_tcp_srv_group_create();
