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

  // Waits (up to about a minute) until a call of member whose text holds detail has come since
  // the call the previous wait found. The peer lists each call once, so every call listed is
  // kept: the count waited for is the peer's whole count, even after a round that brought none.
  bool Arrives(const std::string& member, const std::string& detail) {
    for (int round = 0; round <= 60; ++round) {
      for (; m_checked < m_seen.size(); ++m_checked) {
        const std::string& c = m_seen[m_checked];
        if (c.rfind("call " + member, 0) == 0 && c.find(detail) != std::string::npos) {
          ++m_checked;
          return true;
        }
      }
      if (round == 60) break;
      Command("wait " + std::to_string(m_seen.size() + 1) + " 1000");
      for (const std::string& c : Calls()) m_seen.push_back(c);
    }
    return false;
  }
  // Every call listed so far, one a line.
  std::string Seen() const {
    std::string all;
    for (const auto& c : m_seen) all += c + "\n";
    return all;
  }

 private:
  std::vector<std::string> m_seen;  // every call the peer listed, in order
  size_t m_checked = 0;             // calls before this one were looked at by an earlier wait
};

}  // namespace testsupport
