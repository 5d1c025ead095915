// The XRPC server: XRPC_TCP_Server listens on a port and gives every accepted connection an
// XRPC_TCP_Connection with a thread of its own; the connection reads one request after another
// and hands each to an XRPC_Server_Dispatcher, which checks module, interface, hash and member,
// makes the interface's servant on first use, runs the member's server stub and replies.
// A servant learns who called it through the thread's upcall context.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "esl/esl_socket_address.h"
#include "esl/esl_thread.h"
#include "xrpc/xrpc_header.h"
#include "xrpc/xrpc_lock.h"
#include "xrpc/xrpc_module.h"

class ESL_TCP_Socket;

class XRPC_Server_Dispatcher : public XRPC_Server_Connection {
 public:
  explicit XRPC_Server_Dispatcher(const XRPC_Module_Desc* module = nullptr);
  // Releases every servant made.
  ~XRPC_Server_Dispatcher() override;
  XRPC_Server_Dispatcher(const XRPC_Server_Dispatcher&) = delete;
  XRPC_Server_Dispatcher& operator=(const XRPC_Server_Dispatcher&) = delete;

  void add_module(const XRPC_Module_Desc* module);

  // Reads one request from the stream and answers it. Errors about the request alone are
  // answered with an error reply (none for a one-way call); an error that leaves the stream in
  // doubt is thrown and ends the connection.
  void handle_request(XDR_Stream* stream);

  void read_args(void* argument, XDR_Routine routine) override;
  void reply(void* result, XDR_Routine routine) override;

 private:
  struct Module_Entry {
    const XRPC_Module_Desc* desc = nullptr;
    std::vector<XRPC_Interface*> servants;
  };

  void send_reply(int32_t status, void* result, XDR_Routine routine);
  unsigned address() const;

  std::vector<Module_Entry> m_modules;
  XDR_Stream* m_stream = nullptr;
  xrpc_header m_header{};
  bool m_reply_sent = false;
};

// The calling thread's transport (0 none, 2 TCP) and the endpoints of the connection it serves.
struct t_xrpc_upcall_context {
  uint32_t transport = 0;
  t_ip_endpoint* peer = &peer_storage;
  t_ip_endpoint* local = &local_storage;
  t_ip_endpoint peer_storage{};
  t_ip_endpoint local_storage{};

  t_xrpc_upcall_context() = default;
  t_xrpc_upcall_context(const t_xrpc_upcall_context&) = delete;
  t_xrpc_upcall_context& operator=(const t_xrpc_upcall_context&) = delete;
};

constexpr uint32_t XRPC_TRANSPORT_NONE = 0;
constexpr uint32_t XRPC_TRANSPORT_TCP = 2;

// Made on the calling thread's first use.
t_xrpc_upcall_context* xrpc_current_upcall_context();

using XRPC_Module_List = std::vector<const XRPC_Module_Desc*>;

// What one server lets its peers hold.
struct XRPC_Server_Limits {
  // Connections served at once; a connection accepted beyond them is closed at once. 0: no limit.
  uint32_t max_connections = 1024;
  // A connection that has begun a record and sends nothing more for this long (milliseconds) is
  // closed; between records a connection waits without limit. 0: no limit.
  uint32_t record_timeout_ms = 60000;
};

// Test seam: called while each accepted connection is set up, before its thread starts; it may
// throw as a thread that cannot be created does. NULL removes it.
using XRPC_Connection_Setup_Hook = void (*)(const t_ip_endpoint& peer);
void xrpc_set_connection_setup_hook_for_tests(XRPC_Connection_Setup_Hook hook);

class XRPC_TCP_Connection : public ESL_Thread {
 public:
  // Takes the accepted socket and starts the connection's thread. A record time-out of 0 means
  // none. When the set-up throws, the socket is still the caller's.
  XRPC_TCP_Connection(ESL_TCP_Socket* socket, const XRPC_Module_List* modules, uint32_t record_timeout_ms = 0);
  ~XRPC_TCP_Connection() override;

  const t_ip_endpoint& peer_endpoint() const { return m_peer; }
  const t_ip_endpoint& local_endpoint() const { return m_local; }
  // Gives up the socket (the caller owns it) and stops the thread.
  ESL_TCP_Socket* detach();

 protected:
  void run() override;

 private:
  void serve();

  XRPC_Lock m_lock;
  ESL_TCP_Socket* m_socket;
  const XRPC_Module_List* m_modules;
  t_ip_endpoint m_peer{};
  t_ip_endpoint m_local{};
  bool m_owns_socket = true;
  uint32_t m_record_timeout_ms = 0;
};

class XRPC_TCP_Server_Base {
 public:
  virtual ~XRPC_TCP_Server_Base() = default;
  virtual void add_module(const XRPC_Module_Desc* module) = 0;
  virtual ESL_TCP_Socket* detach_connection(const t_ip_endpoint& peer, const t_ip_endpoint& local) = 0;
  virtual void notify(void* argument) { (void)argument; }
};

class XRPC_TCP_Server : public ESL_Thread, public XRPC_TCP_Server_Base {
 public:
  // Listens on any address and the port (SO_REUSEADDR) and serves the modules, a list ended by
  // NULL. A Socket_Error of the listening socket leaves the constructor.
  XRPC_TCP_Server(uint16_t port, const XRPC_Module_Desc* module, ...);
  // The same with limits other than the defaults.
  XRPC_TCP_Server(uint16_t port, const XRPC_Server_Limits& limits, const XRPC_Module_Desc* module, ...);
  // Stops the listening thread, then deletes every connection (each waits for its thread).
  ~XRPC_TCP_Server() override;

  void add_module(const XRPC_Module_Desc* module) override;
  ESL_TCP_Socket* detach_connection(const t_ip_endpoint& peer, const t_ip_endpoint& local) override;

  // The port being listened on (useful when 0 was asked for).
  uint16_t port() const;
  // Connections whose threads have not finished.
  size_t connection_count();

 protected:
  void run() override;

 private:
  void listen_and_start();
  void serve_accepted(std::unique_ptr<ESL_TCP_Socket> socket);

  XRPC_Server_Limits m_limits;
  bool m_at_limit = false;  // the limit has been reported since the connections were last fewer
  XRPC_Lock m_lock;
  std::unique_ptr<ESL_TCP_Socket> m_listener;
  std::vector<std::unique_ptr<XRPC_TCP_Connection>> m_connections;
  XRPC_Module_List m_modules;
};
