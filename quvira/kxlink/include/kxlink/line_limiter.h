// Level-0 trace lines that a peer can trigger without having passed a greeting (pings for unknown
// endpoints, ignored requests): at most one a second per connection, so a flood of requests
// cannot fill the trace log. The lines left out are counted; the count is written before the next
// line that goes out, and when the connection ends.
#pragma once

#include <mutex>
#include <string>

#include "esl/esl_socket_address.h"
#include "win32/types.h"

class CLineLimiter {
 public:
  static constexpr DWORD kPeriod = 1000;

  // True when a line may be written now. *pnLeftOut receives the number of lines left out since
  // the last one that was written (write it first when it is not 0).
  bool Allow(DWORD* pnLeftOut);
  // The lines left out since the last one that was written; the count starts again from 0.
  DWORD TakeLeftOut();

 private:
  std::mutex m_lock;
  bool m_bWritten = false;
  DWORD m_dwLast = 0;  // tick of the last line written
  DWORD m_nLeftOut = 0;
};

// The address in text for trace lines: "a.b.c.d" or the hex groups of IPv6; "none" for family 0.
std::string IpAddressText(const t_ip_address& address);
