// The trace groups of the RPC layer, "xrpc" and "xrpc_tcp_srv", created on first use with
// enabled 1, maximum level 1 and the prefix flags 35 (thread id, milliseconds, group name).
#include <cstdarg>

#include "esl/esl_context.h"
#include "esl/esl_debug.h"
#include "xrpc/xrpc_error.h"

namespace {

constexpr std::uint32_t XRPC_TRACE_FLAGS = ESL_DEBUG_PRINT_TID | ESL_DEBUG_PRINT_MS_TIME | ESL_DEBUG_PRINT_GNAME;

struct Xrpc_Group : ESL_Debug_Group {
  Xrpc_Group() : ESL_Debug_Group("xrpc", true, 1, XRPC_TRACE_FLAGS) {}
};

struct Xrpc_Tcp_Srv_Group : ESL_Debug_Group {
  Xrpc_Tcp_Srv_Group() : ESL_Debug_Group("xrpc_tcp_srv", true, 1, XRPC_TRACE_FLAGS) {}
};

ESL_Global_Object<Xrpc_Group> g_xrpc;
ESL_Global_Object<Xrpc_Tcp_Srv_Group> g_xrpc_tcp_srv;

void destroy_xrpc() { g_xrpc.destroy(); }
void destroy_xrpc_tcp_srv() { g_xrpc_tcp_srv.destroy(); }

}  // namespace

void xrpc_trace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_xrpc.get(destroy_xrpc)->vtrace(level, format, args);
  va_end(args);
}

void xrpc_tcp_srv_trace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_xrpc_tcp_srv.get(destroy_xrpc_tcp_srv)->vtrace(level, format, args);
  va_end(args);
}

void xrpc_tcp_srv_group_create() { g_xrpc_tcp_srv.get(destroy_xrpc_tcp_srv); }
