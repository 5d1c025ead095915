// The process globals of the test program, in the program's order, after the platform root.
#include "service_globals.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "machine_settings.h"
#include "test_program_root.h"

namespace fs = std::filesystem;

namespace {

// Built before the process globals: the platform root and "LogEnabled".
struct TestProcessSetup {
  testsupport::TestProgramRoot files{"qv-service", "vrel-service"};
  TestProcessSetup() {
    signal(SIGPIPE, SIG_IGN);
    testsupport::WriteMachineDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", 1);
  }
};

TestProcessSetup g_setup;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = Wide(g_setup.files.logName());
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace servicetest {

const std::string& Root() { return g_setup.files.root(); }
std::string LogPath() { return g_setup.files.LogPath(); }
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
