// The process globals of the benchmark, on a temporary platform root whose "LogEnabled" is the
// value the parent run asked for (QV_QUEUE_BENCH_LOG); the log file is removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace fs = std::filesystem;

namespace {

// Constructing g_setup creates the temporary root, writes LogEnabled into its registry and derives
// a log name from the process id, so processes running at once don't share a log. The order of
// definitions matters: g_setup comes before g_LogFileName and g_TraceLog, which depend on it.
// Destruction runs in reverse, so the log file beside the executable and the root are deleted only
// after g_TraceLog is gone. If mkdtemp fails, root stays empty and no directory is removed.
struct BenchProcessSetup {
  std::string root;
  std::string logPath;
  std::u16string logName;
  BenchProcessSetup() {
    std::string tmpl = "/tmp/qv-queue-bench-XXXXXX";
    if (mkdtemp(tmpl.data())) root = tmpl;
    setenv("VELTRANE_ROOT", root.c_str(), 1);
    win32::ResetPlatformRootForTests();
    const char* want = getenv("QV_QUEUE_BENCH_LOG");
    DWORD value = want && want[0] == '1' ? 1 : 0;
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &hKey, nullptr) == ERROR_SUCCESS) {
      RegSetValueExW(hKey, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
      RegCloseKey(hKey);
    }
    std::string name = "vrel-bench-" + std::to_string(getpid()) + ".log";
    std::error_code ec;
    logPath = fs::read_symlink("/proc/self/exe", ec).parent_path().string() + "/" + name;
    logName = win32::FromUtf8(name);
  }
  ~BenchProcessSetup() {
    std::error_code ec;
    fs::remove(logPath, ec);
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

BenchProcessSetup g_setup;

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = g_setup.logName;
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;
