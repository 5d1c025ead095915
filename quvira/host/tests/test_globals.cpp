// The process globals of a host test program, built after the platform root has been pointed at
// a temporary directory. Files left by earlier test processes that have ended are removed.
#include "test_globals.h"

#include <signal.h>
#include <cerrno>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace fs = std::filesystem;

namespace {

bool ProcessEnded(const std::string& pid) {
  char* end = nullptr;
  long n = strtol(pid.c_str(), &end, 10);
  return n > 0 && end && *end == '\0' && kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH;
}

// "<prefix><pid><suffix>" entries of dir whose process has ended.
void RemoveStale(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    if (rest.size() < suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // The owner's pid leads; anything after it ("-<child pid>", "-own") belongs to that owner.
    std::string::size_type cut = rest.find_first_not_of("0123456789");
    if (cut == std::string::npos) cut = rest.size();
    if (ProcessEnded(rest.substr(0, cut))) fs::remove_all(entry.path(), ec);
  }
}

// A death-test child runs the program afresh; its log is named by the test process that waits
// for it ("vrel-test-<parent>-<child>.log"), so stale removal keeps it while that process lives
// and reads it, even after the child has been reaped.
std::string LogName(const std::string& pid) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (cmdline.find("--gtest_internal_run_death_test") != std::string::npos)
    return "vrel-test-" + std::to_string(getppid()) + "-" + pid + ".log";
  return "vrel-test-" + pid + ".log";
}

struct TestProcessSetup {
  std::string root;
  std::string logName;
  TestProcessSetup() {
    std::string pid = std::to_string(getpid());
    RemoveStale("/tmp", "qv-host-", "");
    RemoveStale(hosttest::ProgramDir(), "vrel-test-", ".log");
    std::string tmpl = "/tmp/qv-host-" + pid + "-XXXXXX";
    if (mkdtemp(tmpl.data())) root = tmpl;
    setenv("VELTRANE_ROOT", root.c_str(), 1);
    win32::ResetPlatformRootForTests();
    DWORD one = 1;
    hosttest::SetLogEnabled(REG_DWORD, &one, sizeof(one));
    logName = LogName(pid);
  }
  ~TestProcessSetup() {
    std::error_code ec;
    fs::remove(hosttest::ProgramDir() + "/" + logName, ec);
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

TestProcessSetup g_setup;

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = win32::FromUtf8(g_setup.logName);
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace hosttest {

const std::string& Root() { return g_setup.root; }

std::string ProgramDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void SetLogEnabled(DWORD dwType, const void* pData, DWORD cbData) {
  HKEY hKey = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                      nullptr) != ERROR_SUCCESS)
    return;
  if (pData)
    RegSetValueExW(hKey, u"LogEnabled", 0, dwType, static_cast<const BYTE*>(pData), cbData);
  else
    RegDeleteValueW(hKey, u"LogEnabled");
  RegCloseKey(hKey);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hosttest
