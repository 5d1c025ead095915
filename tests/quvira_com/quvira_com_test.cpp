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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_stream.h"
#include "loopback_port.h"
#include "quvira_program.h"

extern char** environ;

namespace {

std::u16string GuidText(const GUID& g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

using testsupport::SetDword;
using testsupport::SetText;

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

  // The greeting responses once one has come (waiting at most 60 s).
  std::vector<LONG> WaitForGreetings() {
    std::unique_lock<std::mutex> l(lock);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return !greetings.empty(); });
    return greetings;
  }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<LONG> greetings;
};

// A client's stream that counts what the service reads of it.
class CCountingStream final : public testsupport::ForwardingStream<CCountingStream> {
 public:
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    ULONG got = 0;
    HRESULT hr = ForwardingStream::Read(pv, cb, &got);
    bytesRead += got;
    if (pcbRead) *pcbRead = got;
    return hr;
  }
  STDMETHODIMP Seek(LARGE_INTEGER d, DWORD o, ULARGE_INTEGER* p) override {
    ++seeks;
    return ForwardingStream::Seek(d, o, p);
  }

  std::atomic<ULONG> bytesRead{0};
  std::atomic<int> seeks{0};
};

bool RunQuiet(const std::string& command) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class QuviraCom : public ::testing::Test {
 protected:
  // One platform root for the process: the proxy/stub library keeps the root it first
  // sees, so it is registered, and the broker started, once.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    static char root[] = "/tmp/qv-qcom-XXXXXX";
    if (!mkdtemp(root)) return;
    chmod(root, 0755);
    s_root = root;
    setenv("VELTRANE_ROOT", (s_root + "/root").c_str(), 1);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    win32::ResetPlatformRootForTests();
    void* qvps = dlopen(QVPS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!qvps) return;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(qvps, "DllRegisterServer"));
    s_ready = reg && reg() == S_OK && Broker().Start();
  }
  static void TearDownTestSuite() {
    if (s_root.empty()) return;
    Broker().Stop();
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
  }
  static com::ActivationBroker& Broker() {
    static com::ActivationBroker* broker = new com::ActivationBroker();
    return *broker;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "registering the proxy/stub library needs the registry's owner";
    ASSERT_TRUE(s_ready);
    // A copy of the program of its own, so that its trace log beside it is this test's.
    m_dir = s_root + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(std::filesystem::create_directory(m_dir));
    m_program = m_dir + "/quvira";
    std::filesystem::copy_file(QUVIRA_PROGRAM, m_program);
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_account.empty()) RunQuiet("userdel -f " + m_account);
  }

  // Configures the instance "com" and starts its debug run; the KX connector class
  // object is then created through the broker.
  IqKxConnector* StartQuvira(const std::u16string& adminAccount) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID kxClass;
    CoCreateGuid(&kxClass);
    const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\com";
    DWORD port = testsupport::FreePort();
    SetDword(key, u"Port", port);
    SetText(key, u"KxClass", GuidText(kxClass));
    SetText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", adminAccount);
    char* argv[] = {m_program.data(), const_cast<char*>("-Debug"), const_cast<char*>("com"), nullptr};
    EXPECT_EQ(posix_spawn(&m_pid, m_program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The class is known once the service has announced it.
    IqKxConnector* kx = nullptr;
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (int i = 0; i < 3000 && hr == REGDB_E_CLASSNOTREG; ++i) {
      hr = CoCreateInstance(kxClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IqKxConnector, reinterpret_cast<void**>(&kx));
      if (hr == REGDB_E_CLASSNOTREG) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(hr, S_OK);
    return kx;
  }
  // A local account for a greeting that passes, when accounts can be made here.
  bool MakeAccount(std::string* pPassword) {
    if (access("/etc/pam.d/veltrane-service", R_OK) != 0) return false;
    std::string login = "qvcom" + std::to_string(getpid());
    if (!RunQuiet("useradd -M -s /usr/sbin/nologin " + login)) return false;
    m_account = login;
    *pPassword = "Qc" + std::to_string(getpid()) + "x7Tw";
    FILE* p = popen("chpasswd", "w");
    if (!p) return false;
    fprintf(p, "%s:%s\n", login.c_str(), pPassword->c_str());
    return pclose(p) == 0;
  }
  void StopQuvira() {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The connector's event connection point, advised with a new sink.
  struct Events {
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    CSink* sink = nullptr;
    DWORD cookie = 0;
  };
  static void Advise(IqKxConnector* kx, Events* e) {
    ASSERT_EQ(kx->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&e->container)), S_OK);
    ASSERT_EQ(e->container->FindConnectionPoint(DIID__IqKxConnectorEvents, &e->point), S_OK);
    CSink::CreateObject(&e->sink);
    ASSERT_EQ(e->point->Advise(e->sink->GetUnknown(), &e->cookie), S_OK);
  }
  static void Unadvise(Events* e) {
    EXPECT_EQ(e->point->Unadvise(e->cookie), S_OK);
    e->point->Release();
    e->container->Release();
  }

  static std::string s_root;
  static bool s_ready;
  std::string m_dir, m_program, m_account;
  pid_t m_pid = -1;
};
std::string QuviraCom::s_root;
bool QuviraCom::s_ready = false;

TEST_F(QuviraCom, AClientAdvisesTheConnectorsEventsAndReceivesThem) {
  IqKxConnector* kx = StartQuvira(u"CORP\\nobody");
  ASSERT_NE(kx, nullptr);
  EXPECT_TRUE(com::IsProxy(kx));

  Events events;
  ASSERT_NO_FATAL_FAILURE(Advise(kx, &events));
  IID iid{};
  ASSERT_EQ(events.point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(iid == DIID__IqKxConnectorEvents);
  EXPECT_NE(events.cookie, 0u);

  BSTR unit = SysAllocString(u"KX7");
  BSTR domain = SysAllocString(u"CORP");
  BSTR login = SysAllocString(u"somebody");
  BSTR password = SysAllocString(u"secret");
  EXPECT_EQ(kx->Greeting(unit, domain, login, password), S_OK);
  std::vector<LONG> greetings = events.sink->WaitForGreetings();
  ASSERT_EQ(greetings.size(), 1u);
  EXPECT_NE(greetings[0], VL_GRT_OK);
  for (BSTR b : {unit, domain, login, password}) SysFreeString(b);

  Unadvise(&events);
  kx->Release();
  events.sink->Release();
  StopQuvira();
}

// VoiceData of a greeted connector reads the voice data from the caller's stream, which
// stays in this process: the service seeks it and reads it whole across the processes.
TEST_F(QuviraCom, VoiceDataReadsTheClientsStream) {
  std::string password;
  if (!MakeAccount(&password)) GTEST_SKIP() << "no local account can be made here for the greeting";
  IqKxConnector* kx = StartQuvira(u"CORP\\" + std::u16string(m_account.begin(), m_account.end()));
  ASSERT_NE(kx, nullptr);
  Events events;
  ASSERT_NO_FATAL_FAILURE(Advise(kx, &events));

  BSTR unit = SysAllocString(u"KX8");
  BSTR domain = SysAllocString(u"CORP");
  std::u16string wideLogin(m_account.begin(), m_account.end()), widePassword(password.begin(), password.end());
  BSTR login = SysAllocString(wideLogin.c_str());
  BSTR secret = SysAllocString(widePassword.c_str());
  EXPECT_EQ(kx->Greeting(unit, domain, login, secret), S_OK);
  std::vector<LONG> greetings = events.sink->WaitForGreetings();
  ASSERT_EQ(greetings.size(), 1u);
  ASSERT_EQ(greetings[0], VL_GRT_OK);

  CCountingStream* stream = nullptr;
  CCountingStream::CreateObject(&stream);
  std::vector<BYTE> voice(200000);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<BYTE>(i * 13);
  ULONG written = 0;
  stream->Write(voice.data(), static_cast<ULONG>(voice.size()), &written);
  stream->bytesRead = 0;
  BSTR user = SysAllocString(u"user1");
  BSTR subject = SysAllocString(u"a voice mail");
  BSTR body = SysAllocString(u"");
  EXPECT_EQ(kx->VoiceData(user, 1, subject, 46000.5, body, static_cast<tagMSG_IMPORTANCE>(0),
                          static_cast<tagMSG_SENSITIVITY>(0), static_cast<tagMSG_TYPE>(0), stream->GetUnknown()),
            S_OK);
  EXPECT_GE(stream->seeks.load(), 2);
  EXPECT_EQ(stream->bytesRead.load(), voice.size());
  for (BSTR b : {unit, domain, login, secret, user, subject, body}) SysFreeString(b);

  Unadvise(&events);
  kx->Release();
  stream->Release();
  events.sink->Release();
  StopQuvira();
}

}  // namespace
