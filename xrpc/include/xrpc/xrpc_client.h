// Client connections: XRPC_Client_Connection is what the generated client stubs call through;
// XRPC_TCP_Client_Connection performs a call over a record-marked stream; XRPC_LX_TCP_Client_Connection
// is the complete connection (socket, adapter, call) that the KX link uses.
#pragma once

#include <cstdint>
#include <memory>

#include "xrpc/xdr.h"
#include "xrpc/xrpc_interface.h"
#include "xrpc/xrpc_lock.h"
#include "xrpc/xrpc_tcp_stream.h"

struct t_ip_endpoint;
class ESL_TCP_Socket;

class XRPC_Client_Connection : public XRPC_Interface {
 public:
  // Flags bit 0: one-way (no reply is read). Every failure is thrown.
  virtual void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine, void* argument,
                    XDR_Routine argument_routine, uint32_t flags) = 0;
};

constexpr uint32_t XRPC_CALL_ONEWAY = 1;

// One call at a time: the lock covers a call from numbering to the decoded result. Replies with
// another xid are skipped; a reply left half-read is skipped by the next call.
class XRPC_TCP_Client_Connection : public XRPC_Client_Connection {
 public:
  explicit XRPC_TCP_Client_Connection(XRPC_TCP_Socket* transport);
  void release() override {}
  void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine, void* argument,
            XDR_Routine argument_routine, uint32_t flags) override;

 private:
  XRPC_Lock m_lock;
  XRPC_TCP_Stream m_stream;
  uint32_t m_xid = 0;
};

// Connected from construction until its socket fails; it never reconnects.
class XRPC_LX_TCP_Client_Connection : public XRPC_Client_Connection {
 public:
  // Connects to the peer (Socket_Error on failure; what was built is destroyed). The two middle
  // arguments are not used. The time-out (-1: none) also goes to every later send and receive.
  // Only an IPv4 endpoint with an address other than 0.0.0.0 is connected to.
  XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int unused1, int unused2, int timeout);
  // The same with a time-out of its own for the connect (-1: none); later sends and receives keep
  // the time-out before it.
  XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int unused1, int unused2, int timeout,
                                int connect_timeout);
  ~XRPC_LX_TCP_Client_Connection() override;
  void release() override {}
  void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine, void* argument,
            XDR_Routine argument_routine, uint32_t flags) override;

 private:
  std::unique_ptr<ESL_TCP_Socket> m_socket;
  std::unique_ptr<XRPC_TCP_Socket_Adapter> m_adapter;
  std::unique_ptr<XRPC_TCP_Client_Connection> m_connection;
};
