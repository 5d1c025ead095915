// The control channel that a service process inherits from the manager daemon.
#pragma once

#include "scm/channel.h"

namespace scm::detail {

// The environment variable that carries the channel's descriptor number into a service process.
constexpr const char* kChannelVariable = "VELTRANE_SCM_CHANNEL";
// The inherited channel, or null in a process that the manager did not start.
ControlChannel* InheritedControlChannel();

}  // namespace scm::detail
