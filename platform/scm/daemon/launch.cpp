// Service processes: account lookup (passwd and shadow) and fork/exec with the channel.
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "inherited_channel.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/root.h"
#include "win32/strings.h"

// Turns the account and command line from a service's configuration into a running process.
// ResolveAccount looks up ids, home and groups, SplitCommandLine cuts the stored path into words,
// and Launch takes both results, forks, and hands back the pid with the daemon's end of a socket
// pair. Failures come back as Win32 error codes, success as 0. After success the caller owns the
// channel descriptor and has to wait for the process.
extern char** environ;

namespace veltraned {

namespace {

// An empty domain, ".", the host name, its part before the first dot, and the value of
// VELTRANE_LOCAL_DOMAIN all count as local. On host "node1.lan" both "node1.lan" and "node1"
// match.
bool IsLocalDomain(const std::u16string& domain) {
  if (domain.empty() || domain == u".") return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::u16string h = win32::FromUtf8(host);
    if (win32::EqualsNoCase(domain, h)) return true;
    size_t dot = h.find(u'.');
    if (dot != std::u16string::npos && win32::EqualsNoCase(domain, h.substr(0, dot))) return true;
  }
  const char* local = getenv("VELTRANE_LOCAL_DOMAIN");
  return local && *local && win32::EqualsNoCase(domain, win32::FromUtf8(local));
}

}  // namespace

bool IsLocalSystem(const std::u16string& account) {
  return account.empty() || win32::EqualsNoCase(account, u"LocalSystem") ||
         win32::EqualsNoCase(account, u".\\LocalSystem");
}

void SplitAccount(const std::u16string& account, std::u16string* domain, std::u16string* user) {
  size_t slash = account.find(u'\\');
  // Only the first backslash splits: "A\b\c" gives domain "A" and user "b\c".
  if (slash == std::u16string::npos) {
    domain->assign(u".");
    *user = account;
  } else {
    *domain = account.substr(0, slash);
    *user = account.substr(slash + 1);
  }
}

DWORD ResolveAccount(const std::u16string& account, Account* out) {
  *out = Account{};
  // The system account keeps the defaults of Account, with name and home empty; Launch puts in
  // "root" and "/root" for them.
  if (IsLocalSystem(account)) return 0;
  std::u16string domain, user;
  SplitAccount(account, &domain, &user);
  // Accounts of other domains are known to the system as "DOMAIN\user" (winbind, SSSD).
  std::string name = win32::ToUtf8(IsLocalDomain(domain) ? user : domain + u"\\" + user);
  if (user.empty()) return ERROR_SERVICE_LOGON_FAILED;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // For an unknown user getpwnam_r returns 0 and leaves found null, so both are tested.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return ERROR_SERVICE_LOGON_FAILED;
  // A locked password ("!") or an expired account may not run a service.
  std::vector<char> sbuf(16384);
  spwd sp{}, *sfound = nullptr;
  if (getspnam_r(name.c_str(), &sp, sbuf.data(), sbuf.size(), &sfound) == 0 && sfound) {
    if (sp.sp_pwdp && sp.sp_pwdp[0] == '!') return ERROR_SERVICE_LOGON_FAILED;
    // The shadow file counts expiry in days since 1970, hence the division by 86400. An expiry of
    // 20000 refuses the account from day 20000 on; a negative one means none.
    long today = static_cast<long>(time(nullptr) / 86400);
    if (sp.sp_expire >= 0 && sp.sp_expire <= today) return ERROR_SERVICE_LOGON_FAILED;
  }
  out->system = pw.pw_uid == 0;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->name = pw.pw_name;
  out->home = pw.pw_dir ? pw.pw_dir : "/";
  int n = 64;
  out->groups.resize(static_cast<size_t>(n));
  // With more than 64 groups the call returns -1 and sets n to the number needed, and the second
  // call uses that size. With 3 groups n becomes 3 and the last resize trims the list.
  if (getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &n) < 0) {
    out->groups.resize(static_cast<size_t>(n));
    getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &n);
  }
  out->groups.resize(static_cast<size_t>(n));
  return 0;
}

std::vector<std::string> SplitCommandLine(const std::u16string& image_path) {
  std::string s = win32::ToUtf8(image_path);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    std::string word;
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      // Without a closing quote the word runs to the end of the text; i then becomes size + 1,
      // which ends the outer loop.
      if (end == std::string::npos) end = s.size();
      word = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = s.find(' ', i);
      if (end == std::string::npos) end = s.size();
      word = s.substr(i, end - i);
      i = end;
    }
    out.push_back(word);
  }
  return out;
}

DWORD Launch(const std::vector<std::string>& argv, const Account& account, Launched* out) {
  if (argv.empty() || argv[0].empty()) return ERROR_FILE_NOT_FOUND;
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool keep = v.rfind("VELTRANE_", 0) == 0 || v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 ||
                v.rfind("TSAN_", 0) == 0 || v.rfind("LSAN_", 0) == 0 || v.rfind("LANG=", 0) == 0 ||
                v.rfind("TZ=", 0) == 0;
    // These two are left out here because they are added below with the daemon's own values; a
    // copy from the environment would come first in the list.
    if (keep && v.rfind(std::string(scm::detail::kChannelVariable) + "=", 0) != 0 &&
        v.rfind("VELTRANE_ROOT=", 0) != 0)
      env.push_back(v);
  }
  env.push_back("VELTRANE_ROOT=" + win32::PlatformRoot());
  env.push_back(std::string(scm::detail::kChannelVariable) + "=3");
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::string user = account.system ? "root" : account.name;
  std::string home = account.system ? "/root" : account.home;
  env.push_back("USER=" + user);
  env.push_back("LOGNAME=" + user);
  env.push_back("HOME=" + home);
  std::vector<char*> envp, args;
  // The pointers refer to the strings inside env, so nothing may be added to env from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& a : argcopy) args.push_back(a.data());
  args.push_back(nullptr);
  const char* program = argcopy[0].c_str();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  int report[2];  // the child writes errno here when exec fails; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(pair[0]);
    close(pair[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    close(report[0]);
    close(report[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (pid == 0) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    // The daemon blocks SIGTERM and others and ignores SIGPIPE. Both would last through exec, so
    // they are undone for the service.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    // Descriptors 3 (channel) and 4 (exec report) before everything else is closed.
    int chan = fcntl(pair[1], F_DUPFD, 10);
    // Copies at 10 and above cannot be overwritten when 3 and 4 are filled. dup2 leaves descriptor
    // 3 open across exec, while 4 closes on it.
    int rep = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    if (chan < 0 || rep < 0 || dup2(chan, 3) < 0 || dup3(rep, 4, O_CLOEXEC) < 0) _exit(126);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    close_range(5, ~0u, 0);
    if (!account.system) {
      // The order matters: after setuid the process may no longer change its groups or gid.
      if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
          setuid(account.uid) != 0) {
        err = EPERM;
        (void)!write(4, &err, sizeof err);
        _exit(126);
      }
    }
    if (chdir(home.c_str()) != 0 && chdir("/") != 0) {
    }
    umask(022);
    execve(program, args.data(), envp.data());
    err = errno;
    (void)!write(4, &err, sizeof err);
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the read below would never see the end
  // of the report pipe.
  close(pair[1]);
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // Bytes arrived, so the program did not run: the child is reaped here and its errno becomes a
  // Win32 error.
  if (n > 0) {
    close(pair[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (err == ENOENT || err == ENOTDIR) return ERROR_FILE_NOT_FOUND;
    if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
    return ERROR_BAD_FORMAT;
  }
  out->pid = pid;
  out->channel = pair[0];
  return 0;
}

}  // namespace veltraned
