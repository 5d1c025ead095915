// The process globals of the test program, built after the platform root points at a
// temporary one with a product key that names an administrator account no test greets with.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "kxlink/greeting_check.h"
#include "registry/registry.h"
#include "win32/root.h"

namespace fs = std::filesystem;

namespace {

struct TestProcessSetup {
  std::string root;
  std::string logName;
  TestProcessSetup() {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = "/tmp/qv-kxcom-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(tmpl.data())) root = tmpl;
    chmod(root.c_str(), 0755);
    setenv("VELTRANE_ROOT", root.c_str(), 1);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    win32::ResetPlatformRootForTests();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      const std::u16string account = u"CORP\\qvkxcomadmin";
      RegSetValueExW(key, u"AdminAccount", 0, REG_SZ, reinterpret_cast<const BYTE*>(account.c_str()),
                     static_cast<DWORD>((account.size() + 1) * sizeof(char16_t)));
      RegCloseKey(key);
    }
    logName = "vrel-kxcom-" + std::to_string(getpid()) + ".log";
  }
  ~TestProcessSetup() {
    std::error_code ec;
    fs::remove(fs::read_symlink("/proc/self/exe", ec).parent_path() / logName, ec);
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
