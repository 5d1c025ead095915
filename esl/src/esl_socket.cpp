// ESL_TCP_Socket over non-blocking BSD sockets: each call makes a non-blocking attempt and, when
// the socket is not ready, waits on the socket and the cancel event together with the time left.
//
// The descriptor is counted while a call uses it: a close from another thread shuts the socket
// down (which wakes a waiting call) and the last user releases the descriptor, so its number is
// never reused under a thread that still waits on it.
#include "esl/esl_socket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "esl/esl_context.h"
#include "esl/esl_tls.h"
#include "esl_socket_internal.h"

using namespace esl_socket_detail;

namespace {

struct Operation {
  const char* name;  // in "TCP, %s failed"
  const char* cancel_text;
  const char* timeout_text;
};
constexpr Operation k_connect{"connect", "TCP, open canceled", "TCP, open timed out"};
constexpr Operation k_accept{"accept", "TCP, accept canceled", "TCP, accept timed out"};
constexpr Operation k_send{"send", "TCP, send canceled", "TCP, send timed out"};
constexpr Operation k_recv{"recv", "TCP, recv canceled", "TCP, recv timed out"};

// Pause before accepting again when the process or the system is out of descriptors or memory.
constexpr DWORD k_accept_exhausted_pause_ms = 100;

ESL_Global_Object<ESL_TSS_Adaptor<__tcp_socket_tss_data>> g_socket_tss;

void destroy_socket_tss() { g_socket_tss.destroy(); }

int effective_timeout(int timeout) {
  if (timeout != -1) return timeout;
  return g_socket_tss.get(&destroy_socket_tss)->get()->timeout;
}

ESL_Event* effective_cancel(ESL_Event* cancel) { return cancel != nullptr ? cancel : esl_current_cancel_event(); }

[[noreturn]] void throw_failed(const char* operation, int code) {
  WSASetLastError(code);
  throw Socket_Error("TCP, %s failed", operation);
}

[[noreturn]] void throw_errno_failed(const char* operation, int error) {
  throw_failed(operation, esl_wsa_error_from_errno(error));
}

// Ends a call whose wait did not find the socket ready: a cancel or a time-out closes the socket
// first; a wait that failed is the operation failing.
void check_ready(Wait_Result waited, const Operation& operation, ESL_TCP_Socket& socket) {
  switch (waited) {
    case Wait_Result::ready:
      return;
    case Wait_Result::cancelled:
      socket.close();
      throw Socket_Error(WSA_E_CANCELLED, operation.cancel_text);
    case Wait_Result::timed_out:
      socket.close();
      throw Socket_Error(WSAETIMEDOUT, operation.timeout_text);
    case Wait_Result::failed:
      throw_failed(operation.name, WSASYSCALLFAILURE);
  }
}

// Errors of accept that belong to one pending connection, not to the listening socket.
bool accept_error_is_transient(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool accept_error_is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

t_ip_endpoint local_endpoint_of(SOCKET fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return t_ip_endpoint{};
  return from_sockaddr(address);
}

t_ip_endpoint peer_endpoint_of(SOCKET fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return t_ip_endpoint{};
  return from_sockaddr(address);
}

}  // namespace

// A call's hold on the descriptor; INVALID_SOCKET when the socket is closed or closing.
class ESL_TCP_Socket::Use {
 public:
  explicit Use(ESL_TCP_Socket& socket) : m_socket(socket), m_fd(socket.begin_use()) {}
  ~Use() {
    if (m_fd != INVALID_SOCKET) m_socket.end_use();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  SOCKET fd() const { return m_fd; }

 private:
  ESL_TCP_Socket& m_socket;
  SOCKET m_fd;
};

ESL_TCP_Socket::ESL_TCP_Socket(std::uint16_t local_port, const t_ip_address* local_address) {
  m_bound_by_caller = local_port != 0 || local_address != nullptr;
  open(family_of(local_address), local_port, local_address);
}

ESL_TCP_Socket::ESL_TCP_Socket(SOCKET accepted, Accepted) : m_socket(accepted) {
  m_local = local_endpoint_of(accepted);
  m_peer = peer_endpoint_of(accepted);
  m_family = m_local.address.family == 6 ? AF_INET6 : AF_INET;
  m_bound_by_caller = true;
}

ESL_TCP_Socket::~ESL_TCP_Socket() { close(); }

void ESL_TCP_Socket::open(int family, std::uint16_t local_port, const t_ip_address* local_address) {
  const SOCKET fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw_errno_failed("socket", errno);
  sockaddr_storage address;
  const socklen_t length = prepare_bind(fd, family, local_port, local_address, address);
  if (length == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = length == 0 ? EAFNOSUPPORT : errno;
    ::close(fd);
    WSASetLastError(esl_wsa_error_from_errno(error));
    throw Socket_Error("TCP, bind failed");
  }
  {
    std::lock_guard<std::mutex> guard(m_fd_lock);
    m_socket = fd;
    m_users = 0;
    m_close_pending = false;
  }
  m_family = family;
  m_local = local_endpoint_of(fd);
}

SOCKET ESL_TCP_Socket::begin_use() {
  std::lock_guard<std::mutex> guard(m_fd_lock);
  if (m_socket == INVALID_SOCKET || m_close_pending) return INVALID_SOCKET;
  ++m_users;
  return m_socket;
}

void ESL_TCP_Socket::end_use() {
  std::lock_guard<std::mutex> guard(m_fd_lock);
  if (--m_users == 0 && m_close_pending) {
    ::close(m_socket);
    m_socket = INVALID_SOCKET;
    m_close_pending = false;
  }
}

void ESL_TCP_Socket::close() {
  std::lock_guard<std::mutex> guard(m_fd_lock);
  if (m_socket == INVALID_SOCKET || m_close_pending) return;
  if (m_users > 0) {
    m_close_pending = true;
    ::shutdown(m_socket, SHUT_RDWR);  // wakes the calls that wait on it
  } else {
    ::close(m_socket);
    m_socket = INVALID_SOCKET;
  }
}

SOCKET ESL_TCP_Socket::socket() const {
  std::lock_guard<std::mutex> guard(m_fd_lock);
  return m_close_pending ? INVALID_SOCKET : m_socket;
}

void ESL_TCP_Socket::connect(std::uint32_t ipv4_address, std::uint16_t port, int timeout, ESL_Event* cancel) {
  t_ip_endpoint peer{};
  peer.address.family = 4;
  peer.address.address.ipv4 = ipv4_address;
  peer.port = port;
  connect(peer, timeout, cancel);
}

void ESL_TCP_Socket::connect(const t_ip_endpoint& peer, int timeout, ESL_Event* cancel) {
  std::lock_guard<std::recursive_mutex> read_guard(m_read_lock);
  std::lock_guard<std::recursive_mutex> write_guard(m_write_lock);
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(peer, address);
  if (length == 0 || peer.address.family == 0) throw_failed(k_connect.name, WSAEAFNOSUPPORT);

  // A socket that the caller did not bind follows the peer's address family.
  const int family = address.ss_family;
  if (family != m_family && !m_bound_by_caller && socket() != INVALID_SOCKET) {
    close();
    open(family, 0, nullptr);
  }

  Use use(*this);
  if (use.fd() == INVALID_SOCKET) throw_failed(k_connect.name, WSAENOTSOCK);
  if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    // A refusal that loopback reports before connect returns is the attempt's own outcome.
    if (error == ECONNREFUSED || error == ECONNRESET || error == ETIMEDOUT)
      throw Socket_Error(esl_wsa_error_from_errno(error), "TCP, open failed");
    if (error != EINPROGRESS && error != EINTR) throw_errno_failed(k_connect.name, error);
    const Deadline deadline(effective_timeout(timeout));
    check_ready(wait_ready(use.fd(), POLLOUT, effective_cancel(cancel), deadline), k_connect, *this);
    int connect_error = 0;
    socklen_t error_length = sizeof connect_error;
    if (::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &connect_error, &error_length) != 0) connect_error = errno;
    if (connect_error != 0) throw Socket_Error(esl_wsa_error_from_errno(connect_error), "TCP, open failed");
  }
  m_local = local_endpoint_of(use.fd());
  m_peer = peer_endpoint_of(use.fd());
}

void ESL_TCP_Socket::listen() {
  std::lock_guard<std::recursive_mutex> read_guard(m_read_lock);
  std::lock_guard<std::recursive_mutex> write_guard(m_write_lock);
  Use use(*this);
  if (use.fd() == INVALID_SOCKET) throw_failed("listen", WSAENOTSOCK);
  if (::listen(use.fd(), 0x7fffffff) != 0) throw_errno_failed("listen", errno);
}

ESL_TCP_Socket* ESL_TCP_Socket::accept(int timeout, void* storage, ESL_Event* cancel) {
  std::lock_guard<std::recursive_mutex> read_guard(m_read_lock);
  std::lock_guard<std::recursive_mutex> write_guard(m_write_lock);
  Use use(*this);
  if (use.fd() == INVALID_SOCKET) throw_failed(k_accept.name, WSAENOTSOCK);
  const Deadline deadline(effective_timeout(timeout));
  cancel = effective_cancel(cancel);

  SOCKET accepted;
  for (;;) {
    accepted = ::accept4(use.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) break;
    const int error = errno;
    if (error == EINTR || accept_error_is_transient(error)) continue;
    Wait_Result waited;
    if (error == EAGAIN || error == EWOULDBLOCK) waited = wait_ready(use.fd(), POLLIN, cancel, deadline);
    else if (accept_error_is_exhaustion(error)) waited = pause(k_accept_exhausted_pause_ms, cancel, deadline);
    else throw_errno_failed(k_accept.name, error);
    check_ready(waited, k_accept, *this);
  }
  try {
    if (storage != nullptr) return new (storage) ESL_TCP_Socket(accepted, Accepted{});
    return new ESL_TCP_Socket(accepted, Accepted{});
  } catch (...) {
    ::close(accepted);
    throw;
  }
}

void ESL_TCP_Socket::send(const void* buffer, std::uint32_t length, int timeout, ESL_Event* cancel) {
  std::lock_guard<std::recursive_mutex> write_guard(m_write_lock);
  Use use(*this);
  if (use.fd() == INVALID_SOCKET) throw_failed(k_send.name, WSAENOTSOCK);
  const Deadline deadline(effective_timeout(timeout));
  cancel = effective_cancel(cancel);

  // A short send would cut a record: loop until every byte is out. MSG_NOSIGNAL keeps a peer
  // that has gone from ending the process with SIGPIPE.
  const auto* bytes = static_cast<const char*>(buffer);
  std::uint32_t sent = 0;
  bool pending = false;
  while (sent < length) {
    const ssize_t count = ::send(use.fd(), bytes + sent, length - sent, MSG_NOSIGNAL);
    if (count >= 0) {
      sent += static_cast<std::uint32_t>(count);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      if (!pending) throw_errno_failed(k_send.name, error);
      // A send that had to wait and then failed (the peer reset, the socket was closed) is
      // reported as its completion failing: the socket is given up, with the time-out code.
      close();
      throw Socket_Error(WSAETIMEDOUT, "TCP, WSAGetOverlappedResult failed");
    }
    pending = true;
    check_ready(wait_ready(use.fd(), POLLOUT, cancel, deadline), k_send, *this);
  }
}

std::uint32_t ESL_TCP_Socket::recv(void* buffer, std::uint32_t length, int timeout, ESL_Event* cancel) {
  std::lock_guard<std::recursive_mutex> read_guard(m_read_lock);
  Use use(*this);
  if (use.fd() == INVALID_SOCKET) throw_failed(k_recv.name, WSAENOTSOCK);
  std::optional<Deadline> deadline;
  for (;;) {
    const ssize_t count = ::recv(use.fd(), buffer, length, 0);
    if (count > 0) return static_cast<std::uint32_t>(count);
    if (count == 0) throw Socket_Error(WSAENOTCONN, "TCP, recv, connection has been closed");
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) throw_errno_failed(k_recv.name, error);
    if (!deadline) deadline.emplace(effective_timeout(timeout));
    const Wait_Result waited = wait_ready(use.fd(), POLLIN, effective_cancel(cancel), *deadline);
    // A wait that fails under a reading call means the connection has gone.
    if (waited == Wait_Result::failed) throw Socket_Error(WSAENOTCONN, "TCP, recv, connection has been closed");
    check_ready(waited, k_recv, *this);
  }
}

void ESL_TCP_Socket::recv_exact(void* buffer, std::uint32_t length, int timeout, ESL_Event* cancel) {
  std::lock_guard<std::recursive_mutex> read_guard(m_read_lock);
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t received = 0;
  while (received < length) received += recv(bytes + received, length - received, timeout, cancel);
}
