// The listening thread, the connection threads and the per-thread upcall context.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>

#include "esl/esl_context.h"
#include "esl/esl_socket.h"
#include "esl/esl_tls.h"
#include "esl/esl_wait.h"
#include "xrpc/ip_endpoint.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_server.h"
#include "xrpc/xrpc_tcp_stream.h"

namespace {

ESL_Global_Object<ESL_TSS_Adaptor<t_xrpc_upcall_context>> g_upcall_context;

void destroy_upcall_context() { g_upcall_context.destroy(); }

std::atomic<XRPC_Connection_Setup_Hook> g_setup_hook{nullptr};

// After a connection could not be set up (a thread or memory that could not be had), the
// listener waits this long before it accepts again, so that it does not spin while the
// resource is exhausted.
constexpr DWORD SETUP_FAILURE_PAUSE_MS = 100;

}  // namespace

void xrpc_set_connection_setup_hook_for_tests(XRPC_Connection_Setup_Hook hook) { g_setup_hook = hook; }

t_xrpc_upcall_context* xrpc_current_upcall_context() { return g_upcall_context.get(destroy_upcall_context)->get(); }

XRPC_TCP_Connection::XRPC_TCP_Connection(ESL_TCP_Socket* socket, const XRPC_Module_List* modules,
                                         uint32_t record_timeout_ms)
    : ESL_Thread("XRPC_TCP_Connection", 0, 0), m_socket(socket), m_modules(modules),
      m_record_timeout_ms(record_timeout_ms) {
  m_peer = socket->peer_endpoint();
  m_local = socket->local_endpoint();
  if (XRPC_Connection_Setup_Hook hook = g_setup_hook.load()) hook(m_peer);
  start();
}

XRPC_TCP_Connection::~XRPC_TCP_Connection() {
  stop_and_wait();
  if (m_owns_socket) delete m_socket;
}

ESL_TCP_Socket* XRPC_TCP_Connection::detach() {
  ESL_TCP_Socket* socket = nullptr;
  {
    XRPC_Lock_Scope scope(m_lock);
    if (m_owns_socket) {
      m_owns_socket = false;
      socket = m_socket;
    }
  }
  stop();
  return socket;
}

void XRPC_TCP_Connection::serve() {
  XRPC_Server_Dispatcher dispatcher;
  for (const XRPC_Module_Desc* module : *m_modules) dispatcher.add_module(module);
  XRPC_TCP_Socket_Adapter adapter(m_socket, -1);
  // A stop (the server's, or a detach) leaves the socket open; the owner decides its end.
  adapter.watch(&stop_event());
  XRPC_TCP_Stream stream(&adapter);
  if (m_record_timeout_ms != 0) stream.set_record_timeout(static_cast<int>(std::min<uint32_t>(m_record_timeout_ms, INT32_MAX)));
  t_xrpc_upcall_context* context = xrpc_current_upcall_context();
  context->transport = XRPC_TRANSPORT_TCP;
  context->peer_storage = m_peer;
  context->local_storage = m_local;
  try {
    while (!stop_requested()) dispatcher.handle_request(&stream);
  } catch (const ESL_Exception& e) {
    xrpc_tcp_srv_trace(2, "%pe ESL_Exception '%s'\n", static_cast<const void*>(&m_peer), e.message.c_str());
  } catch (...) {
    xrpc_tcp_srv_trace(0, "%pe unexpected exception\n", static_cast<const void*>(&m_peer));
  }
  // The stream, the adapter and then the dispatcher go here; the dispatcher releases the servants
  // while the upcall context still names this connection.
}

void XRPC_TCP_Connection::run() {
  try {
    serve();
  } catch (...) {
    xrpc_tcp_srv_trace(0, "%pe unexpected exception\n", static_cast<const void*>(&m_peer));
  }
  XRPC_Lock_Scope scope(m_lock);
  if (m_owns_socket) m_socket->close();
}

XRPC_TCP_Server::XRPC_TCP_Server(uint16_t port, const XRPC_Module_Desc* module, ...) : ESL_Thread("", 0, 0) {
  m_listener = std::make_unique<ESL_TCP_Socket>(port, nullptr);
  va_list args;
  va_start(args, module);
  for (const XRPC_Module_Desc* m = module; m != nullptr; m = va_arg(args, const XRPC_Module_Desc*)) m_modules.push_back(m);
  va_end(args);
  listen_and_start();
}

XRPC_TCP_Server::XRPC_TCP_Server(uint16_t port, const XRPC_Server_Limits& limits, const XRPC_Module_Desc* module, ...)
    : ESL_Thread("", 0, 0), m_limits(limits) {
  m_listener = std::make_unique<ESL_TCP_Socket>(port, nullptr);
  va_list args;
  va_start(args, module);
  for (const XRPC_Module_Desc* m = module; m != nullptr; m = va_arg(args, const XRPC_Module_Desc*)) m_modules.push_back(m);
  va_end(args);
  listen_and_start();
}

void XRPC_TCP_Server::listen_and_start() {
  xrpc_tcp_srv_group_create();
  xrpc_current_upcall_context();
  t_ip_endpoint_register_format();
  m_listener->listen();
  start();
}

XRPC_TCP_Server::~XRPC_TCP_Server() {
  stop_and_wait();
  {
    XRPC_Lock_Scope scope(m_lock);
    m_connections.clear();
  }
  m_listener.reset();
}

uint16_t XRPC_TCP_Server::port() const { return m_listener->local_endpoint().port; }

size_t XRPC_TCP_Server::connection_count() {
  XRPC_Lock_Scope scope(m_lock);
  size_t live = 0;
  for (const auto& slot : m_connections)
    if (slot && !slot->finished()) ++live;
  return live;
}

void XRPC_TCP_Server::add_module(const XRPC_Module_Desc* module) { m_modules.push_back(module); }

ESL_TCP_Socket* XRPC_TCP_Server::detach_connection(const t_ip_endpoint& peer, const t_ip_endpoint& local) {
  XRPC_Lock_Scope scope(m_lock);
  for (auto& connection : m_connections) {
    if (connection && t_ip_endpoint_equal(connection->peer_endpoint(), peer) &&
        t_ip_endpoint_equal(connection->local_endpoint(), local)) {
      ESL_TCP_Socket* socket = connection->detach();
      connection.reset();
      return socket;
    }
  }
  return nullptr;
}

// Sets up a connection for an accepted socket, unless the limit is reached. A failure of the
// set-up closes that connection alone; the listener goes on.
void XRPC_TCP_Server::serve_accepted(std::unique_ptr<ESL_TCP_Socket> socket) {
  const t_ip_endpoint peer = socket->peer_endpoint();
  bool failed = false;
  {
    XRPC_Lock_Scope scope(m_lock);
    // Finished connections keep their closed sockets until this sweep.
    size_t live = 0;
    for (auto& slot : m_connections) {
      if (slot && slot->finished()) slot.reset();
      if (slot) ++live;
    }
    if (m_limits.max_connections != 0 && live >= m_limits.max_connections) {
      // Reported once each time the limit is reached; the socket closes here.
      if (!m_at_limit)
        xrpc_tcp_srv_trace(0, "%pe closed, %u connections are open, the most allowed\n", static_cast<const void*>(&peer),
                           m_limits.max_connections);
      m_at_limit = true;
      return;
    }
    m_at_limit = false;
    try {
      auto connection = std::make_unique<XRPC_TCP_Connection>(socket.get(), &m_modules, m_limits.record_timeout_ms);
      socket.release();
      bool placed = false;
      for (auto& slot : m_connections)
        if (!slot) {
          slot = std::move(connection);
          placed = true;
          break;
        }
      if (!placed) m_connections.push_back(std::move(connection));
    } catch (const ESL_Exception& e) {
      xrpc_tcp_srv_trace(0, "%pe connection set-up failed, ESL_Exception '%s'\n", static_cast<const void*>(&peer),
                         e.message.c_str());
      failed = true;
    } catch (...) {
      xrpc_tcp_srv_trace(0, "%pe connection set-up failed, unexpected exception\n", static_cast<const void*>(&peer));
      failed = true;
    }
  }
  socket.reset();
  if (failed) esl_wait(stop_event(), SETUP_FAILURE_PAUSE_MS);
}

void XRPC_TCP_Server::run() {
  try {
    while (!stop_requested()) {
      std::unique_ptr<ESL_TCP_Socket> socket(m_listener->accept(-1, nullptr, nullptr));
      // No socket means that the wait itself failed; the thread ends rather than spin.
      if (!socket) break;
      serve_accepted(std::move(socket));
    }
  } catch (const ESL_Exception& e) {
    xrpc_tcp_srv_trace(2, "listen thread, ESL_Exception '%s'\n", e.message.c_str());
  } catch (...) {
    xrpc_tcp_srv_trace(0, "listen thread, unexpected exception\n");
  }
}
