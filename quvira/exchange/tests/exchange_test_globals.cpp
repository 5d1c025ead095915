// The process globals of a connector test program (lock, user directory, trace log, module), built after the platform root has been
// pointed at a temporary directory; the trace log goes beside the test program.
#include "exchange_test_globals.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace fs = std::filesystem;

namespace {

std::string ProgramDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

struct TestProcessSetup {
  std::string root;
  std::string logName;
  TestProcessSetup() {
    std::string pid = std::to_string(getpid());
    std::string tmpl = (fs::temp_directory_path() / ("qv-exchange-" + pid + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data())) root = tmpl;
    setenv("VELTRANE_ROOT", root.c_str(), 1);
    win32::ResetPlatformRootForTests();
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &hKey, nullptr) == ERROR_SUCCESS) {
      DWORD one = 1;
      RegSetValueExW(hKey, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
      RegCloseKey(hKey);
    }
    logName = "vrel-exchange-test-" + pid + ".log";
  }
  ~TestProcessSetup() {
    std::error_code ec;
    fs::remove(ProgramDir() + "/" + logName, ec);
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string LogPath() const { return ProgramDir() + "/" + logName; }
};

TestProcessSetup g_setup;

std::string ReadLog() {
  std::ifstream in(g_setup.LogPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = win32::FromUtf8(g_setup.logName);
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace extest {

const std::string& Root() { return g_setup.root; }

std::string MakeTempDir(const std::string& name) {
  std::string tmpl = g_setup.root + "/" + name + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

size_t TraceMark() { return ReadLog().size(); }

// A line is "<stamp> [<thread id>]  <text>\r\n"; a text's own line feed is a CR LF, so a text
// that ends in one leaves an empty line behind it, which is dropped here.
std::vector<std::string> TraceSince(size_t mark) {
  std::string log = ReadLog();
  std::vector<std::string> out;
  if (mark > log.size()) return out;
  std::istringstream in(log.substr(mark));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string::size_type cut = line.find("]  ");
    if (cut == std::string::npos) continue;
    out.push_back(line.substr(cut + 3));
  }
  return out;
}

}  // namespace extest
