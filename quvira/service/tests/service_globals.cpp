// The process globals of the test program, in the program's order, after the platform root.
#include "service_globals.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "registry/registry.h"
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
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = "/tmp/qv-service-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(tmpl.data())) root = tmpl;
    chmod(root.c_str(), 0755);
    setenv("VELTRANE_ROOT", root.c_str(), 1);
    win32::ResetPlatformRootForTests();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
      DWORD one = 1;
      RegSetValueExW(key, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
      RegCloseKey(key);
    }
    logName = "vrel-service-" + std::to_string(getpid()) + ".log";
  }
  ~TestProcessSetup() {
    std::error_code ec;
    fs::remove(ProgramDir() + "/" + logName, ec);
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

TestProcessSetup g_setup;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = Wide(g_setup.logName);
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace servicetest {

const std::string& Root() { return g_setup.root; }
std::string LogPath() { return ProgramDir() + "/" + g_setup.logName; }
std::string ReadLog(size_t offset) {
  std::ifstream in(LogPath(), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return offset < s.size() ? s.substr(offset) : std::string();
}
size_t LogSize() {
  std::error_code ec;
  auto n = fs::file_size(LogPath(), ec);
  return ec ? 0 : static_cast<size_t>(n);
}

}  // namespace servicetest
