// Client connections: numbering, the request record, and the wait for the matching reply.
#include "xrpc/xrpc_client.h"

#include <cstdint>

#include "esl/esl_socket.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"

namespace {

const char* reply_error_text(uint32_t status) {
  switch (status) {
    case INVALID_MODULE: return "XRPC reply error: Invalid module";
    case INVALID_INTERFACE: return "XRPC reply error: Invalid interface";
    case INVALID_MEMBER: return "XRPC reply error: Invalid member";
    case INVALID_HASH: return "XRPC reply error: Invalid hash";
    case GARBAGE_ARG: return "XRPC reply error: Garbage argument";
    default: return "XRPC reply error: Invalid status in response";
  }
}

unsigned trace_address(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

constexpr DWORD WSAEAFNOSUPPORT_CODE = 10047;
constexpr DWORD WSAEADDRNOTAVAIL_CODE = 10049;

}  // namespace

XRPC_TCP_Client_Connection::XRPC_TCP_Client_Connection(XRPC_TCP_Socket* transport) : m_stream(transport) {}

void XRPC_TCP_Client_Connection::call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine,
                                      void* argument, XDR_Routine argument_routine, uint32_t flags) {
  XRPC_Lock_Scope scope(m_lock);
  uint32_t xid = ++m_xid;
  m_stream.set_mode(XDR_Stream::XDR_ENCODE);
  xrpc_header request{xid, XRPC_CALL_HASH, call_id, hash, 0};
  try {
    xrpc_header_routine(&m_stream, &request);
    argument_routine(&m_stream, argument);
  } catch (const XRPC_XDR_Error&) {
    m_stream.abandon_record();
    throw;
  }
  m_stream.end_record();
  if (flags & XRPC_CALL_ONEWAY) return;

  m_stream.set_mode(XDR_Stream::XDR_DECODE);
  xrpc_header reply{};
  for (;;) {
    m_stream.begin_record();
    reply = xrpc_header{};
    xrpc_header_routine(&m_stream, &reply);
    if (reply.xid == xid) break;
    xrpc_trace(1, "TCPC.0x%x, invalid xid 0x%x received, expected 0x%x\n", trace_address(this), reply.xid, xid);
  }
  if (reply.type != XRPC_REPLY) throw XRPC_Error("invalid XRPC packet type");
  if (reply.call_id != SUCCESS) {
    const char* text = reply_error_text(reply.call_id);
    xrpc_trace(0, "TCPC.0x%x, %s (%d), call_id 0x%x, hash 0x%x\n", trace_address(this), text,
               static_cast<int>(reply.call_id), call_id, hash);
    throw XRPC_Error(text);
  }
  result_routine(&m_stream, result);
}

XRPC_LX_TCP_Client_Connection::XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int unused1, int unused2,
                                                             int timeout)
    : XRPC_LX_TCP_Client_Connection(peer, unused1, unused2, timeout, timeout) {}

XRPC_LX_TCP_Client_Connection::XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int, int, int timeout,
                                                             int connect_timeout)
    : m_socket(std::make_unique<ESL_TCP_Socket>(0, nullptr)),
      m_adapter(std::make_unique<XRPC_TCP_Socket_Adapter>(m_socket.get(), timeout)),
      m_connection(std::make_unique<XRPC_TCP_Client_Connection>(m_adapter.get())) {
  // A unit announces where it serves; an endpoint that names no IPv4 host (family 0 or 6, or
  // 0.0.0.0, which Linux would route to this machine) cannot be connected to.
  // It fails as a connect that the socket refused.
  if (peer.address.family != 4) throw Socket_Error(WSAEAFNOSUPPORT_CODE, "TCP, open failed");
  if (peer.address.address.ipv4 == 0) throw Socket_Error(WSAEADDRNOTAVAIL_CODE, "TCP, open failed");
  t_ip_endpoint target = peer;
  m_socket->connect(target, connect_timeout, nullptr);
}

XRPC_LX_TCP_Client_Connection::~XRPC_LX_TCP_Client_Connection() {
  m_connection.reset();
  m_adapter.reset();
  m_socket.reset();
}

void XRPC_LX_TCP_Client_Connection::call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine,
                                         void* argument, XDR_Routine argument_routine, uint32_t flags) {
  m_connection->call(call_id, hash, result, result_routine, argument, argument_routine, flags);
}
