// The support library's sockets. ESL_TCP_Socket blocks its caller in connect, accept, send and
// receive, but each call ends after its time-out or when a cancel event is signalled; by default
// the cancel event is the stop event of the calling ESL_Thread, so stopping a thread breaks it out
// of the call it is blocked in. A cancel or a time-out closes the socket. Every failure throws
// Socket_Error. ESL_UDP_Socket is a small datagram socket.
#pragma once

#include <cstdint>
#include <mutex>

#include "esl/esl_exception.h"
#include "esl/esl_socket_address.h"
#include "esl/esl_thread.h"
#include "esl/esl_winsock.h"

// The calling thread's socket defaults.
struct __tcp_socket_tss_data {
  int timeout = -1;  // milliseconds; -1 waits without limit
};

// Time-outs are in milliseconds, -1 for the calling thread's default; a NULL cancel event means
// the calling ESL_Thread's stop event (none on other threads).
class ESL_TCP_Socket {
 public:
  // A TCP socket bound to the address (any address when NULL) and port (0: any port). With a port
  // or an address, SO_REUSEADDR is set. An IPv6 address makes an IPv6 socket.
  explicit ESL_TCP_Socket(std::uint16_t local_port = 0, const t_ip_address* local_address = nullptr);
  ~ESL_TCP_Socket();
  ESL_TCP_Socket(const ESL_TCP_Socket&) = delete;
  ESL_TCP_Socket& operator=(const ESL_TCP_Socket&) = delete;

  void connect(const t_ip_endpoint& peer, int timeout = -1, ESL_Event* cancel = nullptr);
  void connect(std::uint32_t ipv4_address, std::uint16_t port, int timeout = -1, ESL_Event* cancel = nullptr);
  void listen();
  // The accepted socket, made in storage (at least sizeof(ESL_TCP_Socket) bytes, suitably aligned)
  // or allocated when storage is NULL; the caller owns it.
  ESL_TCP_Socket* accept(int timeout = -1, void* storage = nullptr, ESL_Event* cancel = nullptr);
  // Sends every byte of the buffer within the time-out. A failure after the send had to wait for
  // room closes the socket ("TCP, WSAGetOverlappedResult failed", code 10060).
  void send(const void* buffer, std::uint32_t length, int timeout = -1, ESL_Event* cancel = nullptr);
  // Receives at most length bytes; returns the count, at least 1.
  std::uint32_t recv(void* buffer, std::uint32_t length, int timeout = -1, ESL_Event* cancel = nullptr);
  // Receives exactly length bytes (each receive has the time-out).
  void recv_exact(void* buffer, std::uint32_t length, int timeout = -1, ESL_Event* cancel = nullptr);
  // Closes the socket; a call blocked on it in another thread is woken and fails, and the
  // descriptor is released when that call has left it.
  void close();

  SOCKET socket() const;
  const t_ip_endpoint& local_endpoint() const { return m_local; }
  const t_ip_endpoint& peer_endpoint() const { return m_peer; }

 private:
  class Use;
  struct Accepted {};
  ESL_TCP_Socket(SOCKET accepted, Accepted);

  void open(int family, std::uint16_t local_port, const t_ip_address* local_address);
  SOCKET begin_use();
  void end_use();

  mutable std::mutex m_fd_lock;  // guards the descriptor, its users and a pending close
  SOCKET m_socket = INVALID_SOCKET;
  int m_users = 0;
  bool m_close_pending = false;
  int m_family = 0;
  bool m_bound_by_caller = false;
  std::recursive_mutex m_read_lock;
  std::recursive_mutex m_write_lock;
  t_ip_endpoint m_local{};
  t_ip_endpoint m_peer{};
};

class ESL_UDP_Socket {
 public:
  // Failures are not reported: the socket may be left invalid or unbound.
  ESL_UDP_Socket(bool broadcast, std::uint16_t local_port = 0, const t_ip_address* local_address = nullptr);
  ~ESL_UDP_Socket();
  ESL_UDP_Socket(const ESL_UDP_Socket&) = delete;
  ESL_UDP_Socket& operator=(const ESL_UDP_Socket&) = delete;

  // The length when every byte went, else the socket error.
  int send_to(const t_ip_endpoint& peer, const void* data, std::uint32_t length);
  int broadcast(std::uint16_t port, const void* data, std::uint32_t length);
  // True when a datagram can be read within the time-out (-1 waits without limit).
  bool wait_readable(int timeout);
  // The count received (a datagram longer than the buffer fills it), 0 on an error.
  std::uint32_t receive_from(t_ip_endpoint* sender, void* buffer, std::uint32_t length);

  SOCKET socket() const { return m_socket; }
  bool broadcast_enabled() const { return m_broadcast; }
  const t_ip_endpoint& local_endpoint() const { return m_local; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  bool m_broadcast;
  t_ip_endpoint m_local{};
};

// The symbolic name of a Winsock code ("WSAETIMEDOUT"), "UNKNOWN" for codes without one.
const char* esl_wsa_error_name(DWORD code);
// Starts the socket layer at version 2.0; false when it cannot be had.
bool esl_wsa_startup();
// Stops it; 0, or the socket error of the failed stop.
DWORD esl_wsa_cleanup();
