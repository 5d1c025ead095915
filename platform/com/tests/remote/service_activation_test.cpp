// Activation of a class whose server is a service that is not running: the platform
// daemon's broker starts the service named by the class's AppID "LocalService", with
// its "ServiceParameters" as the service arguments, and answers once it registers.
#include "com/proxystub.h"
#include "com/remote.h"
#include "registry/registry.h"
#include "rt_objects.h"
#include "scm/winsvc.h"
#include "win32/root.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string GuidText(const GUID& g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

void SetValue(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

bool Connects(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return up;
}

class ServiceActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon and the registry need root";
    char tmpl[] = "/tmp/qv-svcact-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    chmod(m_root.c_str(), 0755);
    setenv("VELTRANE_ROOT", m_root.c_str(), 1);
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    win32::ResetPlatformRootForTests();
    m_daemon = fork();
    if (m_daemon == 0) {
      execl(VELTRANED_PROGRAM, VELTRANED_PROGRAM, "--stop-timeout-ms", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up once both the manager and the broker answer.
    for (int i = 0; i < 1000 && !(Connects(m_root + "/scm.sock") && Connects(m_root + "/com/activation.sock")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Connects(m_root + "/com/activation.sock"));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  }
  void TearDown() override {
    if (m_daemon > 0) {
      kill(m_daemon, SIGTERM);
      waitpid(m_daemon, nullptr, 0);
    }
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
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
  std::u16string path = Wide(std::string("\"") + RTPEER_PATH + "\" service ") + GuidText(clsid) + Wide(" " + log);
  SC_HANDLE svc = CreateServiceW(scm, u"RtEchoService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  std::u16string clsidKey = u"CLSID\\" + GuidText(clsid);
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
  std::ifstream in(log);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-Service two words");

  SERVICE_STATUS st{};
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

}  // namespace
