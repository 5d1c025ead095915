// The qvreg commands, in the manner of reg.exe:
//   qvreg query  <key> [/v <name> | /ve] [/s]
//   qvreg add    <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]
//   qvreg delete <key> [/v <name> | /ve | /va] /f
//   qvreg export <key> [<file>] [/y]
// Keys are written "HKLM\Software\TARVIX\Veltrane" (HKLM, HKEY_LOCAL_MACHINE, HKCR,
// HKEY_CLASSES_ROOT). Changing or deleting needs /f, since the tool never asks; bad input changes
// nothing and ends with a message and exit code 1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace regtool {

// Runs one command line (without the program name); returns the exit code.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace regtool
