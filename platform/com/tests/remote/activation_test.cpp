// Activation through the broker, which this test program runs itself: a class
// announced by another process, a class whose server is not running (started from
// its LocalServer32 entry), a server that ends without registering, and a class
// nobody knows.
#include "com/broker.h"
#include "com/proxystub.h"
#include "com/remote.h"
#include "registry/registry.h"
#include "rt_objects.h"
#include "temp_platform_root.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// Widens byte by byte, which is right for ASCII text such as GUIDs and plain paths, but does not
// decode UTF-8.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string GuidText(const GUID& g) {
  // The text takes 38 characters plus a terminator; the copy below stops at 38 to leave the
  // terminator out.
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return std::string(buf, buf + 38);
}

GUID NewGuid() {
  GUID g;
  CoCreateGuid(&g);
  return g;
}

// Writes the command as the default value of the class's LocalServer32 key. A failed ASSERT leaves
// this helper but not the test that called it.
void SetLocalServer(const CLSID& clsid, const std::string& command) {
  std::u16string key = u"CLSID\\" + Wide(GuidText(clsid)) + u"\\LocalServer32";
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  std::u16string value = Wide(command);
  // The size is in bytes and includes the terminator: "/bin/false" has 10 characters, so (10 + 1)
  // * 2 = 22.
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

class Activation : public ::testing::Test {
 protected:
  // One platform root of this process's own, with its own broker socket.
  static void SetUpTestSuite() {
    // Static, so the exit handler can use it without a capture. The handler is registered after
    // the string is built and so runs before it is destroyed.
    static const std::string root = testsupport::EnterTempPlatformRoot("qv-activation");
    ASSERT_FALSE(root.empty());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The interfaces of rtpeer cannot cross between processes until their proxies and stubs are
    // registered here as well.
    com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
    // Started after the temporary root is entered, because the broker's socket belongs to that
    // root.
    s_broker = new com::ActivationBroker();
    ASSERT_TRUE(s_broker->Start());
  }
  static void TearDownTestSuite() {
    s_broker->Stop();
    delete s_broker;
  }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "writing the registry needs its owner";
  }

  // Joins "x" with itself, so a working server answers "xx". The result is copied before its BSTR
  // is freed, and out is left alone if none came back.
  static HRESULT Join(IRtEcho* echo, std::u16string* out) {
    BSTR a = SysAllocString(u"x");
    BSTR joined = nullptr;
    HRESULT hr = echo->Join(a, a, &joined);
    if (joined) *out = joined;
    SysFreeString(a);
    SysFreeString(joined);
    return hr;
  }

  static com::ActivationBroker* s_broker;
};
com::ActivationBroker* Activation::s_broker = nullptr;

TEST_F(Activation, AnUnknownClassIsNotRegistered) {
  IUnknown* p = nullptr;
  EXPECT_EQ(CoCreateInstance(NewGuid(), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

TEST_F(Activation, AClassWhoseServerIsNotRunningIsStarted) {
  CLSID clsid = NewGuid();
  // The path is quoted so that spaces in it do not split the command; the class ID tells rtpeer
  // which class to register.
  SetLocalServer(clsid, std::string("\"") + RTPEER_PATH + "\" class " + GuidText(clsid));
  IRtEcho* echo = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtEcho, reinterpret_cast<void**>(&echo)), S_OK);
  // A proxy shows that the object lives in the started process and not in this one.
  EXPECT_TRUE(com::IsProxy(echo));
  std::u16string joined;
  EXPECT_EQ(Join(echo, &joined), S_OK);
  EXPECT_EQ(joined, u"xx");
  // The running server now answers without another start.
  IRtEcho* second = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtEcho, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_NE(second, echo);
  EXPECT_EQ(Join(second, &joined), S_OK);
  second->Release();
  echo->Release();
}

TEST_F(Activation, AServerThatEndsWithoutRegisteringFailsToStart) {
  struct Case {
    const char* command;
  };
  // The first command runs and exits at once, the second cannot be run at all; the caller sees the
  // same failure for both.
  for (const char* command : {"/bin/false", "/nonexistent/server"}) {
    CLSID clsid = NewGuid();
    SetLocalServer(clsid, command);
    IUnknown* p = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CO_E_SERVER_EXEC_FAILURE)
        << command;
  }
}

TEST_F(Activation, AnAnnouncedClassIsServedAndGoesWithItsProcess) {
  CLSID clsid = NewGuid();  // in no registry entry: only the announcement knows it
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    std::string text = GuidText(clsid);
    std::string path = RTPEER_PATH;
    char* argv[] = {path.data(), const_cast<char*>("class"), text.data(), nullptr};
    execv(path.c_str(), argv);
    // _exit skips the exit handlers. A plain exit in the forked child would run the handler
    // inherited from this program and delete the platform root still in use here.
    _exit(127);
  }
  close(ready[1]);
  IRtEcho* echo = nullptr;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  // The child announces once it runs; until then the class is unknown.
  while (hr == REGDB_E_CLASSNOTREG) {
    // Tries again every 20 ms while the class is unknown; any other result, good or bad, ends the
    // loop.
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtEcho, reinterpret_cast<void**>(&echo));
    if (hr == REGDB_E_CLASSNOTREG) usleep(20000);
  }
  ASSERT_EQ(hr, S_OK);
  std::u16string joined;
  EXPECT_EQ(Join(echo, &joined), S_OK);
  echo->Release();
  // SIGKILL leaves the server no chance to withdraw its class, so the announcement has to vanish
  // because the process did.
  kill(pid, SIGKILL);
  // Waits until the process is really gone before asking for the class again.
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  IUnknown* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
}

}  // namespace
