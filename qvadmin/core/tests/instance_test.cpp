// The administrator's objects against a real service control manager daemon (its own platform
// root per test), the registry, the event log, a real local account and real mailbox-service
// processes: the inventory's filters, status mapping, start, stop and options of an instance,
// the log-on rules, the creation of instances, profiles through the registered instance, and
// registrations refused to processes of another service.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "com/security.h"
#include "eventlog/eventlog.h"
#include "qvadmin/admin.h"
#include "qvadmin/machine.h"
#include "qvadmin/module.h"
#include "qvadmin/profile.h"
#include "qvadmin/register.h"
#include "win32/codepage.h"
#include "win32/module.h"
#include "win32/root.h"
#include "win32/testclock.h"
#include "loopback_port.h"
#include "manager_daemon.h"
#include "temp_platform_root.h"
#include "piped_program.h"
#include "service_config.h"
#include "test_account.h"
#include "variant_args.h"

namespace {

std::u16string W(const std::string& s) { return win32::FromUtf8(s); }

using testsupport::arg::Bool;
using testsupport::arg::Long;
using testsupport::arg::Missing;
using testsupport::FreePort;
using testsupport::Listening;

// The profile administration of an instance, registered in this process as the instance
// would register it.
class CFakeAdmin : public com::Object<CFakeAdmin, com::Dispatch<IqAdminInternal>> {
 public:
  STDMETHODIMP CreateProfile(BSTR n, BSTR s, BSTR m) override { return Note(u"create", n, s, m); }
  STDMETHODIMP RemoveProfile(BSTR n) override { return Note(u"remove", n, nullptr, nullptr); }
  STDMETHODIMP SetOptions(BSTR n, BSTR s, BSTR m) override { return Note(u"set", n, s, m); }
  // Each call becomes one line with its non-null arguments joined by spaces, such as "create Sales
  // MAIL1 vm-sales"; a removal gives "remove Sales". Tests compare these lines to see what the
  // instance was asked.
  HRESULT Note(const char16_t* what, BSTR n, BSTR s, BSTR m) {
    std::u16string line = what;
    for (BSTR b : {n, s, m})
      if (b) line += u" " + std::u16string(b);
    calls.push_back(line);
    return hr;
  }
  std::vector<std::u16string> calls;
  // The answer to each later call. A test sets it to E_FAIL to play an instance that refuses; the
  // call is still recorded.
  HRESULT hr = S_OK;
};

// Stands in for the access object an instance registers. Only the administration object is
// offered, so admin must be set before a lookup reaches get_Admin.
class CFakeAccess : public com::Object<CFakeAccess, com::Dispatch<IqQuviraAccess>> {
 public:
  STDMETHODIMP get_Admin(IUnknown** p) override { return admin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(p)); }
  STDMETHODIMP get_Manager(IUnknown** p) override {
    *p = nullptr;
    // This code is none of the RPC failures Lookup watches for, so asking for the manager does not
    // drop the registration.
    return E_NOINTERFACE;
  }
  STDMETHODIMP get_KX(IUnknown** p) override {
    *p = nullptr;
    return E_NOINTERFACE;
  }
  com::ComPtr<CFakeAdmin> admin;
};

// Gives each test a platform root, a program folder and a manager daemon of its own. The inventory
// and the registration table are process-wide, so TearDown has to empty them or one test's objects
// would show up in the next.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-adm-inst");
    ASSERT_FALSE(root_.empty());
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    // A link is enough for running the program; UpgradeTest puts a real file here because it
    // replaces the program.
    std::filesystem::create_symlink(QUVIRA_PROGRAM, bin_ + "/quvira");
    SetProgramFolderForTesting(W(bin_));
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    LoadStringW(nullptr, IDS_SERVICENAME, _Module.m_szServiceName, 256);
    _Module.m_bService = true;
    // Comes last, after the root, the program folder and the module's settings are in place.
    ASSERT_TRUE(testsupport::StartManagerDaemon(VELTRANED_PROGRAM, root_, "2000", &daemon_))
        << "the daemon did not come up";
  }
  // Inventory and registrations are dropped while the daemon still runs. The platform root goes
  // last, since the other steps may still use it.
  void TearDown() override {
    {
      std::lock_guard<std::recursive_mutex> lock(g_Machine.m_csLock);
      g_Machine.Clear();
      // Makes the inventory count as not yet loaded, so the next test does not work with an empty
      // but initialised one.
      g_Machine.m_bInitialized = false;
    }
    ClearRegistrations();
    // Services still running end with the daemon.
    testsupport::StopManagerDaemon(&daemon_);
    account_.Remove();
    SetProgramFolderForTesting(u"");
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }
  // A local account with a password (the test runs as root, as CI does).
  void MakeAccount() {
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
    // The process id in the name keeps test processes running side by side from sharing an
    // account.
    user_ = "qvad" + std::to_string(getpid());
    ASSERT_TRUE(account_.Make(user_, "Pw-" + user_ + "-7q")) << account_.error();
  }
  std::u16string Password() const { return W("Pw-" + user_ + "-7q"); }
  static std::string HostName() {
    char h[256] = {};
    // One byte less than the buffer, so the zeroed last byte ends the text even if a long name is
    // cut.
    gethostname(h, sizeof h - 1);
    return h;
  }
  // Writes the account that Login compares with the one supplied. Tests call it again to change
  // the rule in the middle of a run.
  static void SetAdminAccount(const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    SetStringValue(k, u"AdminAccount", value);
    RegCloseKey(k);
  }
  // RegCreateKeyExW also makes missing parent keys, so a path such as quviraA\Profiles\Sales needs
  // one call. The caller closes the handle.
  static HKEY CreateKey(const std::u16string& path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    return k;
  }
  static bool KeyExists(const std::u16string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // Gives 0 both for a missing key and for a missing value, so a match with a real port proves
  // that the value was written.
  static DWORD ReadPort(const std::u16string& service) {
    HKEY k = nullptr;
    DWORD port = 0, cb = sizeof port, type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"\\" + service).c_str(), 0, KEY_READ,
                      &k) != ERROR_SUCCESS)
      return 0;
    RegQueryValueExW(k, u"Port", nullptr, &type, reinterpret_cast<LPBYTE>(&port), &cb);
    RegCloseKey(k);
    return port;
  }
  // A service made directly, as the set-up or another tool would.
  static void CreateService(const std::u16string& name, const std::u16string& path, DWORD start = SERVICE_DEMAND_START) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The null account name makes the service run as LocalSystem; the name doubles as the display
    // name.
    SC_HANDLE svc = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    ASSERT_NE(svc, nullptr) << GetLastError();
    // Handles are closed at once, because a deleted service stays with the manager for as long as
    // a handle to it is open.
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
  // A mailbox-service instance under the local system account, listening on a free port.
  void CreateInstance(const std::u16string& name) {
    // The quotes keep the path whole even if the folder's name contains a space.
    CreateService(name, u"\"" + W(bin_) + u"/quvira\"");
    HKEY k = CreateKey(std::u16string(kServicesKey) + u"\\" + name);
    // Each instance gets a port of its own, so several can run in one test.
    DWORD port = static_cast<DWORD>(FreePort());
    RegSetValueExW(k, u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegCloseKey(k);
  }
  // Gives 0 when the service is missing or has no process. Tests compare the ids before and after
  // a step to tell whether the service was restarted.
  static DWORD ProcessOf(const std::u16string& name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (svc) QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp, &needed);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ssp.dwProcessId;
  }
  // The pointer carries no reference and the inventory's lock is released on return. It stays good
  // only while the inventory holds the object, so a test that removes the instance takes a
  // reference first. Unlike the lookup of registrations, names are compared with regard to case.
  static CqvServiceAdminCOM* Find(const std::u16string& name) {
    CMachineLock machine;
    if (!machine.Get()) return nullptr;
    for (CqvServiceAdminCOM* p : machine->m_Services)
      if (p->ServiceName() == name) return p;
    return nullptr;
  }
  static tagVL_SERVICE_STATUS Status(IqServiceAdmin* p) {
    tagVL_SERVICE_STATUS s = VL_SERVICE_NOT_EXISTS;
    EXPECT_EQ(p->get_Status(&s), S_OK);
    return s;
  }
  // Nothing clears the log within a test, so the result grows: after two failures of one kind the
  // second is at index 1.
  static std::vector<eventlog::EventRecord> Events(DWORD id) {
    std::vector<eventlog::EventRecord> all, out;
    eventlog::ReadEvents(u"Application", &all);
    for (auto& e : all)
      if (e.event_id == id) out.push_back(e);
    return out;
  }
  // Each object has its own logon state, so a new one starts logged off.
  com::ComPtr<IqAdmin> NewAdmin() {
    com::ComPtr<IqAdmin> admin;
    EXPECT_EQ(CreateAdminObject(&admin), S_OK);
    return admin;
  }
  // The result is returned unchecked because many tests expect a refusal.
  static HRESULT Login(IqAdmin* admin, const std::u16string& user, const std::u16string& password) {
    com::Bstr u(user.c_str()), p(password.c_str());
    return admin->Login(u.Get(), p.Get());
  }
  // Registers a fake under the service's name from the test process itself. Running as root it
  // passes as an administrator, and as it stays alive the entry is not pruned.
  LONG RegisterFake(const std::u16string& service, com::ComPtr<CFakeAdmin>& admin) {
    CFakeAdmin* a = nullptr;
    EXPECT_EQ(CFakeAdmin::CreateObject(&a), S_OK);
    admin = com::ComPtr<CFakeAdmin>::Attach(a);
    CFakeAccess* access = nullptr;
    EXPECT_EQ(CFakeAccess::CreateObject(&access), S_OK);
    // Set before Register, since a lookup may call get_Admin as soon as the entry is in the table.
    access->admin = admin;
    CqvRegisterCOM* table = nullptr;
    EXPECT_EQ(CqvRegisterCOM::CreateObject(&table), S_OK);
    com::Bstr name(service.c_str());
    LONG key = 0;
    EXPECT_EQ(table->Register(name.Get(), access, &key), S_OK);
    // The entries live in the process-wide list, not in this object, so the registration outlives
    // it. The table also holds its own reference to the access object, which is why that can be
    // released too.
    table->Release();
    access->Release();
    return key;
  }

  std::string root_, bin_, user_;
  testsupport::LocalAccount account_;
  pid_t daemon_ = -1;
};

// Two of four services qualify: quviraA, and QUVIRAC in spite of its capitals and quoted path.
// quviraB runs another program, and Other has the wrong name although its program fits.
TEST_F(InstanceTest, TheInventoryHoldsTheServicesNamedQuviraThatRunTheMailboxProgram) {
  CreateService(u"quviraA", u"/x/quvira", SERVICE_AUTO_START);
  CreateService(u"quviraB", u"/x/other");
  CreateService(u"QUVIRAC", u"\"/x/QUVIRA\"");
  CreateService(u"Other", u"/x/quvira");
  HKEY a = CreateKey(std::u16string(kServicesKey) + u"\\quviraA");
  // The 10 bytes are four digits and the closing null, two bytes each. Since the type is wrong,
  // the port is expected to read as the default 2000 and not as 2345.
  RegSetValueExW(a, u"Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"2345"), 10);  // not a REG_DWORD
  RegCloseKey(a);
  HKEY c = CreateKey(std::u16string(kServicesKey) + u"\\QUVIRAC");
  DWORD port = 2345;
  RegSetValueExW(c, u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
  RegCloseKey(c);
  // A profile key without values: it must still be listed, with an empty server and mailbox.
  RegCloseKey(CreateKey(std::u16string(kServicesKey) + u"\\QUVIRAC\\Profiles\\Bare"));
  HKEY full = CreateKey(std::u16string(kServicesKey) + u"\\QUVIRAC\\Profiles\\Full");
  // The null name writes the key's default value, where the Exchange server is kept.
  SetStringValue(full, nullptr, u"MAIL1");
  SetStringValue(full, u"Mailbox", u"vm-box");
  RegCloseKey(full);

  com::ComPtr<IqAdmin> admin = NewAdmin();
  LONG count = 0;
  ASSERT_EQ(admin->get_ServicesCount(&count), S_OK);  // no logon needed
  EXPECT_EQ(count, 2);
  CqvServiceAdminCOM* pA = Find(u"quviraA");
  CqvServiceAdminCOM* pC = Find(u"QUVIRAC");
  ASSERT_TRUE(pA && pC);
  LONG n = 0;
  VARIANT_BOOL automatic = VARIANT_FALSE;
  pA->get_Port(&n);
  EXPECT_EQ(n, 2000);
  pA->get_StartType(&automatic);
  // Start type SERVICE_AUTO_START is reported as true.
  EXPECT_EQ(automatic, VARIANT_TRUE);
  pC->get_Port(&n);
  EXPECT_EQ(n, 2345);
  pC->get_ProfilesCount(&n);
  EXPECT_EQ(n, 2);
  com::ComPtr<IqObjectCollection> profiles;
  ASSERT_EQ(pC->get_Profiles(&profiles), S_OK);
  for (LONG i = 0; i < 2; ++i) {
    com::ComPtr<IDispatch> item;
    ASSERT_EQ(profiles->get_Item(i, &item), S_OK);
    com::ComPtr<IqProfileAdmin> profile;
    // The collection hands out IDispatch, so each item is asked for the profile interface.
    ASSERT_EQ(item->QueryInterface(IID_IqProfileAdmin, reinterpret_cast<void**>(&profile)), S_OK);
    com::Bstr name, server, mailbox;
    profile->get_Name(&name);
    profile->get_ExchangeServer(&server);
    profile->get_Mailbox(&mailbox);
    std::u16string nm(name.Get());
    // The name decides what is expected, so the order of the profiles does not matter.
    EXPECT_EQ(std::u16string(server.Get()), nm == u"Full" ? u"MAIL1" : u"");
    EXPECT_EQ(std::u16string(mailbox.Get()), nm == u"Full" ? u"vm-box" : u"");
  }

  // A service deleted outside the administrator no longer exists, and says so.
  EXPECT_EQ(Status(pA), VL_SERVICE_STOPPED);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = OpenServiceW(scm, u"quviraA", DELETE);
  // DeleteService only marks the service; it disappears once the last handle is closed, so both
  // handles go before the status is read.
  ASSERT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  EXPECT_EQ(Status(pA), VL_SERVICE_NOT_EXISTS);
  // Removing it now succeeds at once and leaves it listed.
  EXPECT_EQ(pA->Remove(), S_OK);
  // The inventory still holds the same object, so the pointer stays usable.
  EXPECT_EQ(Find(u"quviraA"), pA);
}

// Follows one instance through its life: start, options with and without a restart, and removal.
// The process id shows which changes restarted it.
TEST_F(InstanceTest, AnInstanceStartsStopsAndTakesNewOptionsWithAndWithoutARestart) {
  CreateInstance(u"quviraRun");
  CqvServiceAdminCOM* p = Find(u"quviraRun");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Stop(), S_OK);  // stopped already: nothing to do
  ASSERT_EQ(p->Start(), S_OK);
  // Start may return before the service is up; EnsureRunning waits until it is.
  ASSERT_EQ(p->EnsureRunning(), S_OK);
  EXPECT_EQ(Status(p), VL_SERVICE_RUNNING);
  EXPECT_EQ(p->Start(), S_OK);  // running already
  DWORD pid = ProcessOf(u"quviraRun");
  ASSERT_NE(pid, 0u);

  // The start type alone: no restart.
  ASSERT_EQ(p->SetOptions(Missing(), Missing(), Bool(true)), S_OK);
  // The same process id means that the instance was not restarted.
  EXPECT_EQ(ProcessOf(u"quviraRun"), pid);
  VARIANT_BOOL automatic = VARIANT_FALSE;
  p->get_StartType(&automatic);
  EXPECT_EQ(automatic, VARIANT_TRUE);
  // The same port changes nothing.
  LONG port = 0;
  p->get_Port(&port);
  ASSERT_EQ(p->SetOptions(Long(port), Missing(), Missing()), S_OK);
  EXPECT_EQ(ProcessOf(u"quviraRun"), pid);
  // A new port: stopped, written, started again.
  LONG newPort = FreePort();
  ASSERT_EQ(p->SetOptions(Long(newPort), Missing(), Missing()), S_OK);
  // Read straight from the registry, so this checks what was stored and not what the object
  // remembers.
  EXPECT_EQ(ReadPort(u"quviraRun"), static_cast<DWORD>(newPort));
  ASSERT_EQ(p->EnsureRunning(), S_OK);
  // The instance started again listens on the new port.
  bool listening = false;
  // Up to 3000 tries of 10 ms give the instance about 30 seconds to open its port, because a
  // running state alone does not prove that it listens.
  for (int i = 0; i < 3000 && !listening; ++i) {
    listening = Listening(newPort);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listening);
  p->get_Port(&port);
  EXPECT_EQ(port, newPort);
  // A null password is refused.
  VARIANT nullText;
  VariantInit(&nullText);
  // Built by hand as a text argument with no text. It differs from Missing(), which leaves the
  // password unchanged.
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  EXPECT_EQ(p->SetOptions(Missing(), nullText, Missing()), E_INVALIDARG);

  // A running instance without profiles is removed: service and key gone, stop requested.
  p->AddRef();
  // The inventory drops its reference here; the one taken just before keeps p usable for the
  // checks below.
  ASSERT_EQ(p->Remove(), S_OK);
  VARIANT_BOOL valid = VARIANT_TRUE;
  p->get_Valid(&valid);
  EXPECT_EQ(valid, VARIANT_FALSE);
  EXPECT_FALSE(KeyExists(std::u16string(kServicesKey) + u"\\quviraRun"));
  EXPECT_EQ(Find(u"quviraRun"), nullptr);
  // Remove does not wait for the process to end, and the service is gone only afterwards. 500
  // rounds of 20 ms allow 10 seconds.
  for (int i = 0; i < 500 && Status(p) != VL_SERVICE_NOT_EXISTS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Status(p), VL_SERVICE_NOT_EXISTS);
  // Gives back the reference taken before Remove; p must not be used after this.
  p->Release();
}

// Checks that EnsureRunning gives up, with a clock moved by the test instead of two real minutes.
TEST_F(InstanceTest, AStartThatNeverCompletesEndsAfter120SecondsOfWaiting) {
  // A program in the mailbox program's place that never reports to the manager.
  std::string script = bin_ + "/hang/quvira";
  std::filesystem::create_directories(bin_ + "/hang");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // exec replaces the shell, so the sleeping program keeps the process id that the manager
    // started.
    fputs("#!/bin/sh\nexec sleep 600\n", f);
    fclose(f);
  }
  chmod(script.c_str(), 0755);
  CreateService(u"quviraHang", W(script));
  CqvServiceAdminCOM* p = Find(u"quviraHang");
  ASSERT_NE(p, nullptr);
  // Enabled before the thread starts, so that its first pause already runs on the test's clock.
  win32::testclock::Enable();
  HRESULT hr = S_OK;
  // hr is written by the thread and read only after join, so it needs no lock.
  std::thread starter([&] { hr = p->EnsureRunning(); });
  // Each of the 480 pauses of 250 ms is found sleeping before the clock moves on, so the wait
  // lasts the whole 120 s.
  for (int i = 0; i < 480; ++i) {
    // Waiting for the sleeper first matters: moving the clock while the thread is between pauses
    // would not count towards the next one.
    ASSERT_TRUE(win32::testclock::WaitForSleepers(1)) << "pause " << i;
    win32::testclock::Advance(250);
  }
  starter.join();
  win32::testclock::Disable();
  EXPECT_EQ(hr, E_FAIL);
  // Giving up does not stop the service: the manager still sees it starting.
  EXPECT_EQ(Status(p), VL_SERVICE_START_PENDING);
}

// The service process is real, but its administration object is the fake, so the test sees each
// request and can have it refused. The steps build on each other: the profile created first is
// changed, then removed.
TEST_F(InstanceTest, ProfilesAreMadeChangedInMaintenanceModeAndRemovedThroughTheRegisteredInstance) {
  CreateInstance(u"quviraProf");
  CqvServiceAdminCOM* p = Find(u"quviraProf");
  ASSERT_NE(p, nullptr);
  com::ComPtr<CFakeAdmin> admin;
  // Must be in the table before a profile is created, because the request is passed to the
  // registered object.
  RegisterFake(u"quviraProf", admin);

  com::Bstr name(u"Sales"), server(u"MAIL1"), mailbox(u"vm-sales");
  com::ComPtr<IqProfileAdmin> profile;
  ASSERT_EQ(p->CreateNewProfile(name.Get(), server.Get(), mailbox.Get(), &profile), S_OK);
  EXPECT_EQ(Status(p), VL_SERVICE_RUNNING);  // started for it and left running
  ASSERT_EQ(admin->calls.size(), 1u);
  // The instance receives the profile's name, server and mailbox in this order.
  EXPECT_EQ(admin->calls[0], u"create Sales MAIL1 vm-sales");
  std::u16string key = std::u16string(kServicesKey) + u"\\quviraProf\\Profiles\\Sales";
  ASSERT_TRUE(KeyExists(key));
  auto created = Events(QVADMIN_EVENT_PROFILE_CREATED);
  ASSERT_EQ(created.size(), 1u);
  // The event lists the service, its account, the profile, the server and the mailbox.
  EXPECT_EQ(created[0].strings, (std::vector<std::u16string>{u"quviraProf", u"LocalSystem", u"Sales", u"MAIL1", u"vm-sales"}));

  // Only the mailbox: the current server is passed, in maintenance mode, and the instance ends
  // as it was (running).
  DWORD pid = ProcessOf(u"quviraProf");
  com::Bstr newBox(u"vm-sales2");
  VARIANT box;
  VariantInit(&box);
  box.vt = VT_BSTR;
  // The text still belongs to newBox; clearing the variant as well would free it twice.
  box.bstrVal = newBox.Get();
  ASSERT_EQ(profile->SetOptions(Missing(), box), S_OK);
  ASSERT_EQ(admin->calls.size(), 2u);
  // MAIL1 was not passed to SetOptions: it is the stored server, filled in for the argument left
  // out.
  EXPECT_EQ(admin->calls[1], u"set Sales MAIL1 vm-sales2");
  EXPECT_NE(Status(p), VL_SERVICE_STOPPED);  // started again, normally
  ASSERT_EQ(p->EnsureRunning(), S_OK);
  // A new process proves that the maintenance run ended and a normal one took its place.
  EXPECT_NE(ProcessOf(u"quviraProf"), pid);
  com::Bstr readBox, readServer;
  profile->get_Mailbox(&readBox);
  profile->get_ExchangeServer(&readServer);
  EXPECT_EQ(std::u16string(readBox.Get()), u"vm-sales2");
  EXPECT_EQ(std::u16string(readServer.Get()), u"MAIL1");
  EXPECT_EQ(profile->SetOptions(Missing(), Missing()), S_OK);
  // With both arguments left out, SetOptions returns before it touches the service, so the count
  // stays at 2.
  EXPECT_EQ(admin->calls.size(), 2u);

  // A refused removal still drops the object and keeps the key.
  admin->hr = E_FAIL;
  // The fake's refusal does not reach the caller; it shows only in the key that stays.
  ASSERT_EQ(profile->Remove(), S_OK);
  VARIANT_BOOL valid = VARIANT_TRUE;
  profile->get_Valid(&valid);
  EXPECT_EQ(valid, VARIANT_FALSE);
  EXPECT_TRUE(KeyExists(key));
  LONG n = -1;
  p->get_ProfilesCount(&n);
  EXPECT_EQ(n, 0);

  // A failing instance: the event names the step.
  com::ComPtr<IqProfileAdmin> refused;
  EXPECT_EQ(p->CreateNewProfile(name.Get(), server.Get(), mailbox.Get(), &refused), E_FAIL);
  auto failed = Events(QVADMIN_EVENT_CREATE_PROFILE_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  // Two more strings than the creation event: the failed step at index 5 and the result code at 6.
  ASSERT_EQ(failed[0].strings.size(), 7u);
  EXPECT_EQ(failed[0].strings[5], u"Unable to configure the profile");
  // The text form of E_FAIL, the fake's answer.
  EXPECT_EQ(failed[0].strings[6], u"0x80004005");
}

// The caller's identity is set by hand: an ordinary user with the process id of quviraOne. Only
// the process match can let it in, because the service's account is LocalSystem, which maps to uid
// 0.
TEST_F(InstanceTest, ARegistrationFromAProcessOfAnotherServiceIsRefused) {
  CreateInstance(u"quviraOne");
  CreateInstance(u"quviraTwo");
  CqvServiceAdminCOM* one = Find(u"quviraOne");
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->EnsureRunning(), S_OK);
  // Has to be the id the manager reports for a live process, as that is what the registration
  // compares.
  pid_t pid = static_cast<pid_t>(ProcessOf(u"quviraOne"));
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  CFakeAccess* access = nullptr;
  ASSERT_EQ(CFakeAccess::CreateObject(&access), S_OK);
  com::ComPtr<CFakeAccess> holder = com::ComPtr<CFakeAccess>::Attach(access);
  CqvRegisterCOM* table = nullptr;
  ASSERT_EQ(CqvRegisterCOM::CreateObject(&table), S_OK);
  com::ComPtr<CqvRegisterCOM> tableHolder = com::ComPtr<CqvRegisterCOM>::Attach(table);
  LONG key = 0;
  com::Bstr bOne(u"quviraOne"), bTwo(u"quviraTwo"), bNone(u"quviraNone");
  {
    // The caller is the process the manager started for quviraOne, under an account that is
    // no administrator.
    com::ScopedCallContext context(com::CallerIdentity{nobody->pw_uid, nobody->pw_gid, pid});
    EXPECT_EQ(table->Register(bOne.Get(), access, &key), S_OK);
    LONG other = 0;
    EXPECT_EQ(table->Register(bTwo.Get(), access, &other), E_ACCESSDENIED);
    // No such service exists, so there is nothing that the caller could match.
    EXPECT_EQ(table->Register(bNone.Get(), access, &other), E_ACCESSDENIED);
    // Refused because of the service's name, before the key is looked at, so the entry is still
    // there for the next line.
    EXPECT_EQ(table->Revoke(bTwo.Get(), key), E_ACCESSDENIED);
    EXPECT_EQ(table->Revoke(bOne.Get(), key), S_OK);
  }
  auto refused = Events(QVADMIN_EVENT_REGISTRATION_REFUSED);
  // Three refusals: registering for quviraTwo and for quviraNone, and revoking for quviraTwo. The
  // two successful calls log nothing here.
  ASSERT_EQ(refused.size(), 3u);
  // Uid and pid are written as decimal text.
  EXPECT_EQ(refused[0].strings, (std::vector<std::u16string>{u"Register", u"quviraTwo", W(std::to_string(nobody->pw_uid)),
                                                              W(std::to_string(pid))}));
  EXPECT_EQ(refused[2].strings[0], u"Revoke");
  // Revoke removed the only entry, although the test still holds the access object.
  EXPECT_FALSE(HasRegistrations());
}

// Goes through the logon rules on one object, so each step also shows what became of the logon
// before it.
TEST_F(InstanceTest, LogOnRulesFollowTheAdministratorAccount) {
  MakeAccount();
  com::ComPtr<IqAdmin> admin = NewAdmin();
  com::ComPtr<IqObjectCollection> services;
  com::Bstr version;
  EXPECT_EQ(Login(admin.Get(), W(user_), Password()), E_ACCESSDENIED);  // not set
  EXPECT_EQ(admin->get_Services(&services), E_ACCESSDENIED);
  EXPECT_EQ(admin->get_BinaryVersion(&version), E_ACCESSDENIED);
  auto notSet = Events(QVADMIN_EVENT_ADMIN_ACCOUNT);
  ASSERT_EQ(notSet.size(), 1u);
  // 0x80070005 is E_ACCESSDENIED, the same code that Login returned.
  EXPECT_EQ(notSet[0].strings, (std::vector<std::u16string>{u"Admin account has not been set", u"0x80070005"}));

  SetAdminAccount(W(user_));  // a local account: ".\" is put in front
  EXPECT_EQ(Login(admin.Get(), W(user_), Password()), S_OK);
  EXPECT_EQ(admin->get_Services(&services), S_OK);
  // Another form of a valid account does not match: the earlier logon stands.
  std::string host = HostName();
  EXPECT_EQ(Login(admin.Get(), W(host + "\\" + user_), Password()), E_ACCESSDENIED);
  EXPECT_EQ(admin->get_Services(&services), S_OK);
  auto mismatch = Events(QVADMIN_EVENT_ADMIN_ACCOUNT);
  // The event from the first attempt is still in the log, so the new one is at index 1.
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[1].strings[0], u"Admin account does not match supplied one (" + W(host + "\\" + user_) + u")");
  // A wrong password logs off.
  HRESULT hr = Login(admin.Get(), W(user_), u"wrong");
  // Unlike the mismatch above, a failed password check passes on the system's code: 1326 is 0x52E,
  // which gives 0x8007052E.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
  EXPECT_EQ(admin->get_Services(&services), E_ACCESSDENIED);
  auto failed = Events(QVADMIN_EVENT_LOGON_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].strings, (std::vector<std::u16string>{W(".\\" + user_), u"0x8007052E"}));
  // The account's password must not turn up in any string of the logon events.
  for (auto& e : Events(QVADMIN_EVENT_LOGON_FAILED))
    for (auto& s : e.strings) EXPECT_EQ(s.find(Password()), std::u16string::npos);

  // The domain part is compared without regard to case.
  std::string upper = host;
  // toupper is undefined for negative values, so the character is made unsigned first.
  for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  SetAdminAccount(W(upper + "\\" + user_));
  // The stored host is now in capitals and the supplied one is not, yet they match.
  EXPECT_EQ(Login(admin.Get(), W(host + "\\" + user_), Password()), S_OK);
}

// Runs the refusals first and checks that they leave nothing behind, then one creation in full
// detail, then a second attempt that must not alter the first result.
TEST_F(InstanceTest, CreateNewServiceMakesTheServiceAndKeyAndNeverTouchesAnExistingOne) {
  MakeAccount();
  SetAdminAccount(W(user_));
  com::ComPtr<IqAdmin> admin = NewAdmin();
  com::ComPtr<IqServiceAdmin> service;
  // The object is not logged on yet, so creation is refused before its arguments matter.
  EXPECT_EQ(admin->CreateNewService(2001, Missing(), Missing(), VARIANT_FALSE, &service), E_ACCESSDENIED);
  ASSERT_EQ(Login(admin.Get(), W(user_), Password()), S_OK);

  // A user name without a password changes nothing.
  com::Bstr user(W(".\\" + user_).c_str());
  VARIANT userArg;
  VariantInit(&userArg);
  userArg.vt = VT_BSTR;
  userArg.bstrVal = user.Get();
  EXPECT_EQ(admin->CreateNewService(2001, userArg, Missing(), VARIANT_FALSE, &service), E_INVALIDARG);

  // The service's name is "quvira" followed by the account's name, so an account can have one
  // instance.
  std::u16string name = u"quvira" + W(user_);
  std::u16string key = std::u16string(kServicesKey) + u"\\" + name;
  // Without the mailbox program nothing is written.
  std::filesystem::remove(bin_ + "/quvira");
  // Win32 code 2 is ERROR_FILE_NOT_FOUND. Removing the link above left the program it points to
  // alone, so the link can be made again.
  EXPECT_EQ(admin->CreateNewService(2001, Missing(), Missing(), VARIANT_FALSE, &service), HRESULT_FROM_WIN32(2));
  EXPECT_FALSE(KeyExists(key));
  std::filesystem::create_symlink(QUVIRA_PROGRAM, bin_ + "/quvira");

  // A key left over without its service is replaced.
  HKEY stale = CreateKey(key + u"\\Profiles\\Old");
  // Only the Profiles\Old branch matters: its absence after the creation shows that the old key
  // was replaced and not written over.
  RegCloseKey(stale);
  // With user and password left out, the service gets the account that is logged on, as its
  // configuration shows below.
  ASSERT_EQ(admin->CreateNewService(2001, Missing(), Missing(), VARIANT_FALSE, &service), S_OK);
  EXPECT_FALSE(KeyExists(key + u"\\Profiles"));
  EXPECT_EQ(ReadPort(name), 2001u);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::u16string> ids;
  for (const WCHAR* v : {u"AdminClass", u"ManagerClass", u"KxClass"}) {
    std::u16string text = ReadStringValue(k, v);
    // A class id in text form has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all.
    EXPECT_EQ(text.size(), 38u);
    CLSID id{};
    EXPECT_EQ(CLSIDFromString(text.c_str(), &id), S_OK);
    // Each id is compared with those before it, so the three have to differ.
    for (auto& seen : ids) EXPECT_NE(seen, text);
    ids.push_back(text);
  }
  RegCloseKey(k);

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(svc, nullptr);
  const std::vector<BYTE> buf = testsupport::ServiceConfigOf(svc);
  ASSERT_FALSE(buf.empty());
  // The strings of cfg point into buf, so buf has to live as long as they are read.
  auto* cfg = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\"" + W(bin_) + u"/quvira\"");
  EXPECT_EQ(std::u16string(cfg->lpServiceStartName), W(".\\" + user_));
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"TARVIX Veltrane for " + W(".\\" + user_));
  std::u16string deps;
  // The dependencies are strings that each end with a null, closed by an empty one. The step skips
  // a name and its null, so RPCSS and qvadmin become "RPCSS;qvadmin;".
  for (const WCHAR* d = cfg->lpDependencies; d && *d; d += std::char_traits<char16_t>::length(d) + 1)
    deps += std::u16string(d) + u";";
  EXPECT_EQ(deps, u"RPCSS;qvadmin;");
  DWORD needed = 0;
  // Called without a buffer just to learn the size; the next call fetches the data.
  QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> fbuf(needed);
  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, fbuf.data(), needed, &needed));
  auto* fa = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(fbuf.data());
  // An infinite period means that the failure count is not reset by time; the single action
  // restarts the service without delay.
  EXPECT_EQ(fa->dwResetPeriod, INFINITE);
  ASSERT_EQ(fa->cActions, 1u);
  EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(fa->lpsaActions[0].Delay, 0u);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  auto created = Events(QVADMIN_EVENT_SERVICE_CREATED);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].strings, (std::vector<std::u16string>{name, W(".\\" + user_), u"2001", u"manual"}));
  LONG count = 0;
  admin->get_ServicesCount(&count);
  EXPECT_EQ(count, 1);

  // The same account again: refused before anything is written.
  com::ComPtr<IqServiceAdmin> again;
  EXPECT_EQ(admin->CreateNewService(2002, Missing(), Missing(), VARIANT_TRUE, &again),
            HRESULT_FROM_WIN32(ERROR_SERVICE_EXISTS));
  // The second attempt asked for 2002, so the old port proves that the key was left alone.
  EXPECT_EQ(ReadPort(name), 2001u);
  auto refused = Events(QVADMIN_EVENT_CREATE_SERVICE_FAILED);
  ASSERT_FALSE(refused.empty());
  // The earlier refusals may have logged the same kind of event, so only the last one is checked.
  // 0x431 is 1073, ERROR_SERVICE_EXISTS.
  EXPECT_EQ(refused.back().strings, (std::vector<std::u16string>{u"Creating service '" + name + u"' failed",
                                                                  u"0x80070431"}));
  admin->get_ServicesCount(&count);
  EXPECT_EQ(count, 1);
}

}  // namespace

// ---- the set-up's interface

com::ComPtr<IqQuviraInstall> InstallOf(IqAdmin* admin) {
  // This is another interface of the same object, so a logon made through one also counts for the
  // other.
  com::ComPtr<IqQuviraInstall> install;
  EXPECT_EQ(admin->QueryInterface(IID_IqQuviraInstall, reinterpret_cast<void**>(&install)), S_OK);
  return install;
}

// Uses three instances with one running, so the two counts cannot be mixed up. Refusals come
// first, then the limit on the number of instances, and the removal last because it empties the
// inventory.
TEST_F(InstanceTest, TheSetUpInterfaceCountsAndRemovesOnlyForAnAdministrator) {
  CreateInstance(u"quviraS1");
  CreateInstance(u"quviraS2");
  CreateInstance(u"quviraS3");
  ASSERT_EQ(Find(u"quviraS2")->EnsureRunning(), S_OK);
  com::ComPtr<IqAdmin> admin = NewAdmin();
  com::ComPtr<IqQuviraInstall> install = InstallOf(admin.Get());
  com::ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(admin->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IqQuviraInstall), S_OK);

  LONG services = -1, running = -1;
  // A null pointer for either count is refused.
  EXPECT_EQ(install->GetServiceCounts(nullptr, &running), E_POINTER);
  ASSERT_EQ(install->GetServiceCounts(&services, &running), S_OK);  // no logon needed
  EXPECT_EQ(services, 3);
  EXPECT_EQ(running, 1);

  // A caller who is no administrator may neither remove everything nor try passwords.
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  com::Bstr dot(u"."), who(u"root"), pw(u"x"), box(u"vm-box");
  {
    // Only the user differs from the test's own identity, and it applies just within this block;
    // the calls after it run as root again.
    com::ScopedCallContext context(com::CallerIdentity{nobody->pw_uid, nobody->pw_gid, getpid()});
    EXPECT_EQ(install->RemoveAll(), E_ACCESSDENIED);
    EXPECT_EQ(install->CheckAccount(dot.Get(), who.Get(), pw.Get()), E_ACCESSDENIED);
    EXPECT_EQ(install->ChangeAdmin(who.Get(), pw.Get(), box.Get()), E_ACCESSDENIED);
  }
  auto refused = Events(QVADMIN_EVENT_CHANGE_NOT_ADMINISTRATOR);
  // Three calls were refused, but only one event of this kind is logged.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].strings, (std::vector<std::u16string>{u"0x80070005"}));
  ASSERT_EQ(install->GetServiceCounts(&services, &running), S_OK);
  EXPECT_EQ(services, 3);

  // Two or more instances are not moved, but the new logon has been made already.
  MakeAccount();
  com::Bstr account(W(user_).c_str()), password(Password().c_str()), empty(u"");
  EXPECT_EQ(install->ChangeAdmin(account.Get(), password.Get(), empty.Get()), E_POINTER);
  EXPECT_EQ(install->ChangeAdmin(account.Get(), password.Get(), box.Get()), E_UNEXPECTED);
  auto many = Events(QVADMIN_EVENT_CHANGE_TOO_MANY_INSTANCES);
  ASSERT_EQ(many.size(), 1u);
  // The event carries the number of instances found.
  EXPECT_EQ(many[0].strings, (std::vector<std::u16string>{u"3"}));
  com::ComPtr<IqObjectCollection> list;
  // Works although the change failed, because the logon comes before the instances are counted.
  EXPECT_EQ(admin->get_Services(&list), S_OK);
  // A wrong password: the raw Win32 code, no HRESULT.
  com::Bstr wrong(u"wrong");
  // The code 1326 is returned as it is, a positive number. SUCCEEDED would take it for success, so
  // callers have to compare with S_OK.
  EXPECT_EQ(install->CheckAccount(dot.Get(), account.Get(), wrong.Get()), static_cast<HRESULT>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(install->CheckAccount(dot.Get(), account.Get(), password.Get()), S_OK);

  // As an administrator (root) every instance goes.
  ASSERT_EQ(install->RemoveAll(), S_OK);
  ASSERT_EQ(install->GetServiceCounts(&services, &running), S_OK);
  EXPECT_EQ(services, 0);
  for (const char16_t* n : {u"quviraS1", u"quviraS2", u"quviraS3"})
    EXPECT_FALSE(KeyExists(std::u16string(kServicesKey) + u"\\" + n));

  // No instance left: ChangeAdmin only logs on with the new account.
  com::ComPtr<IqAdmin> fresh = NewAdmin();
  ASSERT_EQ(InstallOf(fresh.Get())->ChangeAdmin(account.Get(), password.Get(), box.Get()), S_OK);
  // A fresh object was not logged on before, so this success comes from ChangeAdmin alone.
  EXPECT_EQ(fresh->get_Services(&list), S_OK);
}

// Covers an instance with two profiles, Sales and Second: the change is refused, and the service
// and its key remain.
TEST_F(InstanceTest, ChangeAdminMovesTheInstanceWithItsProfileToTheNewAccount) {
  MakeAccount();
  SetAdminAccount(W(user_));
  CreateInstance(u"quviraOld");
  HKEY k = CreateKey(std::u16string(kServicesKey) + u"\\quviraOld\\Profiles\\Sales");
  SetStringValue(k, nullptr, u"MAIL1");
  SetStringValue(k, u"Mailbox", u"vm-old");
  RegCloseKey(k);
  // The second profile is what makes the change fail; it needs no values, since only the number
  // counts.
  HKEY k2 = CreateKey(std::u16string(kServicesKey) + u"\\quviraOld\\Profiles\\Second");
  RegCloseKey(k2);
  com::ComPtr<IqAdmin> admin = NewAdmin();
  com::ComPtr<IqQuviraInstall> install = InstallOf(admin.Get());
  com::Bstr account(W(user_).c_str()), password(Password().c_str()), box(u"vm-new");

  // Two profiles: the instance is left as it was.
  EXPECT_EQ(install->ChangeAdmin(account.Get(), password.Get(), box.Get()), E_UNEXPECTED);
  auto count = Events(QVADMIN_EVENT_CHANGE_PROFILE_COUNT);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].strings, (std::vector<std::u16string>{u"2", u"quviraOld"}));
  auto step = Events(QVADMIN_EVENT_CHANGE_STEP);
  ASSERT_EQ(step.size(), 1u);
  // The second event names the step, the service and the result; 0x8000FFFF is E_UNEXPECTED.
  EXPECT_EQ(step[0].strings, (std::vector<std::u16string>{u"GetProfilesCount", u"quviraOld", u"0x8000FFFF"}));
  EXPECT_NE(Find(u"quviraOld"), nullptr);
  EXPECT_TRUE(KeyExists(std::u16string(kServicesKey) + u"\\quviraOld"));
}

// ---- the upgrade of the mailbox program

#if defined(QUVIRA_NEXT_PROGRAM)
class UpgradeTest : public InstanceTest {
 protected:
  void SetUp() override {
    // Runs first because it creates the folder, and the link that is replaced here.
    InstanceTest::SetUp();
    // A program file of its own (not the build's), as installed.
    std::filesystem::remove(bin_ + "/quvira");
    std::filesystem::copy_file(QUVIRA_PROGRAM, bin_ + "/quvira");
    chmod((bin_ + "/quvira").c_str(), 0755);
    old_ = bin_ + "/quvira.old";
    // A separate copy of the old program, kept to prove that failed uploads left the original
    // unchanged.
    std::filesystem::copy_file(QUVIRA_PROGRAM, old_);
    upload_ = bin_ + "/quvira.upg";
  }
  void LogOn(com::ComPtr<IqAdmin>& admin) {
    MakeAccount();
    SetAdminAccount(W(user_));
    admin = NewAdmin();
    ASSERT_EQ(Login(admin.Get(), W(user_), Password()), S_OK);
  }
  // Checks the expected result itself and returns an empty pointer on a refusal, so a caller can
  // test both at once.
  static com::ComPtr<IStream> Upload(IqAdmin* admin, HRESULT expected = S_OK) {
    com::ComPtr<IUnknown> unknown;
    EXPECT_EQ(admin->UpgradeBinary(&unknown), expected);
    com::ComPtr<IStream> stream;
    if (unknown) {
      EXPECT_EQ(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
    }
    return stream;
  }
  static void WriteFile(IStream* stream, const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Programs larger than 1 MiB go up in several writes, each continuing where the last one
    // ended.
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
      ULONG written = 0;
      ASSERT_EQ(stream->Write(buf.data(), static_cast<ULONG>(n), &written), S_OK);
      ASSERT_EQ(written, n);
    }
    fclose(f);
  }
  static bool Same(const std::string& a, const std::string& b) {
    // cmp ends with status 0 only if both files have the same bytes.
    return testsupport::ShellStatus("cmp -s '" + a + "' '" + b + "'") == 0;
  }
  static std::u16string Version(IqAdmin* admin) {
    com::Bstr v;
    EXPECT_EQ(admin->get_BinaryVersion(&v), S_OK);
    return v.Get() ? std::u16string(v.Get()) : std::u16string();
  }
  // Waits (bounded) for a service to run again without starting it: a stopped service is no
  // longer started by anyone, so a stop seen after the commit fails at once.
  static bool ComesToRun(const std::u16string& name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS ss{};
    // 6000 rounds of 20 ms give the service up to 120 seconds. A service seen stopped ends the
    // wait early and gives false.
    for (int i = 0; i < 6000 && svc && QueryServiceStatus(svc, &ss); ++i) {
      if (ss.dwCurrentState == SERVICE_RUNNING || ss.dwCurrentState == SERVICE_STOPPED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ss.dwCurrentState == SERVICE_RUNNING;
  }
  std::string old_, upload_;
};

// Takes one upload from opening to commit with a running and a stopped instance, so both sides of
// the restart rule are seen. The checks on the stream come before the data, because a commit
// closes it.
TEST_F(UpgradeTest, ACommittedUploadReplacesTheProgramAndRestartsOnlyTheRunningInstances) {
  com::ComPtr<IqAdmin> admin;
  LogOn(admin);
  CreateInstance(u"quviraUpRun");
  CreateInstance(u"quviraUpStop");
  CqvServiceAdminCOM* running = Find(u"quviraUpRun");
  ASSERT_NE(running, nullptr);
  ASSERT_EQ(running->EnsureRunning(), S_OK);
  DWORD pid = ProcessOf(u"quviraUpRun");
  EXPECT_EQ(Version(admin.Get()), W(QV_VERSION_THIS));

  com::ComPtr<IStream> stream = Upload(admin.Get());
  ASSERT_TRUE(stream);
  struct stat st {};
  ASSERT_EQ(lstat(upload_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Until the commit only the owner
  // may read or write the upload.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One upload at a time.
  com::ComPtr<IqAdmin> other = NewAdmin();
  // The second object is logged on too, so its refusal can only come from the upload in progress.
  ASSERT_EQ(Login(other.Get(), W(user_), Password()), S_OK);
  EXPECT_FALSE(Upload(other.Get(), E_FAIL));
  auto refused = Events(QVADMIN_EVENT_UPGRADE_FAILED);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].strings[0], u"Unable create storage for uploading new binary");
  // The members a stream does not offer, and seeks out of range.
  ULONG n = 0;
  char byte = 0;
  IStream* cloned = nullptr;
  EXPECT_EQ(stream->Read(&byte, 1, &n), E_NOTIMPL);
  EXPECT_EQ(stream->Stat(nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(stream->Clone(&cloned), E_NOTIMPL);
  LARGE_INTEGER far{}, zero{};
  // One more than the largest distance Seek accepts, 2147483647.
  far.QuadPart = 2147483648LL;
  EXPECT_EQ(stream->Seek(far, STREAM_SEEK_SET, nullptr), E_INVALIDARG);
  // The valid origins are 0, 1 and 2, so 3 is the first one refused.
  EXPECT_EQ(stream->Seek(zero, 3, nullptr), E_INVALIDARG);

  WriteFile(stream.Get(), QUVIRA_NEXT_PROGRAM);
  ASSERT_EQ(stream->Commit(0), S_OK);
  // The first commit took the file away from the stream, so later calls find none and fail.
  EXPECT_EQ(stream->Commit(0), E_UNEXPECTED);
  EXPECT_EQ(stream->Write(&byte, 1, &n), E_UNEXPECTED);
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), E_UNEXPECTED);

  EXPECT_TRUE(Same(bin_ + "/quvira", QUVIRA_NEXT_PROGRAM));
  EXPECT_EQ(Version(admin.Get()), W(QV_VERSION_NEXT));
  ASSERT_EQ(lstat((bin_ + "/quvira").c_str(), &st), 0);
  // The upload had mode 0600; the commit gave it the mode of the program it replaced.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The upload was renamed into the program's place, so nothing is left under its own name.
  EXPECT_NE(access(upload_.c_str(), F_OK), 0);
  EXPECT_EQ(Events(QVADMIN_EVENT_UPGRADED).size(), 1u);
  // The running instance was started again by the commit, on the new program; the stopped one
  // stays stopped.
  ASSERT_TRUE(ComesToRun(u"quviraUpRun"));
  DWORD newPid = ProcessOf(u"quviraUpRun");
  EXPECT_NE(newPid, pid);
  char exe[64];
  snprintf(exe, sizeof exe, "/proc/%u/exe", static_cast<unsigned>(newPid));
  // For a process still on a replaced file, Linux adds " (deleted)" to this link, so an exact
  // match shows that the new program runs.
  EXPECT_EQ(std::filesystem::read_symlink(exe).string(), bin_ + "/quvira");
  EXPECT_EQ(Status(Find(u"quviraUpStop")), VL_SERVICE_STOPPED);
}

// Tries a planted link, a leftover file, a stream released without a commit and a failed write.
// After them the program must be unchanged and the instance still in the same process.
TEST_F(UpgradeTest, FailedUploadsLeaveTheOldProgramInPlace) {
  com::ComPtr<IqAdmin> admin;
  LogOn(admin);
  CreateInstance(u"quviraUpKeep");
  CqvServiceAdminCOM* instance = Find(u"quviraUpKeep");
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(instance->EnsureRunning(), S_OK);
  DWORD pid = ProcessOf(u"quviraUpKeep");

  // A link planted at the upload's place is not followed.
  std::string target = root_ + "/planted";
  // The link's target does not exist, so following the link would create it, and the check below
  // would notice.
  ASSERT_EQ(symlink(target.c_str(), upload_.c_str()), 0);
  EXPECT_FALSE(Upload(admin.Get(), E_FAIL));
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink(upload_.c_str());

  // A leftover is replaced by an empty file of the owner's alone; released without a commit,
  // the upload goes.
  FILE* f = fopen(upload_.c_str(), "w");
  fputs("leftover of an earlier upload", f);
  fclose(f);
  // A wider mode than an upload has, so the 0600 seen later must belong to a new file.
  chmod(upload_.c_str(), 0644);
  {
    com::ComPtr<IStream> stream = Upload(admin.Get());
    ASSERT_TRUE(stream);
    struct stat st {};
    ASSERT_EQ(stat(upload_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<char> ones(1000, '1'), twos(10, '2');
    ULONG n = 0;
    ASSERT_EQ(stream->Write(ones.data(), 1000, &n), S_OK);
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos{};
    // Going back to the start makes the next write overwrite: ten of the 1000 ones become twos,
    // the size stays 1000, and the first 11 bytes are ten twos and a one.
    ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u);
    ASSERT_EQ(stream->Write(twos.data(), 10, &n), S_OK);
    ASSERT_EQ(stat(upload_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    std::string head(11, 0);
    FILE* r = fopen(upload_.c_str(), "rb");
    ASSERT_EQ(fread(head.data(), 1, 11, r), 11u);
    fclose(r);
    EXPECT_EQ(head, "22222222221");
  }
  // The stream was released at the end of the block without a commit, and its destructor deleted
  // the file.
  EXPECT_NE(access(upload_.c_str(), F_OK), 0);

  // A write that fails as on a full disk: the commit fails and replaces nothing.
  {
    com::ComPtr<IStream> stream = Upload(admin.Get());
    ASSERT_TRUE(stream);
    std::vector<char> data(128 * 1024, 'x');
    ULONG n = 0;
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which would end the test; when it is ignored,
    // the write fails with EFBIG instead.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again afterwards.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Of 131072 bytes the limit lets 65536 through, so this write ends short with S_FALSE. The
    // next one writes nothing and returns the error itself.
    HRESULT hrShort = stream->Write(data.data(), static_cast<ULONG>(data.size()), &n);
    HRESULT hrFull = stream->Write(data.data(), 1, &n);
    // Restored before the commit and the checks, which may write files of their own.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(hrShort, S_FALSE);
    EXPECT_EQ(hrFull, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    // The stream remembers its first failed write, so the commit returns that error and deletes
    // the upload before a service is stopped.
    EXPECT_EQ(stream->Commit(0), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  }
  EXPECT_TRUE(Same(bin_ + "/quvira", old_));
  EXPECT_NE(access(upload_.c_str(), F_OK), 0);
  EXPECT_EQ(ProcessOf(u"quviraUpKeep"), pid);  // never stopped for it
  EXPECT_EQ(Events(QVADMIN_EVENT_UPGRADED).size(), 0u);
}
#endif
