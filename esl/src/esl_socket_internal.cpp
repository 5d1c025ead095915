// Socket addresses, deadlines and the readiness wait on a socket and a cancel event together.
#include "esl_socket_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "win32/sync.h"
#include "win32/time.h"

namespace esl_socket_detail {

// Translates endpoints to and from BSD socket addresses and turns a time-out into bounded waits.
// For a bind, family_of picks the family, prepare_bind sets the options and has to_sockaddr build
// the address; from_sockaddr converts what the kernel reports back. A caller builds one Deadline
// and passes it to every wait_ready or pause of a retry loop, so the retries share a single time
// budget. Problems come back as length 0, family 0 or a Wait_Result.
int family_of(const t_ip_address* address) {
  return address != nullptr && address->family == 6 ? AF_INET6 : AF_INET;
}

socklen_t to_sockaddr(const t_ip_endpoint& endpoint, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (endpoint.address.family == 6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    std::memcpy(&in6->sin6_addr, endpoint.address.address.ipv6, 16);
    return sizeof(sockaddr_in6);
  }
  if (endpoint.address.family == 4 || endpoint.address.family == 0) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(endpoint.port);
    // The ipv4 field is in host order, so 0x7F000001 goes out as 127.0.0.1. Family 0 carries no
    // address and becomes the wildcard.
    in4->sin_addr.s_addr = endpoint.address.family == 4 ? htonl(endpoint.address.address.ipv4) : htonl(INADDR_ANY);
    return sizeof(sockaddr_in);
  }
  return 0;
}

socklen_t prepare_bind(SOCKET fd, int family, std::uint16_t local_port, const t_ip_address* local_address,
                       sockaddr_storage& out) {
  const int one = 1;
  // Must precede bind, because the option cannot be changed on a bound socket.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (local_port != 0 || local_address != nullptr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  t_ip_endpoint local{};
  if (local_address != nullptr) local.address = *local_address;
  // An unsupported family is passed on unchanged, so to_sockaddr returns 0 for it. For IPv6
  // without an address, the zeroed bytes are the wildcard.
  local.address.family = family == AF_INET6 ? 6 : (local_address != nullptr ? local_address->family : 0);
  local.port = local_port;
  return to_sockaddr(local, out);
}

t_ip_endpoint from_sockaddr(const sockaddr_storage& address) {
  t_ip_endpoint endpoint{};
  if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    endpoint.address.family = 4;
    endpoint.address.address.ipv4 = ntohl(in4->sin_addr.s_addr);
    endpoint.port = ntohs(in4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    endpoint.address.family = 6;
    std::memcpy(endpoint.address.address.ipv6, &in6->sin6_addr, 16);
    endpoint.port = ntohs(in6->sin6_port);
  }
  return endpoint;
}

Deadline::Deadline(int timeout_ms)
    : m_limited(timeout_ms >= 0), m_end(m_limited ? GetTickCount64() + static_cast<ULONGLONG>(timeout_ms) : 0) {}

DWORD Deadline::remaining() const {
  if (!m_limited) return INFINITE;
  const ULONGLONG now = GetTickCount64();
  if (now >= m_end) return 0;
  // Capped below INFINITE so that a finite wait is never taken for an endless one.
  return static_cast<DWORD>(std::min<ULONGLONG>(m_end - now, INFINITE - 1));
}

Wait_Result wait_ready(SOCKET fd, short events, ESL_Event* cancel, const Deadline& deadline) {
  HANDLE handles[1];
  DWORD count = 0;
  if (cancel != nullptr) handles[count++] = cancel->handle();
  short revents = 0;
  const DWORD result = WaitForObjectsOrFd(count, handles, fd, events, deadline.remaining(), &revents);
  // The descriptor's index follows the handles: WAIT_OBJECT_0 + 1 with a cancel event,
  // WAIT_OBJECT_0 without one. Hence the count test before reporting a cancel.
  if (result == WAIT_OBJECT_0 + count) return Wait_Result::ready;
  if (count == 1 && result == WAIT_OBJECT_0) return Wait_Result::cancelled;
  if (result == WAIT_TIMEOUT) return Wait_Result::timed_out;
  return Wait_Result::failed;
}

Wait_Result pause(DWORD ms, ESL_Event* cancel, const Deadline& deadline) {
  // With 30 ms left, a 100 ms pause lasts 30 ms and then reports timed_out.
  const DWORD wait = std::min(ms, deadline.remaining());
  if (cancel != nullptr) {
    const DWORD result = WaitForSingleObject(cancel->handle(), wait);
    if (result == WAIT_OBJECT_0) return Wait_Result::cancelled;
    if (result != WAIT_TIMEOUT) return Wait_Result::failed;
  } else {
    Sleep(wait);
  }
  // Here ready means only that the caller may try again.
  return deadline.passed() ? Wait_Result::timed_out : Wait_Result::ready;
}

}  // namespace esl_socket_detail
