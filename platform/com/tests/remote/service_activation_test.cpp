// Activation of a class whose server is a service that is not running: the platform
// daemon's broker starts the service named by the class's AppID "LocalService", with
// its "ServiceParameters" as the service arguments, and answers once it registers.
#include "com/proxystub.h"
#include "com/remote.h"
#include "registry/registry.h"
#include "rt_objects.h"
#include "scm/winsvc.h"
#include "manager_daemon.h"
#include "temp_platform_root.h"
#include "win32/root.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Widens byte by byte, so it suits ASCII text only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string GuidText(const GUID& g) {
  // The braced text form takes 38 characters plus the terminator, so 40 is enough.
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

// A failed ASSERT leaves only this helper; the calling test carries on with the failure recorded.
void SetValue(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: "RtEchoService" has 13 characters and is
  // stored as 28 bytes.
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

class ServiceActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip, which is why it checks m_root and m_daemon starts at -1.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon and the registry need root";
    m_root = testsupport::EnterTempPlatformRoot("qv-svcact");
    ASSERT_FALSE(m_root.empty());
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    // Up once both the manager and the broker answer.
    ASSERT_TRUE(testsupport::StartManagerDaemon(VELTRANED_PROGRAM, m_root, "3000", &m_daemon, true));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  }
  void TearDown() override {
    // The daemon is stopped before the root it was started on is left.
    testsupport::StopManagerDaemon(&m_daemon);
    if (!m_root.empty()) testsupport::LeaveTempPlatformRoot(m_root);
  }

  std::string m_root;
  pid_t m_daemon = -1;
};

TEST_F(ServiceActivation, TheServiceOfTheClassIsStartedWithItsParameters) {
  CLSID clsid, appid;
  CoCreateGuid(&clsid);
  CoCreateGuid(&appid);
  std::string log = m_root + "/service.log";
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  // The quotes keep a program path with spaces in one piece. The log path has no quotes, so the
  // root must not contain a space.
  std::u16string path = Wide(std::string("\"") + RTPEER_PATH + "\" service ") + GuidText(clsid) + Wide(" " + log);
  SC_HANDLE svc = CreateServiceW(scm, u"RtEchoService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  std::u16string clsidKey = u"CLSID\\" + GuidText(clsid);
  // These values form the chain from class to service: the CLSID key names the AppID, whose key
  // names the service and its arguments.
  SetValue(clsidKey, u"AppID", GuidText(appid));
  SetValue(u"AppID\\" + GuidText(appid), u"LocalService", u"RtEchoService");
  SetValue(u"AppID\\" + GuidText(appid), u"ServiceParameters", u"-Service \"two words\"");

  IRtEcho* echo = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtEcho, reinterpret_cast<void**>(&echo)), S_OK);
  BSTR a = SysAllocString(u"s");
  BSTR joined = nullptr;
  EXPECT_EQ(echo->Join(a, a, &joined), S_OK);
  EXPECT_EQ(std::u16string(joined), u"ss");
  SysFreeString(a);
  SysFreeString(joined);
  echo->Release();
  // The service closes its log before it registers the class object, so after a successful
  // activation the line is complete.
  std::ifstream in(log);
  std::string args;
  std::getline(in, args);
  // The quotes made "two words" a single argument. The server joins its arguments with spaces,
  // leaving out the first, so the quotes are gone here.
  EXPECT_EQ(args, "-Service two words");

  // Stopping sets a flag that the service polls every 10 ms before revoking its class object; the
  // test does not wait for that.
  SERVICE_STATUS st{};
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

}  // namespace
