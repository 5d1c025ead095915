// Run in this process in its three shapes: as a service started by a scripted manager (with and
// without maintenance mode), and in debug mode, where the last COM object's release ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_port.h"
#include "machine_settings.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "com/ptr.h"
#include "esl/esl_context.h"
#include "host/exconnector.h"
#include "host/userdatastg.h"
#include "host/module.h"
#include "quvira.h"
#include "qvadmin.h"
#include "registry/registry.h"
#include "scm/channel.h"
#include "service/servicehost.h"
#include "service_globals.h"
#include "win32/message.h"
#include "win32/sync.h"

namespace {

using testsupport::FreePort;
using testsupport::Listening;

// Runs the whole service inside the test process and watches it from outside: through a scripted
// manager, the listening port, the class objects and the trace log. Each run test writes settings
// for its own instance name or leaves them out, prepares the global _Module, and calls Start,
// which blocks until the run ends. Observations during a run are therefore made in callbacks or on
// a second thread, and checked after Start returns. The last test needs no run; it registers and
// unregisters the type library and reads the registry.
void SetPort(const std::u16string& instance, DWORD port) {
  ASSERT_EQ(testsupport::WriteMachineDword(std::u16string(kServicesKey) + instance, u"Port", port), ERROR_SUCCESS);
}

// ASSERT_EQ returns from this helper only: a failed write marks the test as failed, but the test's
// body goes on.
void SetClass(const std::u16string& instance, const WCHAR* name, const std::u16string& text) {
  ASSERT_EQ(testsupport::WriteMachineText(std::u16string(kServicesKey) + instance, name, text), ERROR_SUCCESS);
}

// The manager's side: passes the arguments, records the states, and once the service reports
// RUNNING looks at it (onRunning) and sends the controls.
class ScriptedManager : public scm::ControlChannel {
 public:
  std::vector<std::u16string> StartArguments() override { return args; }
  // False means that no control came within the wait. The lock is given up before sleeping, so
  // that ReportStatus can record a state and fill the queue meanwhile.
  bool NextControl(DWORD* pdwControl, DWORD dwMilliseconds) override {
    std::unique_lock<std::mutex> g(lock);
    if (pending.empty()) {
      g.unlock();
      Sleep(dwMilliseconds);
      return false;
    }
    *pdwControl = pending.front();
    pending.pop_front();
    return true;
  }
  void ReportStatus(const SERVICE_STATUS& status) override {
    // Runs before the lock is taken and before the controls are queued. The callback thus sees a
    // running service that has not yet been told to stop, and it may take the lock itself.
    if (status.dwCurrentState == SERVICE_RUNNING && onRunning) onRunning();
    std::lock_guard<std::mutex> g(lock);
    states.push_back(status.dwCurrentState);
    // Until RUNNING is reported the queue is empty, so no scripted control can reach a service
    // that is still starting.
    if (status.dwCurrentState == SERVICE_RUNNING) pending = controls;
  }

  std::vector<std::u16string> args;
  std::deque<DWORD> controls;
  std::function<void()> onRunning;
  // Guards pending and states, which the service's calls and the test's callbacks may use at the
  // same time.
  std::mutex lock;
  std::deque<DWORD> pending;
  std::vector<DWORD> states;
};

// The module and the object map are process globals, so each test must first undo what an earlier
// one left in them.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetObjectMap();
    _Module.Init(ObjectMap(), nullptr, &LIBID_QUVIRALib);
    // The maintenance mode test leaves this set, and its mode must not carry over into the next
    // run.
    _Module.m_bAdminMode = FALSE;
    // The log file is shared by all tests of the process; starting at its present size limits
    // Log() to the lines of this test.
    m_logStart = servicetest::LogSize();
  }
  // The manager is a local of the test's body. Dropping the pointer keeps later tests from using
  // it, and the test without a manager relies on there being none.
  void TearDown() override { scm::SetControlChannel(nullptr); }
  std::string Log() { return servicetest::ReadLog(m_logStart); }
  size_t m_logStart = 0;
};

// Each search starts behind the previous match, so other text may stand between the lines, and a
// line listed twice must occur twice. A missing line leaves the position alone, so that the lines
// after it are still checked.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t at = log.find(l, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l;
    if (at != std::string::npos) pos = at + l.size();
  }
}

TEST_F(RunTest, ServiceStopsOnTheStopControlAndIgnoresInterrogate) {
  const uint16_t port = FreePort();
  SetPort(u"inst1", port);
  // Each class is served under the class id of its setting, none under its built-in one.
  struct Served {
    const WCHAR* setting;
    const char16_t* text;
    CLSID clsid;
    CLSID builtIn;
    // Both results start as the opposite of what is expected, so the test also fails if the
    // callback never runs.
    HRESULT hrSetting = E_FAIL;
    HRESULT hrBuiltIn = S_OK;
  } served[] = {
      {u"KxClass", u"{11111111-2222-3333-4444-555555555555}",
       QV_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55), CLSID_KxConnector},
      {u"ManagerClass", u"{11111111-2222-3333-4444-555555555556}",
       QV_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56), CLSID_Manager},
      {u"AdminClass", u"{11111111-2222-3333-4444-555555555557}",
       QV_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x57), CLSID_qvAdminInternal},
  };
  for (const Served& s : served) SetClass(u"inst1", s.setting, s.text);
  const CLSID kSetting = served[0].clsid;
  ScriptedManager manager;
  manager.args = {u"inst1"};
  // INTERROGATE comes first, while the service is still running; the exact list of states below
  // shows that it causes no further report.
  manager.controls = {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP};
  bool listening = false;
  HRESULT hrRemote = E_FAIL;
  manager.onRunning = [&] {
    listening = Listening(port);
    com::ComPtr<IClassFactory> factory;
    for (Served& s : served) {
      // One pointer serves for all requests, as ReleaseAndGetVoid lets go of the previous factory
      // before the next one is stored.
      s.hrSetting =
          CoGetClassObject(s.clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.ReleaseAndGetVoid());
      s.hrBuiltIn =
          CoGetClassObject(s.builtIn, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.ReleaseAndGetVoid());
    }
    // The same class object must also be found when the caller asks for a remote server.
    hrRemote = CoGetClassObject(served[1].clsid, CLSCTX_REMOTE_SERVER, nullptr, IID_IClassFactory,
                                factory.ReleaseAndGetVoid());
  };
  scm::SetControlChannel(&manager);
  _Module.Start();

  EXPECT_TRUE(listening);
  for (const Served& s : served) {
    EXPECT_EQ(s.hrSetting, S_OK) << (&s - served);
    EXPECT_EQ(s.hrBuiltIn, REGDB_E_CLASSNOTREG) << (&s - served);
  }
  EXPECT_EQ(hrRemote, S_OK);
  EXPECT_EQ(manager.states,
            (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(std::u16string(_Module.m_szServiceName), u"inst1");
  EXPECT_FALSE(_Module.m_bAdminMode);
  // After Start has returned, neither the port nor the class object may be left behind.
  EXPECT_FALSE(Listening(port));
  com::ComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(kSetting, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             factory.ReleaseAndGetVoid()),
            REGDB_E_CLASSNOTREG);
  // 0x80040154 is REGDB_E_CLASSNOTREG: this test serves no registration table. The failure is
  // logged, and the service starts all the same.
  ExpectInOrder(Log(), {"Initializing objects for inst1", "MAPIInitialize called", "RegisterClassObjects called",
                        "InitConnectors called", "Register Access failed: 0x80040154", "Service started",
                        "Got stop command", "Service inst1 - shutting down profiles", "Service stopped"});
}

// The administrator's registration table, served in this process: it keeps the access object
// as the administrator does, and looks at the instance when it is registered and revoked.
struct TableVisits {
  // Either may stay empty; the table checks before it calls them.
  std::function<void()> onRegister, onRevoke;
  int registers = 0, revokes = 0;
};
// The table object is made by its class factory, out of the test's reach, so its counts and
// callbacks are kept here.
TableVisits g_table;

// Stands in for the administrator's table under CLSID_qvRegister. It calls the test's callbacks
// from inside Register and Revoke, which fixes the moment at which the instance is looked at.
class CRecordingTable : public com::Object<CRecordingTable, com::Dispatch<IqQuviraRegister>> {
 public:
  STDMETHODIMP Register(BSTR, IqQuviraAccess* pAccess, LONG* pnKey) override {
    ++g_table.registers;
    if (g_table.onRegister) g_table.onRegister();
    m_spAccess = com::ComPtr<IqQuviraAccess>(pAccess);
    *pnKey = 7;
    return S_OK;
  }
  STDMETHODIMP Revoke(BSTR, LONG) override {
    ++g_table.revokes;
    // Called before the access object is released, so the callback sees the instance while the
    // table still holds it.
    if (g_table.onRevoke) g_table.onRevoke();
    m_spAccess.Reset();
    return S_OK;
  }
  // Static, so that the test can see after the run that the reference was given up, without having
  // the table object itself.
  static inline com::ComPtr<IqQuviraAccess> m_spAccess;
};

// A connector that only tells when it is gone.
class CFlaggedConnector : public CExConnector {
 public:
  CFlaggedConnector(const WCHAR* szProfile, std::atomic<bool>* pGone, bool* pLibraryAtGone)
      : CExConnector(szProfile), m_pGone(pGone), m_pLibraryAtGone(pLibraryAtGone) {}
  ~CFlaggedConnector() override {
    // Stops the queue while this class's overrides are still in place; once this destructor has
    // finished, virtual calls would go to the base class. The library's state is stored before the
    // flag, so whoever reads the flag as true also finds the state written.
    Stop();
    *m_pLibraryAtGone = esl_library_started();
    *m_pGone = true;
  }
  // Goes straight to the event queue's wait, and the handlers below are empty, so the connector
  // runs without doing any work of its own.
  DWORD OnWait(HANDLE h) override { return CEventQueue::OnWait(h); }
  void OnStart() override {}
  void OnStop() override {}
  void OnEvent(CEvent*) override {}
  std::atomic<bool>* m_pGone;
  bool* m_pLibraryAtGone;
};

// Tells by its result whether the class object can be reached at this moment. The factory is
// released on return, so the probe itself keeps nothing alive.
HRESULT KxClassObject() {
  com::ComPtr<IClassFactory> factory;
  return CoGetClassObject(CLSID_KxConnector, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                          factory.ReleaseAndGetVoid());
}

TEST_F(RunTest, AccessIsRegisteredAfterEverythingElseAndRevokedBeforeTheLibraryAndTheDirectoryStop) {
  const uint16_t port = FreePort();
  SetPort(u"inst5", port);
  ScriptedManager manager;
  manager.args = {u"inst5"};
  manager.controls = {SERVICE_CONTROL_STOP};

  // Start: class objects, then connectors, then the listener, then the access object, then RUNNING.
  static bool s_classesAtConnectors = false, s_listeningAtConnectors = true;
  // The starter below captures nothing, so whatever it reads or sets has to be static. The values
  // are set anew here, so that a repeated run in the same process does not start with old results.
  s_classesAtConnectors = false;
  s_listeningAtConnectors = true;
  static uint16_t s_port = 0;
  s_port = port;
  SetConnectorStarter([] {
    s_classesAtConnectors = KxClassObject() == S_OK;
    s_listeningAtConnectors = Listening(s_port);
    return S_OK;
  });
  // Each value starts opposite to the one expected, here and for the stop below, so a callback
  // that is never called cannot pass for a good result.
  bool listeningAtRegister = false, runningAtRegister = true;
  HRESULT hrClassAtRegister = E_FAIL;
  // Stop: class objects and listener gone, then the access object, then the library and the directory.
  bool listeningAtRevoke = true, libraryAtRevoke = false, directoryAtRevoke = false;
  HRESULT hrClassAtRevoke = S_OK;
  std::atomic<bool> connectorGone{false};
  g_table = TableVisits{};
  g_table.onRegister = [&] {
    listeningAtRegister = Listening(port);
    hrClassAtRegister = KxClassObject();
    // The list of states is written under the same lock.
    std::lock_guard<std::mutex> g(manager.lock);
    runningAtRegister = std::find(manager.states.begin(), manager.states.end(),
                                  static_cast<DWORD>(SERVICE_RUNNING)) != manager.states.end();
  };
  g_table.onRevoke = [&] {
    listeningAtRevoke = Listening(port);
    hrClassAtRevoke = KxClassObject();
    libraryAtRevoke = esl_library_started();
    // The directory holds the only reference to the connector, so as long as the connector exists
    // the directory has not let go of it.
    directoryAtRevoke = !connectorGone.load();
  };
  com::ComPtr<IUnknown> factory;
  ASSERT_EQ(com::CreateClassFactory(&CRecordingTable::CreateInstance, IID_IUnknown, factory.ReleaseAndGetVoid()),
            S_OK);
  DWORD cookie = 0;
  // Must come before Start, since the instance looks for the table while it is starting. The
  // in-process context is enough because the service runs in this process.
  ASSERT_EQ(CoRegisterClassObject(CLSID_qvRegister, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  bool libraryAtConnectorGone = true;
  auto* pConnector = new CFlaggedConnector(u"p1", &connectorGone, &libraryAtConnectorGone);
  g_UserDataStg.AddConnector(pConnector);  // the directory's reference is the only one left
  pConnector->Release();

  scm::SetControlChannel(&manager);
  _Module.Start();
  // The starter and the table's registration outlast this test unless they are taken back. Other
  // tests expect "Register Access failed: 0x80040154", which appears only while no table is
  // registered.
  SetConnectorStarter(nullptr);
  CoRevokeClassObject(cookie);

  EXPECT_TRUE(s_classesAtConnectors);
  EXPECT_FALSE(s_listeningAtConnectors);
  EXPECT_EQ(g_table.registers, 1);
  EXPECT_TRUE(listeningAtRegister);
  EXPECT_EQ(hrClassAtRegister, S_OK);
  EXPECT_FALSE(runningAtRegister);
  EXPECT_EQ(g_table.revokes, 1);
  EXPECT_FALSE(listeningAtRevoke);
  EXPECT_EQ(hrClassAtRevoke, REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(libraryAtRevoke);
  EXPECT_TRUE(directoryAtRevoke);
  EXPECT_TRUE(connectorGone.load());
  EXPECT_FALSE(libraryAtConnectorGone);  // the support library stops before the directory
  EXPECT_FALSE(esl_library_started());
  EXPECT_EQ(CRecordingTable::m_spAccess.Get(), nullptr);
  // With the table in place the failure seen in the other runs must be absent.
  EXPECT_EQ(Log().find("Register Access failed"), std::string::npos);
}

// The second start argument, "ADMIN", selects the mode. A free port is configured all the same, so
// a missing setting cannot be the reason that nothing listens.
TEST_F(RunTest, MaintenanceModeHasNoListener) {
  const uint16_t port = FreePort();
  SetPort(u"inst2", port);
  ScriptedManager manager;
  manager.args = {u"inst2", u"ADMIN"};
  manager.controls = {SERVICE_CONTROL_STOP};
  // Starts as true, so the test passes only if the callback ran and found the port closed.
  bool listening = true;
  manager.onRunning = [&] { listening = Listening(port); };
  scm::SetControlChannel(&manager);
  _Module.Start();

  EXPECT_FALSE(listening);
  EXPECT_TRUE(_Module.m_bAdminMode);
  EXPECT_EQ(manager.states.back(), static_cast<DWORD>(SERVICE_STOPPED));
  // Having no listener here is intended and must not be logged as a failure to create one.
  EXPECT_EQ(Log().find("MSG_NEWXRPC_OBJECT_FAILED"), std::string::npos);
}

TEST_F(RunTest, WithoutAManagerTheProgramRunsDirectlyAndEndsWithItsLastObject) {
  const uint16_t port = FreePort();
  SetPort(u"inst3", port);
  // copy writes the five characters without a terminator, so the next line has to add it.
  std::u16string(u"inst3").copy(_Module.m_szServiceName, 5);
  _Module.m_szServiceName[5] = 0;
  // No class setting is written for this instance, so the built-in id stays in force.
  CLSID kx = CLSID_KxConnector;

  // A client of the running instance: waits until it listens, makes a KxConnector through the
  // class object and releases it, which ends the run.
  bool sawListener = false;
  HRESULT hrCreate = E_FAIL;
  // Start blocks this thread until the run ends, so the client needs a thread of its own.
  std::thread client([&] {
    // Up to 500 tries with pauses of 10 ms: about 5 seconds, plus the time of the probes
    // themselves.
    for (int i = 0; i < 500 && !sawListener; ++i) {
      sawListener = Listening(port);
      if (!sawListener) Sleep(10);
    }
    // Goes out of scope when the thread's function ends. That releases the last object, and the
    // run ends with it.
    com::ComPtr<IqKxConnector> kxc;
    for (int i = 0; i < 500 && hrCreate != S_OK; ++i) {
      hrCreate = CoCreateInstance(kx, nullptr, CLSCTX_LOCAL_SERVER, IID_IqKxConnector, kxc.ReleaseAndGetVoid());
      if (hrCreate != S_OK) Sleep(10);
    }
  });
  _Module.Start();  // the dispatcher cannot connect: Run on this thread
  client.join();

  EXPECT_TRUE(sawListener);
  EXPECT_EQ(hrCreate, S_OK);
  // Start itself has switched the module to a direct run after the dispatcher failed.
  EXPECT_FALSE(_Module.m_bService);
  ExpectInOrder(Log(), {"StartServiceCtrlDispatcher failed", "Initializing objects for inst3",
                        "Register Access failed: 0x80040154", "Service inst3 - shutting down profiles"});
}

TEST_F(RunTest, QuitMessageEndsADebugRun) {
  std::u16string(u"inst4").copy(_Module.m_szServiceName, 5);
  _Module.m_szServiceName[5] = 0;
  // The same setting that the "Debug" switch makes; the run then needs no service manager.
  _Module.m_bService = FALSE;
  // Run is on this thread; posted before its loop runs, the message waits in the queue.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0));
  _Module.Start();
  // No key is written for this instance. The failed open is logged, and the run still goes on to
  // its normal end.
  ExpectInOrder(Log(), {"Unable to open Software\\TARVIX\\Veltrane\\Services\\inst4", "MAPIInitialize called",
                        "Service inst4 - shutting down profiles"});
}

TEST(Registration, RegServerWritesTheTypeLibraryAndUnregServerRemovesIt) {
  // The last part is the library's major and minor version joined by a dot.
  const std::u16string key = u"TypeLib\\{4DC34C0C-4644-4A1C-93D0-AC4A9EE95773}\\1.0";
  ASSERT_EQ(_Module.RegisterServer(TRUE), S_OK);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR text[128] = {};
  // The size is given in bytes: 128 characters make 256.
  DWORD cb = sizeof text;
  // A null value name reads the key's default value, where registration puts the library's help
  // string.
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"TARVIX Veltrane 1.0 Type Library");
  RegCloseKey(k);
  // None of the three classes is registered.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{11658E07-2C2D-4E58-A4ED-635F9AE878B8}", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  // Shows that registration went on from the library's own keys to those of its interfaces.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface\\{FC2C3E3A-41EF-4531-A8B5-2C19BA2A963F}\\TypeLib", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);

  EXPECT_EQ(_Module.UnregisterServer(), S_OK);
  // Both the version's key and the interface's key must be gone; k is not closed again, as neither
  // open is meant to succeed.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface\\{FC2C3E3A-41EF-4531-A8B5-2C19BA2A963F}", 0, KEY_READ, &k),
            ERROR_SUCCESS);
}

}  // namespace
