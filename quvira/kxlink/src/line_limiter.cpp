/*
 * Lets one log line through per period and counts those held back, so the next line that passes
 * can say how many were left out. It also renders addresses as text for such lines.
 */
#include "kxlink/line_limiter.h"

#include <cstdio>
#include <string>

#include "esl/esl_socket_address.h"
#include "win32/time.h"

bool CLineLimiter::Allow(DWORD* pnLeftOut) {
  std::lock_guard<std::mutex> hold(m_lock);
  const DWORD dwNow = GetTickCount();
  *pnLeftOut = 0;
  // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter;
  // m_bWritten lets the first line through whatever m_dwLast holds.
  if (m_bWritten && dwNow - m_dwLast < kPeriod) {
    ++m_nLeftOut;
    return false;
  }
  m_bWritten = true;
  m_dwLast = dwNow;
  *pnLeftOut = m_nLeftOut;
  m_nLeftOut = 0;
  return true;
}

DWORD CLineLimiter::TakeLeftOut() {
  std::lock_guard<std::mutex> hold(m_lock);
  const DWORD n = m_nLeftOut;
  m_nLeftOut = 0;
  return n;
}

std::string IpAddressText(const t_ip_address& address) {
  char text[64];
  if (address.family == 4) {
    const uint32_t a = address.address.ipv4;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
  }
  if (address.family == 6) {
    std::string out;
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(text, sizeof text, "%s%x", i ? ":" : "", (address.address.ipv6[i] << 8) | address.address.ipv6[i + 1]);
      out += text;
    }
    return out;
  }
  return "none";
}
