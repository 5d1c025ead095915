// The service database as the daemon keeps it in the registry: one key per service under
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services", its settings as values.
#pragma once

#include <string>
#include <vector>

#include "scm/winsvc.h"

namespace veltraned {

struct ServiceConfig {
  std::u16string name;  // as the key spells it
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::u16string image_path;
  std::u16string group;
  std::vector<std::u16string> dependencies;
  std::u16string account;  // "LocalSystem" or a local account
  std::u16string display_name;
  bool has_description = false;
  std::u16string description;
  DWORD reset_period = INFINITE;  // seconds
  bool has_reboot_msg = false, has_command = false;
  std::u16string reboot_msg, command;
  std::vector<SC_ACTION> actions;
  bool marked_for_delete = false;
};

// Reads a service; false when there is none of that name (names compare without regard to case).
bool ReadService(const std::u16string& name, ServiceConfig* out);
// Writes every setting of the service, creating its key when needed; a Win32 error or 0.
DWORD WriteService(const ServiceConfig& config);
DWORD RemoveService(const std::u16string& name);
// The names of every service, in the registry's order (case ignored).
std::vector<std::u16string> ServiceNames();

}  // namespace veltraned
