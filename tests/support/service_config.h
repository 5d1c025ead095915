// The configuration of a service as the service control manager gives it, for tests that check
// what a program installed.
#pragma once

#include <vector>

#include "scm/winsvc.h"

namespace testsupport {

// The configuration of an open service (QUERY_SERVICE_CONFIGW at the front of a buffer of its
// own); empty when it cannot be read.
inline std::vector<BYTE> ServiceConfigOf(SC_HANDLE svc) {
  DWORD needed = 0;
  QueryServiceConfigW(svc, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  if (buf.empty() || !QueryServiceConfigW(svc, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), needed, &needed))
    buf.clear();
  return buf;
}

}  // namespace testsupport
