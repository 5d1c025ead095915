// ESL_UDP_Socket: a blocking datagram socket with a readiness test.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "esl/esl_socket.h"
#include "esl_socket_internal.h"

using namespace esl_socket_detail;

// Owns one datagram descriptor, opened and bound on construction and closed on destruction. The
// constructor reports a failed socket call through the last error and an invalid descriptor, and
// m_local is filled in only once bind and getsockname have both succeeded. Receiving blocks, so a
// caller that needs a time limit calls wait_readable before receive_from.
ESL_UDP_Socket::ESL_UDP_Socket(bool broadcast, std::uint16_t local_port, const t_ip_address* local_address)
    : m_broadcast(broadcast) {
  const int family = family_of(local_address);
  m_socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m_socket < 0) {
    WSASetLastError(esl_wsa_error_from_errno(errno));
    m_socket = INVALID_SOCKET;
    return;
  }
  const int one = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (broadcast) ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_storage address;
  const socklen_t length = prepare_bind(m_socket, family, local_port, local_address, address);
  if (length == 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) m_local = from_sockaddr(bound);
}

ESL_UDP_Socket::~ESL_UDP_Socket() {
  if (m_socket != INVALID_SOCKET) ::close(m_socket);
}

int ESL_UDP_Socket::send_to(const t_ip_endpoint& peer, const void* data, std::uint32_t length) {
  sockaddr_storage address;
  const socklen_t address_length = to_sockaddr(peer, address);
  if (address_length == 0) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return WSAEAFNOSUPPORT;
  }
  ssize_t sent;
  do {
    // Only an interrupted call is repeated. A datagram goes out whole or not at all, so there is
    // no remainder to send.
    sent = ::sendto(m_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), address_length);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(length)) return static_cast<int>(length);
  if (sent < 0) WSASetLastError(esl_wsa_error_from_errno(errno));
  return WSAGetLastError();
}

int ESL_UDP_Socket::broadcast(std::uint16_t port, const void* data, std::uint32_t length) {
  t_ip_endpoint everyone{};
  everyone.address.family = 4;
  everyone.address.address.ipv4 = 0xFFFFFFFFu;
  everyone.port = port;
  return send_to(everyone, data, length);
}

bool ESL_UDP_Socket::wait_readable(int timeout) {
  // Zero tests once without waiting, and a negative value waits without limit.
  const Deadline deadline(timeout);
  // A time-out and a failed wait both give false.
  return wait_ready(m_socket, POLLIN, nullptr, deadline) == Wait_Result::ready;
}

std::uint32_t ESL_UDP_Socket::receive_from(t_ip_endpoint* sender, void* buffer, std::uint32_t length) {
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  ssize_t count;
  do {
    count = ::recvfrom(m_socket, buffer, length, 0, reinterpret_cast<sockaddr*>(&address), &address_length);
  } while (count < 0 && errno == EINTR);
  // On failure sender stays untouched. An empty datagram also returns 0, but fills in sender.
  if (count < 0) {
    WSASetLastError(esl_wsa_error_from_errno(errno));
    return 0;
  }
  if (sender != nullptr) *sender = from_sockaddr(address);
  return static_cast<std::uint32_t>(count);  // a longer datagram is cut to the buffer
}
