// Work done when the last MAPIUninitialize ends the subsystem (providers close their stores).
#pragma once

#include <functional>

namespace mapi::detail {
void AddShutdownHook(std::function<void()> hook);
void RunShutdownHooks();
}  // namespace mapi::detail
