// Helpers shared by the TCP and UDP sockets: socket addresses, deadlines and the readiness wait.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "esl/esl_socket.h"

namespace esl_socket_detail {

// The BSD address family of an address of the protocol family (AF_INET for family 0 and 4).
int family_of(const t_ip_address* address);
// The socket address of an endpoint; the length, 0 when its family is neither 0, 4 nor 6.
socklen_t to_sockaddr(const t_ip_endpoint& endpoint, sockaddr_storage& out);
// The endpoint of a socket address (family 0 when it is neither IPv4 nor IPv6).
t_ip_endpoint from_sockaddr(const sockaddr_storage& address);
// Readies a new socket of the BSD family for bind: an IPv6 socket takes IPv6 only, a socket bound to
// a given port or address may reuse it. Returns the local address to bind to as to_sockaddr does.
socklen_t prepare_bind(SOCKET fd, int family, std::uint16_t local_port, const t_ip_address* local_address,
                       sockaddr_storage& out);

// A point in time on the tick count (which follows the test clock in tests).
class Deadline {
 public:
  // A negative time-out means no deadline.
  explicit Deadline(int timeout_ms);
  // Milliseconds left, INFINITE without a deadline.
  DWORD remaining() const;
  bool passed() const { return remaining() == 0; }

 private:
  bool m_limited;
  ULONGLONG m_end;
};

enum class Wait_Result { ready, cancelled, timed_out, failed };
// Waits until the descriptor is ready for events, the cancel event (may be NULL) is signalled or
// the deadline passes; the cancel event is checked first.
Wait_Result wait_ready(SOCKET fd, short events, ESL_Event* cancel, const Deadline& deadline);
// A short pause before retrying, broken by the cancel event or the deadline.
Wait_Result pause(DWORD ms, ESL_Event* cancel, const Deadline& deadline);

}  // namespace esl_socket_detail
