// qvsc: the operator's tool for the service control manager, in the manner of sc.exe: list,
// query, start, stop, show the configuration, delete; and show the events of an event log. "qvsc \\SERVER COMMAND ..." asks the
// manager of another machine (a mail server of the mail-store provider answers for itself).
#pragma once

#include <string>
#include <vector>

namespace qvsc {

// The command line without the program name. Returns the exit code: 0 done, 1 the manager
// refused (the Win32 error is told), 2 a usage error.
int RunCommand(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace qvsc
