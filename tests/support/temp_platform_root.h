// A temporary platform root for a test: a fresh directory that VELTRANE_ROOT points at, removed
// with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "win32/root.h"

namespace testsupport {

// Makes /tmp/PREFIX-XXXXXX, readable by other accounts (0755) as the platform root is, and points
// the platform root at it, for this process and the programs it starts. Empty (and the root left
// as it was) when no directory could be made.
inline std::string EnterTempPlatformRoot(const std::string& prefix) {
  std::string dir = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(dir.data())) return std::string();
  chmod(dir.c_str(), 0755);
  setenv("VELTRANE_ROOT", dir.c_str(), 1);
  win32::ResetPlatformRootForTests();
  return dir;
}

// Removes the directory with everything in it and unsets the platform root.
inline void LeaveTempPlatformRoot(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  unsetenv("VELTRANE_ROOT");
  win32::ResetPlatformRootForTests();
}

}  // namespace testsupport
