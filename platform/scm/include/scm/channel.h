// Where the service control manager attaches to a service process: the channel over which it
// passes the start arguments, delivers controls and receives status reports. The manager's
// own process installs it before the service's code calls the dispatcher; none is installed
// in a process that the manager did not start.
#pragma once

#include <string>
#include <vector>

#include "scm/winsvc.h"

namespace scm {

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // The arguments for the service's main function; the first is the service name.
  virtual std::vector<std::u16string> StartArguments() = 0;
  // Waits at most dwMilliseconds for the next control; false when none came.
  virtual bool NextControl(DWORD* pdwControl, DWORD dwMilliseconds) = 0;
  virtual void ReportStatus(const SERVICE_STATUS& status) = 0;
};

// Installs (or, with null, removes) the channel of this process. Not while a dispatcher runs.
void SetControlChannel(ControlChannel* pChannel);

}  // namespace scm
