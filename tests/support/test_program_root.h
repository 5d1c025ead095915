// The platform root and the trace log of a unit test program of the service, set up before the
// program's globals (its trace log among them) are built: a temporary platform root for this
// process and the programs it starts, and a trace log named by this process that goes beside the
// test program. Both are removed at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "win32/root.h"

namespace testsupport {

// The folder of the running program.
inline std::string ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

class TestProgramRoot {
 public:
  // The root is /tmp/PREFIX-<pid>-XXXXXX, readable by other accounts (0755) as the platform root
  // is; the trace log is LOGPREFIX-<pid>.log.
  TestProgramRoot(const std::string& prefix, const std::string& logPrefix) {
    const std::string pid = std::to_string(getpid());
    std::string tmpl = "/tmp/" + prefix + "-" + pid + "-XXXXXX";
    if (mkdtemp(tmpl.data())) m_root = tmpl;
    chmod(m_root.c_str(), 0755);
    setenv("VELTRANE_ROOT", m_root.c_str(), 1);
    win32::ResetPlatformRootForTests();
    m_logName = logPrefix + "-" + pid + ".log";
  }
  ~TestProgramRoot() {
    std::error_code ec;
    std::filesystem::remove(LogPath(), ec);
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }
  TestProgramRoot(const TestProgramRoot&) = delete;
  TestProgramRoot& operator=(const TestProgramRoot&) = delete;

  const std::string& root() const { return m_root; }
  const std::string& logName() const { return m_logName; }
  std::string LogPath() const { return ProgramDir() + "/" + m_logName; }

 private:
  std::string m_root;
  std::string m_logName;
};

}  // namespace testsupport
