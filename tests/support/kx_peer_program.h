// The KX test peer program (tests/kxpeer) as a test drives it: commands on its standard input,
// answers on its standard output; killed at the end unless it was waited for.
#pragma once

#include <string>
#include <vector>

#include "piped_program.h"

namespace testsupport {

class KxPeerProgram : public ChildProgram {
 public:
  explicit KxPeerProgram(const char* program) : ChildProgram(program, {}, true) {}

  // "calls": the calls received since the last listing, one line each, up to the answer "ok".
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    for (std::string l = Command("calls"); !l.empty() && l != "ok"; l = Line()) lines.push_back(l);
    return lines;
  }
};

}  // namespace testsupport
