// quvira from another process through COM: its KX connector class object, announced
// to the activation broker by a debug run, is created here; this process advises the
// connector's events, greets through the connector with an account the service
// refuses, and receives the refusal as an event called back across the processes.
#include "com/broker.h"
#include "com/com.h"
#include "com/object.h"
#include "com/remote.h"
#include "quvira.h"
#include "registry/registry.h"
#include "win32/root.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_port.h"

extern char** environ;

namespace {

std::u16string GuidText(const GUID& g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

void SetValue(const std::u16string& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), cb), ERROR_SUCCESS);
  RegCloseKey(k);
}

class CSink final : public com::Object<CSink, com::DispatchSink<_IqKxConnectorEvents>> {
 public:
  static constexpr bool kNoModuleLock = true;
  HRESULT OnGreeting(tagVL_VL_GREETING_RESPONSE nResponse) override {
    std::lock_guard<std::mutex> l(lock);
    greetings.push_back(nResponse);
    cv.notify_all();
    return S_OK;
  }
  HRESULT OnUserAvailable(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT OnUserUnavailable(BSTR, tagUSER_UNAVAILABLE_REASON) override { return S_OK; }
  HRESULT OnVoiceMailInfo(BSTR, LONG, LONG, tagVM_STATE, BSTR) override { return S_OK; }
  HRESULT OnProvideVoiceData(BSTR, LONG) override { return S_OK; }
  HRESULT OnSendLogMessage(LONG, BSTR) override { return S_OK; }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<LONG> greetings;
};

class QuviraCom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "registering the proxy/stub library needs the registry's owner";
    char tmpl[] = "/tmp/qv-qcom-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);
    setenv("VELTRANE_ROOT", (m_dir + "/root").c_str(), 1);
    win32::ResetPlatformRootForTests();
    // The proxy/stub library keeps the root it first sees: this one.
    void* qvps = dlopen(QVPS_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(qvps, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(qvps, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    ASSERT_TRUE(m_broker.Start());
    m_program = m_dir + "/quvira";
    std::filesystem::copy_file(QUVIRA_PROGRAM, m_program);
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_broker.Stop();
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  std::string m_dir, m_program;
  com::ActivationBroker m_broker;
  pid_t m_pid = -1;
};

TEST_F(QuviraCom, AClientAdvisesTheConnectorsEventsAndReceivesThem) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID kxClass;
  CoCreateGuid(&kxClass);
  const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\com";
  DWORD port = testsupport::FreePort();
  SetValue(key, u"Port", REG_DWORD, &port, 4);
  std::u16string text = GuidText(kxClass);
  SetValue(key, u"KxClass", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  std::u16string admin = u"CORP\\nobody";
  SetValue(u"Software\\TARVIX\\Veltrane", u"AdminAccount", REG_SZ, admin.c_str(),
           static_cast<DWORD>((admin.size() + 1) * 2));

  char* argv[] = {m_program.data(), const_cast<char*>("-Debug"), const_cast<char*>("com"), nullptr};
  ASSERT_EQ(posix_spawn(&m_pid, m_program.c_str(), nullptr, nullptr, argv, environ), 0);

  // The class is known once the service has announced it.
  IqKxConnector* kx = nullptr;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  for (int i = 0; i < 3000 && hr == REGDB_E_CLASSNOTREG; ++i) {
    hr = CoCreateInstance(kxClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IqKxConnector, reinterpret_cast<void**>(&kx));
    if (hr == REGDB_E_CLASSNOTREG) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(com::IsProxy(kx));

  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(kx->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IqKxConnectorEvents, &point), S_OK);
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(iid == DIID__IqKxConnectorEvents);
  CSink* sink = nullptr;
  CSink::CreateObject(&sink);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);

  BSTR unit = SysAllocString(u"KX7");
  BSTR domain = SysAllocString(u"CORP");
  BSTR login = SysAllocString(u"somebody");
  BSTR password = SysAllocString(u"secret");
  EXPECT_EQ(kx->Greeting(unit, domain, login, password), S_OK);
  {
    std::unique_lock<std::mutex> l(sink->lock);
    sink->cv.wait_for(l, std::chrono::seconds(60), [&] { return !sink->greetings.empty(); });
    ASSERT_EQ(sink->greetings.size(), 1u);
    EXPECT_NE(sink->greetings[0], VL_GRT_OK);
  }
  SysFreeString(unit);
  SysFreeString(domain);
  SysFreeString(login);
  SysFreeString(password);

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point->Release();
  container->Release();
  kx->Release();
  sink->Release();

  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
