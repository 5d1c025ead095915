// The process globals of a connector test program (lock, user directory, trace log, module), built after the platform root has been
// pointed at a temporary directory; the trace log goes beside the test program.
#include "exchange_test_globals.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "machine_settings.h"
#include "test_program_root.h"
#include "win32/codepage.h"

namespace {

// Built before the process globals: the platform root and "LogEnabled".
struct TestProcessSetup {
  testsupport::TestProgramRoot files{"qv-exchange", "vrel-exchange-test"};
  TestProcessSetup() { testsupport::WriteMachineDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", 1); }
};

TestProcessSetup g_setup;

std::string ReadLog() {
  std::ifstream in(g_setup.files.LogPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = win32::FromUtf8(g_setup.files.logName());
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace extest {

const std::string& Root() { return g_setup.files.root(); }

std::string MakeTempDir(const std::string& name) {
  std::string tmpl = g_setup.files.root() + "/" + name + "-XXXXXX";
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
