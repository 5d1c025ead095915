// Starting a service's process: the account it runs under and the process itself, with the
// control channel at a fixed descriptor and the program's own arguments from its path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "scm/winsvc.h"

namespace veltraned {

struct Account {
  bool system = true;  // LocalSystem: root
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
  std::vector<gid_t> groups;
};

// True for the names that mean the local system account (none, "LocalSystem", ".\LocalSystem").
bool IsLocalSystem(const std::u16string& account);
// The local account a service's account names: ERROR_SERVICE_LOGON_FAILED when it is missing,
// locked or expired.
DWORD ResolveAccount(const std::u16string& account, Account* out);
// The user and domain for LogonUserW: "DOMAIN\user" split; ".\user" and "user" on the local domain.
void SplitAccount(const std::u16string& account, std::u16string* domain, std::u16string* user);

// The program and its own arguments: a quoted path ("..."), or the text up to the first blank,
// then blank-separated words (a word in double quotes may hold blanks).
std::vector<std::string> SplitCommandLine(const std::u16string& image_path);

struct Launched {
  pid_t pid = -1;
  int channel = -1;  // the daemon's end of the control channel
};

// Starts the program as the account with the channel at descriptor 3. A Win32 error when the
// program cannot run (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_FORMAT), else 0.
DWORD Launch(const std::vector<std::string>& argv, const Account& account, Launched* out);

}  // namespace veltraned
