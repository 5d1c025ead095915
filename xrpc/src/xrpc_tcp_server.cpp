// The listening thread, the connection threads and the per-thread upcall context.
#include <cstdarg>

#include "esl/esl_context.h"
#include "esl/esl_socket.h"
#include "esl/esl_tls.h"
#include "xrpc/ip_endpoint.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_server.h"
#include "xrpc/xrpc_tcp_stream.h"

namespace {

ESL_Global_Object<ESL_TSS_Adaptor<t_xrpc_upcall_context>> g_upcall_context;

void destroy_upcall_context() { g_upcall_context.destroy(); }

}  // namespace

t_xrpc_upcall_context* xrpc_current_upcall_context() { return g_upcall_context.get(destroy_upcall_context)->get(); }

XRPC_TCP_Connection::XRPC_TCP_Connection(ESL_TCP_Socket* socket, const XRPC_Module_List* modules)
    : ESL_Thread("XRPC_TCP_Connection", 0, 0), m_socket(socket), m_modules(modules) {
  m_peer = socket->peer_endpoint();
  m_local = socket->local_endpoint();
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
  XRPC_TCP_Stream stream(&adapter);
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
  xrpc_tcp_srv_group_create();
  xrpc_current_upcall_context();
  t_ip_endpoint_register_format();
  va_list args;
  va_start(args, module);
  for (const XRPC_Module_Desc* m = module; m != nullptr; m = va_arg(args, const XRPC_Module_Desc*)) m_modules.push_back(m);
  va_end(args);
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

void XRPC_TCP_Server::run() {
  try {
    while (!stop_requested()) {
      std::unique_ptr<ESL_TCP_Socket> socket(m_listener->accept(-1, nullptr, nullptr));
      // No socket means that the wait itself failed; the thread ends rather than spin.
      if (!socket) break;
      XRPC_Lock_Scope scope(m_lock);
      auto connection = std::make_unique<XRPC_TCP_Connection>(socket.get(), &m_modules);
      socket.release();
      bool placed = false;
      for (auto& slot : m_connections)
        if (!slot) {
          slot = std::move(connection);
          placed = true;
          break;
        }
      if (!placed) m_connections.push_back(std::move(connection));
      // Finished connections keep their closed sockets until this sweep.
      for (auto& slot : m_connections)
        if (slot && slot->finished()) slot.reset();
    }
  } catch (const ESL_Exception& e) {
    xrpc_tcp_srv_trace(2, "listen thread, ESL_Exception '%s'\n", e.message.c_str());
  } catch (...) {
    xrpc_tcp_srv_trace(0, "listen thread, unexpected exception\n");
  }
}
