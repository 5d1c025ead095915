// The one directory under which platform state lives (registry database, sockets, service logs,
// stores): VELTRANE_ROOT when set, else /var/lib/veltrane. Tests set their own temporary root.
#pragma once

#include <string>

namespace win32 {
// The root directory, created on first use (mode 0755).
const std::string& PlatformRoot();
// A path under the root: PlatformPath("registry.db").
std::string PlatformPath(const std::string& relative);
// Drops the cached root so the next call reads VELTRANE_ROOT again (tests only).
void ResetPlatformRootForTests();
}  // namespace win32
