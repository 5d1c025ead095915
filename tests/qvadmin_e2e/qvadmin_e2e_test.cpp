// The administrator program as it is installed: "-Service" registers it and installs its
// service; COM activation starts that service through the daemon; a client logs on, creates a
// mailbox-service instance under a local account, starts it, reaches its manager through the
// registration the instance made, stops and removes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "com/combase.h"
#include "com/ptr.h"
#include "quvira.h"
#include "qvadmin.h"
#include "registry/registry.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "kx_peer_program.h"
#include "loopback_port.h"
#include "machine_settings.h"
#include "manager_daemon.h"
#include "service_config.h"
#include "temp_platform_root.h"
#include "test_account.h"
#include "variant_args.h"
#include "win32/root.h"

namespace {

std::u16string W(const std::string& s) { return win32::FromUtf8(s); }

using testsupport::arg::Missing;

// Each test gets its own platform root, manager daemon and local account, because the tests share
// machine-wide state: the registry, the service list and the mail store. With process id 4242 the
// account is "qvae4242" and its password "Pw-qvae4242-3e". The tests rebuild that password by hand
// as well as through Password(), so the pattern must change in all these places together.
class AdminProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends SetUp but TearDown still runs, with root_ empty and daemon_ at -1.
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
    root_ = testsupport::EnterTempPlatformRoot("qv-adm-e2e");
    ASSERT_FALSE(root_.empty());
    // Set before the daemon starts, so that it and the programs run later through the shell
    // inherit both variables.
    setenv("VELTRANE_SCM_DAEMON", VELTRANED_PROGRAM, 1);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    ASSERT_TRUE(testsupport::StartManagerDaemon(VELTRANED_PROGRAM, root_, "3000", &daemon_, true));

    user_ = "qvae" + std::to_string(getpid());
    // A member of the mail group, so that its instance opens the embedded store.
    const bool mailGroup = system("getent group veltrane-mail >/dev/null") == 0;
    ASSERT_TRUE(account_.Make(user_, "Pw-" + user_ + "-3e", mailGroup ? "veltrane-mail" : "")) << account_.error();
  }
  void TearDown() override {
    // The daemon stops first, while the account and the root directory it works with still exist.
    testsupport::StopManagerDaemon(&daemon_);
    account_.Remove();
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }
  int RunAdmin(const std::string& args) { return testsupport::ShellStatus(std::string(QVADMIN_PROGRAM) + " " + args); }
  // Runs qvctl with the given standard input; its exit code and what it wrote.
  static int Qvctl(const std::string& args, const std::string& input, std::string* output) {
    // The input stands in single quotes, so it must not hold one itself. A pipeline's status is
    // that of its last command, so the exit code is qvctl's and not printf's; error text is merged
    // into the output so that tests can search it.
    std::string cmd = "printf '%s\\n' '" + input + "' | " + QVCTL_PROGRAM + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    output->clear();
    char buf[512];
    while (fgets(buf, sizeof buf, p)) *output += buf;
    int rc = pclose(p);
    // -1 cannot be mistaken for an exit code, which lies between 0 and 255.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // An empty value means the fixture's bare user name, without a domain. A failed ASSERT returns
  // from this helper only, not from the test that called it.
  void SetAdminAccount(const std::u16string& value = u"") {
    const std::u16string account = value.empty() ? W(user_) : value;
    ASSERT_EQ(testsupport::WriteMachineText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", account), ERROR_SUCCESS);
  }
  static std::u16string Value(HKEY root, const std::u16string& key, const WCHAR* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<none>";
    WCHAR buf[300] = {};
    // Two bytes of the zeroed buffer are held back, so text stored without a terminator still ends
    // in a zero: 598 of 600 bytes can be filled, which is 299 characters.
    DWORD cb = sizeof buf - 2, type = 0;
    LONG err = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb);
    RegCloseKey(h);
    return err == ERROR_SUCCESS ? std::u16string(buf) : u"<none>";
  }
  static std::u16string Guid(const GUID& g) {
    // The braced text form takes 38 characters and a terminator.
    WCHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
  }
  std::u16string Password() const { return W("Pw-" + user_ + "-3e"); }

  std::string root_, user_;
  pid_t daemon_ = -1;
  testsupport::LocalAccount account_;
};

TEST_F(AdminProgram, RegistersItselfAndServesAnInstanceThroughCom) {
  // "-RegServer now" is no switch (the whole rest of the line must match): the program runs
  // and, not registered, ends with the registry's error.
  EXPECT_EQ(RunAdmin("-RegServer now"), ERROR_FILE_NOT_FOUND);
  // The rejected switch must not have registered anything on the way.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, u"CLSID\\" + Guid(CLSID_qvAdmin), u"AppID"), u"<none>");
  // Written with a slash and in lower case here, and as "-Service" in the other tests: both forms
  // must work.
  ASSERT_EQ(RunAdmin("/service"), 0);
  // COM goes from the class to its AppID key, and there finds which service to start and with what
  // parameters; the next checks follow the same path.
  std::u16string appid = Value(HKEY_CLASSES_ROOT, u"CLSID\\" + Guid(CLSID_qvAdmin), u"AppID");
  ASSERT_NE(appid, u"<none>");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, u"AppID\\" + appid, u"LocalService"), u"qvadmin");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, u"AppID\\" + appid, u"ServiceParameters"), u"-Service");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, u"Quvira.Register\\CurVer", nullptr), u"Quvira.Register.1");
  {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceW(scm, u"qvadmin", SERVICE_QUERY_CONFIG);
    ASSERT_NE(svc, nullptr);
    const std::vector<BYTE> buf = testsupport::ServiceConfigOf(svc);
    ASSERT_FALSE(buf.empty());
    // cfg points into buf, which must outlive it. The dependencies are a list of zero-terminated
    // strings, so the comparison below sees the first entry.
    auto* cfg = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(std::u16string(cfg->lpDependencies), u"RPCSS");
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
  ASSERT_NO_FATAL_FAILURE(SetAdminAccount());
  const std::u16string account = W(user_);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    // The inner block releases the interface pointers before CoUninitialize runs.
    com::ComPtr<IqAdmin> admin;
    ASSERT_EQ(CoCreateInstance(CLSID_qvAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IqAdmin,
                               reinterpret_cast<void**>(&admin)),
              S_OK);
    LONG count = -1;
    ASSERT_EQ(admin->get_ServicesCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    com::Bstr user(account.c_str()), password(Password().c_str()), wrong(u"wrong");
    // The refused log-on must leave the object usable, as the next call logs on through the same
    // pointer.
    EXPECT_EQ(admin->Login(user.Get(), wrong.Get()), HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
    ASSERT_EQ(admin->Login(user.Get(), password.Get()), S_OK);

    com::ComPtr<IqServiceAdmin> instance;
    ASSERT_EQ(admin->CreateNewService(26001, Missing(), Missing(), VARIANT_FALSE, &instance), S_OK);
    com::Bstr name;
    ASSERT_EQ(instance->get_Name(&name), S_OK);
    // The account was given without a domain, and the name shows it as local: "TARVIX Veltrane for
    // .\qvae4242".
    EXPECT_EQ(std::u16string(name.Get()), u"TARVIX Veltrane for .\\" + account);
    ASSERT_EQ(instance->Start(), S_OK);
    // The instance registers with the administrator once it runs; its manager is then reached.
    com::ComPtr<IqManager> manager;
    HRESULT hr = E_FAIL;
    // Up to 300 tries with 50 ms between them, about 15 seconds besides the calls themselves.
    for (int i = 0; i < 300; ++i) {
      hr = instance->get_Manager(&manager);
      if (hr == S_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(hr, S_OK);
    com::ComPtr<IqObjectCollection> servers;
    ASSERT_EQ(manager->get_ExchangeServers(&servers), S_OK);
    LONG n = -1;
    servers->get_Count(&n);
    EXPECT_EQ(n, 0);  // no profiles yet
    // Released before the stop, so that the test holds no references into the instance while it
    // shuts down.
    manager.Reset();
    servers.Reset();

    ASSERT_EQ(instance->Stop(), S_OK);
    for (int i = 0; i < 300; ++i) {
      // Preset to running, so a failed status call counts as not yet stopped. Stop may return
      // before the instance has ended, hence the wait before Remove.
      tagVL_SERVICE_STATUS st = VL_SERVICE_RUNNING;
      instance->get_Status(&st);
      if (st == VL_SERVICE_STOPPED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(instance->Remove(), S_OK);
    // Preset to true, so that a call that sets nothing cannot pass the check. The pointer must
    // still answer after its instance was removed.
    VARIANT_BOOL valid = VARIANT_TRUE;
    instance->get_Valid(&valid);
    EXPECT_EQ(valid, VARIANT_FALSE);
    admin->get_ServicesCount(&count);
    EXPECT_EQ(count, 0);
  }
  CoUninitialize();
  EXPECT_EQ(RunAdmin("-UnregServer"), 0);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, u"CLSID\\" + Guid(CLSID_qvAdmin), u"AppID"), u"<none>");
}

// Each Qvctl call is a new process that logs on afresh with the password from its standard input,
// so whatever one command leaves for the next is kept by the administrator.
TEST_F(AdminProgram, AnOperatorCreatesConfiguresStartsAndRemovesAnInstanceWithQvctl) {
  ASSERT_EQ(RunAdmin("-Service"), 0);
  SetAdminAccount();
  const std::string pw = "Pw-" + user_ + "-3e", name = "quvira" + user_;
  std::string out;
  EXPECT_EQ(Qvctl("list", "wrong", &out), 1);
  // 0x52E is 1326, ERROR_LOGON_FAILURE, the error the COM test gets from Login.
  EXPECT_NE(out.find("log-on: 0x8007052E"), std::string::npos) << out;
  EXPECT_NE(out.find("The logon of .\\" + user_ + " failed"), std::string::npos) << out;
  EXPECT_EQ(Qvctl("list", pw, &out), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(Qvctl("create 26002 manual", pw, &out), 0) << out;
  EXPECT_EQ(out, "created " + name + "\n");
  // Another port does not make another instance: the name comes from the account, so the second
  // create collides. 0x431 is 1073, ERROR_SERVICE_EXISTS.
  EXPECT_EQ(Qvctl("create 26003", pw, &out), 1);
  EXPECT_NE(out.find("0x80070431"), std::string::npos) << out;  // the instance exists
  ASSERT_EQ(Qvctl("configure " + name + " port=26004 start=auto log=1", pw, &out), 0) << out;
  ASSERT_EQ(Qvctl("list", pw, &out), 0) << out;
  // Both the port and the start type given at creation must have been replaced.
  EXPECT_EQ(out, name + "  stopped  port 26004  auto  .\\" + user_ + "  profiles 0\n");
  ASSERT_EQ(Qvctl("start " + name, pw, &out), 0) << out;
  bool registered = false;
  for (int i = 0; i < 100 && !registered; ++i) {
    ASSERT_EQ(Qvctl("registrations", pw, &out), 0) << out;
    // The whole output is compared, so a registration of any other instance would also keep this
    // from matching.
    registered = out == name + "  registered\n";
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(registered) << out;
  EXPECT_EQ(Qvctl("profiles " + name, pw, &out), 0) << out;
  // Exit code 2 marks an unknown command or instance name, against 1 for a refused log-on or
  // create.
  EXPECT_EQ(Qvctl("bogus", pw, &out), 2);
  EXPECT_EQ(Qvctl("remove quviraNobody", pw, &out), 2);
  // No stop command came before this, so remove has to cope with an instance that was started.
  ASSERT_EQ(Qvctl("remove " + name, pw, &out), 0) << out;
  ASSERT_EQ(Qvctl("list", pw, &out), 0) << out;
  EXPECT_EQ(out, "");
}

// The KX test peer, driven through its standard input and output.
class Peer : public testsupport::KxPeerProgram {
 public:
  Peer() : KxPeerProgram(KXPEER_PROGRAM) {}
};

// The operator's session of the README: an instance with a profile on the embedded store,
// started, serving a KX peer's user; the profile removed through the instance, which tells the
// peer the user is gone (profile removed); the instance removed.
TEST_F(AdminProgram, AProfileMadeThroughTheInstanceServesAKxUserUntilItIsRemoved) {
  // The arguments pass through a shell; the single quotes in them keep the backslash of an account
  // name.
  auto mailstore = [](const std::string& args) {
    return system((std::string(MAILSTORE_PROGRAM) + " " + args + " >/dev/null").c_str()) == 0;
  };
  ASSERT_TRUE(mailstore("add-server EXSRV1"));
  ASSERT_TRUE(mailstore("add-account --server EXSRV1 --account 'CORP\\qvsvc' --smtp qvsvc@corp.example --admin"));
  ASSERT_TRUE(mailstore("add-account --server EXSRV1 --account 'CORP\\ann' --smtp ann@corp.example --name 'Ann'"));
  ASSERT_EQ(RunAdmin("-Service"), 0);
  // SetUp made CORP the local domain, so this names the same local account. The domain then
  // becomes part of the service name: "quviraCORPqvae4242" rather than "quviraqvae4242".
  SetAdminAccount(W("CORP\\" + user_));
  const std::string pw = "Pw-" + user_ + "-3e", name = "quviraCORP" + user_;
  const int port = testsupport::FreePort();
  std::string out;
  ASSERT_EQ(Qvctl("create " + std::to_string(port) + " manual", pw, &out), 0) << out;
  // The instance is created with manual start and no start command follows, yet it must be
  // listening afterwards.
  ASSERT_EQ(Qvctl("profile-create " + name + " Voice EXSRV1 'CORP\\qvsvc'", pw, &out), 0) << out;
  ASSERT_EQ(Qvctl("profiles " + name, pw, &out), 0) << out;
  EXPECT_EQ(out, "Voice  server EXSRV1  mailbox CORP\\qvsvc\n");

  // The instance logs on to its profile before it listens, which takes long under ThreadSanitizer
  // on a loaded machine.
  for (int i = 0; i < 18000 && !testsupport::Listening(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(testsupport::Listening(port));
  Peer peer;
  // The peer's opening line is read first, so that it is not taken for the answer to a command.
  ASSERT_EQ(peer.Line().rfind("endpoints ", 0), 0u);
  ASSERT_EQ(peer.Command("connect " + std::to_string(port)), "ok");
  ASSERT_EQ(peer.Command("greet KX1 " + user_ + " CORP " + pw), "ok");
  ASSERT_TRUE(peer.Arrives("respondToGreeting", " status=0")) << peer.Seen();
  const std::string greeting = peer.Seen();
  const size_t at = greeting.find("unit=");
  ASSERT_NE(at, std::string::npos) << greeting;
  // Takes the text between "unit=" and the next blank or line end. With "unit=7 status=0" found at
  // 30, the blank is at 36, so one character is taken from 35. Seen() ends every call with a
  // newline, so an end is found even for a last field.
  const std::string unit = greeting.substr(at + 5, greeting.find_first_of(" \n", at) - at - 5);
  // %5C is the encoded backslash of CORP\ann.
  ASSERT_EQ(peer.Command("register " + unit + " 201 CORP%5Cann"), "ok");
  ASSERT_TRUE(peer.Arrives("userRegistered", "201")) << peer.Seen();

  ASSERT_EQ(Qvctl("profile-remove " + name + " Voice", pw, &out), 0) << out;
  // Arrives goes on after the call it last matched, so this must have come after userRegistered.
  EXPECT_TRUE(peer.Arrives("userUnavailable", "reason=7")) << peer.Seen();
  ASSERT_EQ(Qvctl("profiles " + name, pw, &out), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(Qvctl("remove " + name, pw, &out), 0) << out;
}

}  // namespace
