// Client connections: XRPC_Client_Connection is what the generated client stubs call through;
// XRPC_TCP_Client_Connection performs a call over a record-marked stream; XRPC_LX_TCP_Client_Connection
// is the complete connection (socket, adapter, call) that the KX link uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// Requests go out in the order of their xids. A request that finds no write under way goes out
// at once, together with every request queued when that write begins; one that comes while a
// write is under way is queued and goes out in the next write, so records queued behind a write
// share one send (each record still in fragments of at most 4092 data bytes). Either way a call
// returns only once its request has been written (a failed write fails every call whose request
// it carried). Two-way calls are one at a time: their lock covers a call from its request to the
// decoded reply. Replies with another xid are skipped; a reply left half-read is skipped by the
// next two-way call.
class XRPC_TCP_Client_Connection : public XRPC_Client_Connection {
 public:
  explicit XRPC_TCP_Client_Connection(XRPC_TCP_Socket* transport);
  void release() override {}
  void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine, void* argument,
            XDR_Routine argument_routine, uint32_t flags) override;

  // Requests queued behind the write under way.
  size_t queued_requests();

 private:
  // Numbers the encoded request, queues it, and returns its xid once it has been written.
  uint32_t send(std::vector<uint8_t>& request);

  XRPC_Lock m_lock;
  XRPC_TCP_Stream m_stream;  // replies are read from it
  XRPC_TCP_Socket* m_transport;
  std::mutex m_queue_lock;   // guards the members below
  std::condition_variable m_queue_changed;
  std::vector<uint8_t> m_queued;  // framed requests waiting for the next write
  std::vector<uint8_t> m_spare;   // memory for the write after the next
  uint64_t m_queued_count = 0;    // requests ever queued
  uint64_t m_taken_count = 0;     // requests handed to a write
  std::atomic<uint64_t> m_done_count{0};  // requests whose write has ended (also read unlocked)
  std::vector<std::pair<uint64_t, uint64_t>> m_failed;  // first and last request of each failed write
  std::atomic<bool> m_writing{false};     // a write is under way (also read unlocked)
  int m_sleepers = 0;                     // threads waiting on m_queue_changed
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
