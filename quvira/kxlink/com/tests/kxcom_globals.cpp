// The process globals of the test program, built after the platform root points at a
// temporary one with a product key that names an administrator account no test greets with.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "kxlink/greeting_check.h"
#include "machine_settings.h"
#include "test_program_root.h"

namespace {

// Built before the process globals: the platform root, the local domain and the product key.
struct TestProcessSetup {
  testsupport::TestProgramRoot files{"qv-kxcom", "vrel-kxcom"};
  TestProcessSetup() {
    signal(SIGPIPE, SIG_IGN);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    testsupport::WriteMachineText(KX_PRODUCT_KEY, u"AdminAccount", u"CORP\\qvkxcomadmin");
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
