// The installed system end to end, from a clean platform root: scripts/install.sh into a
// temporary prefix; the administrator started on demand; an instance under its administrator's
// own local account, started, given a profile, serving the KX test peer; reconfigured; upgraded
// to the next build (the running instance started again on it, a stopped one left alone); moved
// to a new administrator account with qvctl change-admin (the greeting check follows); the
// set-up's refusals; RemoveAll; and scripts/uninstall.sh, leaving nothing behind.
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kx_peer_program.h"
#include "loopback_port.h"
#include "registry/registry.h"
#include "scm/winsvc.h"
#include "test_account.h"
#include "version/version.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/root.h"

namespace {

namespace fs = std::filesystem;

std::u16string W(const std::string& s) { return win32::FromUtf8(s); }

struct Output {
  int rc = -1;
  std::string text;  // standard output and error together
};

// Runs a shell command with the given lines on its standard input.
Output Shell(const std::string& command, const std::vector<std::string>& input = {}) {
  std::string cmd = "printf '%s\\n'";
  for (const auto& line : input) cmd += " '" + line + "'";
  cmd += " | " + command + " 2>&1";
  Output out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out.text += buf;
  int status = pclose(p);
  out.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The version of a program file, read as the administrator reads it.
std::string FileVersion(const std::string& path) {
  std::u16string file = W(path);
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  std::vector<BYTE> buf(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, buf.data()) ||
      !VerQueryValueW(buf.data(), u"\\", reinterpret_cast<void**>(&info), &len))
    return "none";
  return win32::FormatToStringA("%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

// A service's state and process, straight from the service manager.
struct ServiceState {
  DWORD state = 0;  // 0: no such service
  DWORD pid = 0;
};
ServiceState QueryService(const std::string& name) {
  ServiceState s;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  SC_HANDLE svc = scm ? OpenServiceW(scm, W(name).c_str(), SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS ssp{};
  DWORD needed = 0;
  if (svc && QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp, &needed)) {
    s.state = ssp.dwCurrentState;
    s.pid = ssp.dwProcessId;
  }
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  return s;
}

// Waits (bounded; an instance under a sanitizer on a loaded machine starts slowly) until the
// service is in the state, or gone. Every command the test waits after has asked for the start
// before it returned, so a service found stopped while it should come to run has failed.
ServiceState WaitService(const std::string& name, DWORD until) {
  ServiceState s;
  for (int i = 0; i < 9000; ++i) {
    s = QueryService(name);
    if (s.state == until || s.state == 0 || (until == SERVICE_RUNNING && s.state == SERVICE_STOPPED)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

bool WaitListening(int port) {
  for (int i = 0; i < 18000 && !testsupport::Listening(static_cast<uint16_t>(port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return testsupport::Listening(static_cast<uint16_t>(port));
}

std::vector<std::string> SubKeys(HKEY root, const std::u16string& path) {
  std::vector<std::string> names;
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(win32::ToUtf8(std::u16string(name, cch)));
  }
  RegCloseKey(k);
  return names;
}

std::vector<std::string> Profiles(const std::string& account) {
  return SubKeys(HKEY_USERS, W(account) + u"\\Software\\TARVIX\\Veltrane\\MAPI\\Profiles");
}

std::string ProcessOwner(DWORD pid) {
  struct stat st {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return "none";
  return std::to_string(st.st_uid);
}
std::string Uid(const std::string& login) {
  Output o = Shell("id -u " + login);
  return o.text.empty() ? "?" : o.text.substr(0, o.text.find('\n'));
}

std::string Exe(DWORD pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Processes whose program is path or lies under it.
std::vector<std::string> ProcessesOf(const std::string& path) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    std::string exe = fs::read_symlink(p.path() / "exe", ec).string();
    if (!ec && (exe == path || exe.rfind(path + "/", 0) == 0))
      found.push_back(p.path().filename().string() + " " + exe);
  }
  return found;
}

std::string Groups() { return Shell("getent group veltrane-admin veltrane-mail | cut -d: -f1 | sort").text; }

class InstalledSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
    char tmpl[] = "/tmp/qv-installed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    chmod(tmp_.c_str(), 0755);  // the instances' accounts reach the platform root through it
    prefix_ = tmp_ + "/opt/veltrane";
    lib_ = prefix_ + "/lib/veltrane";
    root_ = tmp_ + "/state/veltrane";
    fs::create_directories(tmp_ + "/pam.d");
    fs::create_directories(tmp_ + "/units");
    const std::string tag = std::to_string(getpid());
    first_.Make("qvra" + tag, testsupport::RandomPassword());
    second_.Make("qvrb" + tag, testsupport::RandomPassword());
    ASSERT_TRUE(first_.ready()) << first_.error();
    ASSERT_TRUE(second_.ready()) << second_.error();
    groups_before_ = Groups();
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    setenv("VELTRANE_SCM_DAEMON", (prefix_ + "/sbin/veltraned").c_str(), 1);
    win32::ResetPlatformRootForTests();
  }
  void TearDown() override {
    if (!tmp_.empty()) {
      if (fs::exists(lib_ + "/install.manifest")) Uninstall();
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
    unsetenv("VELTRANE_ROOT");
    unsetenv("VELTRANE_SCM_DAEMON");
    win32::ResetPlatformRootForTests();
  }
  // The administrator is given as a bare local account name; KX greetings name it with the
  // local domain ".".
  Output Install() {
    return Shell(std::string("bash ") + SOURCE_DIR + "/scripts/install.sh --build " + BUILD_DIR + " --prefix " +
                 prefix_ + " --root " + root_ + " --pam-dir " + tmp_ + "/pam.d --unit-dir " + tmp_ +
                 "/units --admin " + first_.login() + " --no-systemd");
  }
  Output Uninstall() { return Shell(std::string("bash ") + SOURCE_DIR + "/scripts/uninstall.sh --prefix " + prefix_); }
  // qvctl of the installation, given the lines of its standard input (passwords).
  Output Qvctl(const std::string& args, const std::vector<std::string>& input) {
    return Shell(prefix_ + "/bin/qvctl " + args, input);
  }
  bool Mailstore(const std::string& args) { return Shell(prefix_ + "/bin/mailstore " + args).rc == 0; }

  std::string tmp_, prefix_, lib_, root_, groups_before_;
  testsupport::LocalAccount first_, second_;
};

// Greets the instance on port as login of the local domain; the greeting's status, and the unit
// it gave when it was accepted.
struct Greeting {
  std::string status = "none", unit, seen;
};
Greeting Greet(testsupport::KxPeerProgram& peer, int port, const testsupport::LocalAccount& as) {
  Greeting g;
  if (peer.Line().rfind("endpoints ", 0) != 0) return g;
  if (peer.Command("connect " + std::to_string(port)) != "ok") return g;
  if (peer.Command("greet KX1 " + as.login() + " . " + as.password()) != "ok") return g;
  bool answered = peer.Arrives("respondToGreeting", "status=");
  g.seen = peer.Seen();
  if (!answered) return g;
  size_t at = g.seen.find("unit=");
  size_t st = g.seen.find("status=");
  g.unit = g.seen.substr(at + 5, g.seen.find_first_of(" \n", at) - at - 5);
  g.status = g.seen.substr(st + 7, g.seen.find_first_of(" \n", st) - st - 7);
  return g;
}

TEST_F(InstalledSystem, ServesUpgradesMovesToANewAdministratorAndIsRemovedWithoutTrace) {
  Output out = Install();
  ASSERT_EQ(out.rc, 0) << out.text;
  const std::string a = first_.login(), b = second_.login();
  const std::string instance = "quvira" + a, moved = "quvira" + b;
  const std::vector<std::string> pwA{first_.password()};

  // The administrator is started on demand by the activation and reads the installed program.
  const std::string thisVersion = FileVersion(BUILD_DIR "/bin/quvira");
  const std::string nextVersion = FileVersion(QUVIRA_NEXT_PROGRAM);
  ASSERT_NE(thisVersion, nextVersion);
  out = Qvctl("version", pwA);
  ASSERT_EQ(out.text, thisVersion + "\n");

  // The mail server of the profiles, with the connector's mailboxes and a user's.
  ASSERT_TRUE(Mailstore("add-server EXSRV1"));
  ASSERT_TRUE(Mailstore("add-account --server EXSRV1 --account 'CORP\\qvsvc' --smtp qvsvc@corp.example --admin"));
  ASSERT_TRUE(Mailstore("add-account --server EXSRV1 --account 'CORP\\qvsvc2' --smtp qvsvc2@corp.example --admin"));
  ASSERT_TRUE(Mailstore("add-account --server EXSRV1 --account 'CORP\\ann' --smtp ann@corp.example --name Ann"));

  // An instance under the administrator's own account, started, with a profile, serving a user.
  int port = testsupport::FreePort();
  out = Qvctl("create " + std::to_string(port) + " manual", pwA);
  ASSERT_EQ(out.text, "created " + instance + "\n");
  ASSERT_EQ(Qvctl("start " + instance, pwA).rc, 0);
  ServiceState s = WaitService(instance, SERVICE_RUNNING);
  ASSERT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ProcessOwner(s.pid), Uid(a));
  out = Qvctl("profile-create " + instance + " Voice EXSRV1 'CORP\\qvsvc'", pwA);
  ASSERT_EQ(out.rc, 0) << out.text;
  EXPECT_EQ(Profiles(a), std::vector<std::string>{"Voice"});
  ASSERT_TRUE(WaitListening(port));
  {
    testsupport::KxPeerProgram peer(KXPEER_PROGRAM);
    Greeting g = Greet(peer, port, first_);
    ASSERT_EQ(g.status, "0") << g.seen;
    ASSERT_EQ(peer.Command("register " + g.unit + " 201 CORP%5Cann"), "ok");
    EXPECT_TRUE(peer.Arrives("userRegistered", "201")) << peer.Seen();
  }

  // Reconfigured: a new port, taken at the restart it causes; the user is served there.
  int newPort = testsupport::FreePort();
  while (newPort == port) newPort = testsupport::FreePort();
  out = Qvctl("configure " + instance + " port=" + std::to_string(newPort), pwA);
  ASSERT_EQ(out.text, "configure " + instance + ": done\n");
  ASSERT_EQ(WaitService(instance, SERVICE_RUNNING).state, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitListening(newPort));
  port = newPort;
  out = Qvctl("list", pwA);
  EXPECT_EQ(out.text, instance + "  running  port " + std::to_string(port) + "  manual  .\\" + a + "  profiles 1\n");
  {
    testsupport::KxPeerProgram peer(KXPEER_PROGRAM);
    Greeting g = Greet(peer, port, first_);
    ASSERT_EQ(g.status, "0") << g.seen;
    ASSERT_EQ(peer.Command("register " + g.unit + " 201 CORP%5Cann"), "ok");
    EXPECT_TRUE(peer.Arrives("userRegistered", "201")) << peer.Seen();
  }

  // Upgraded to the next build: the running instance starts again on the new file, under its
  // account; a stopped instance (of the second account) stays stopped.
  const int stoppedPort = testsupport::FreePort();
  out = Qvctl("create " + std::to_string(stoppedPort) + " manual '.\\" + b + "'", {first_.password(), second_.password()});
  ASSERT_EQ(out.text, "created " + moved + "\n");
  const DWORD before = QueryService(instance).pid;
  out = Qvctl(std::string("upgrade ") + QUVIRA_NEXT_PROGRAM, pwA);
  ASSERT_EQ(out.text, "upgraded to " + nextVersion + "\n");
  EXPECT_EQ(Shell(std::string("cmp ") + QUVIRA_NEXT_PROGRAM + " " + lib_ + "/quvira").rc, 0);
  EXPECT_FALSE(fs::exists(lib_ + "/quvira.upg"));
  s = WaitService(instance, SERVICE_RUNNING);
  ASSERT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(s.pid, before);
  EXPECT_EQ(Exe(s.pid), lib_ + "/quvira");
  EXPECT_EQ(ProcessOwner(s.pid), Uid(a));
  EXPECT_EQ(QueryService(moved).state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Qvctl("version", pwA).text, nextVersion + "\n");
  ASSERT_EQ(Qvctl("remove " + moved, pwA).rc, 0);
  ASSERT_TRUE(WaitListening(port));

  // Moved to the second account, which becomes the administrator: the instance runs under it
  // with its profile in that account's store, and greetings must name it.
  ASSERT_EQ(Shell("usermod -a -G veltrane-mail " + b).rc, 0);  // its instance opens the mail store
  out = Qvctl("change-admin '.\\" + b + "' 'CORP\\qvsvc2'", {second_.password()});
  ASSERT_EQ(out.text, "administrator account changed to .\\" + b + "\n");
  EXPECT_EQ(WaitService(instance, 0).state, 0u);  // deleted once its process ended
  s = WaitService(moved, SERVICE_RUNNING);
  ASSERT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ProcessOwner(s.pid), Uid(b));
  EXPECT_EQ(Profiles(a), std::vector<std::string>{});
  EXPECT_EQ(Profiles(b), std::vector<std::string>{"Voice"});
  const std::vector<std::string> pwB{second_.password()};
  out = Qvctl("list", pwB);
  EXPECT_EQ(out.text, moved + "  running  port " + std::to_string(port) + "  manual  .\\" + b + "  profiles 1\n");
  EXPECT_EQ(Qvctl("profiles " + moved, pwB).text, "Voice  server EXSRV1  mailbox CORP\\qvsvc2\n");
  EXPECT_EQ(Qvctl("-u '.\\" + a + "' list", pwA).rc, 1);  // the old administrator no longer logs on
  ASSERT_TRUE(WaitListening(port));
  {
    testsupport::KxPeerProgram peer(KXPEER_PROGRAM);
    EXPECT_EQ(Greet(peer, port, first_).status, "1");  // the old administrator: wrong login
  }
  {
    testsupport::KxPeerProgram peer(KXPEER_PROGRAM);
    Greeting g = Greet(peer, port, second_);
    ASSERT_EQ(g.status, "0") << g.seen;
    ASSERT_EQ(peer.Command("register " + g.unit + " 201 CORP%5Cann"), "ok");
    EXPECT_TRUE(peer.Arrives("userRegistered", "201")) << peer.Seen();
  }

  // The set-up's account test needs administrator rights: refused for a plain account.
  out = Shell("setpriv --reuid=" + b + " --regid=" + b + " --clear-groups " + prefix_ + "/bin/qvctl check-account '.\\" +
                  b + "'",
              pwB);
  EXPECT_EQ(out.rc, 1);
  EXPECT_NE(out.text.find("0x80070005"), std::string::npos) << out.text;
  EXPECT_EQ(Qvctl("check-account '.\\" + b + "'", pwB).text, "account .\\" + b + ": password accepted\n");

  // RemoveAll: the instance stopped, its profile, service and settings gone.
  out = Qvctl("remove-all", {});
  ASSERT_EQ(out.text, "every instance removed\n");
  EXPECT_EQ(Qvctl("counts", {}).text, "0 instances, 0 running\n");
  EXPECT_EQ(WaitService(moved, 0).state, 0u);
  EXPECT_EQ(Profiles(b), std::vector<std::string>{});
  EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\Services"), std::vector<std::string>{});
  for (const std::string& name : SubKeys(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services"))
    EXPECT_NE(strncasecmp(name.c_str(), "quvira", 6), 0) << name;
  for (int i = 0; i < 6000 && !ProcessesOf(lib_ + "/quvira").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ProcessesOf(lib_ + "/quvira"), std::vector<std::string>{});

  // The uninstall: nothing of the installation is left.
  out = Uninstall();
  ASSERT_EQ(out.rc, 0) << out.text;
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(tmp_ + "/opt"));
  EXPECT_FALSE(fs::exists(tmp_ + "/state"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmp_)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{tmp_ + "/pam.d", tmp_ + "/units"}));
  EXPECT_EQ(ProcessesOf(tmp_), std::vector<std::string>{});
  EXPECT_EQ(Groups(), groups_before_);
}

}  // namespace
