// Real local accounts for tests that log on through PAM: made with useradd and chpasswd, removed
// with userdel. Where accounts are expected (root, and the platform's PAM services installed by
// scripts/setup.sh, as on CI) an account that cannot be made fails the test; elsewhere the tests
// that need one are skipped.
#pragma once

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// Root, with both PAM service files of the platform in place.
inline bool AccountsExpected() {
  return geteuid() == 0 && access("/etc/pam.d/veltrane-service", R_OK) == 0 &&
         access("/etc/pam.d/veltrane-interactive", R_OK) == 0;
}

// Why accounts are not expected here (the skip message).
inline const char* NoAccountsReason() {
  if (geteuid() != 0) return "needs root to make accounts and read the shadow database";
  return "the platform's PAM services are missing: run scripts/setup.sh";
}

// Whether an exit status of a shadow-utils tool means the account files were busy: 1 (the
// password files could not be locked or updated: useradd, userdel, chage, and every failure of
// chpasswd) or 10 (the group files: useradd, userdel, groupadd, groupdel). Parallel tests that
// make and remove accounts contend for those locks.
inline bool AccountFilesWereBusy(int exitStatus) { return exitStatus == 1 || exitStatus == 10; }

// Runs a shadow-utils command, retrying (up to about ten seconds) while the account files are
// busy; any other failure ends it at once. True on exit status 0; *pOutput (when given) gets
// what the last attempt printed.
inline bool RunAccountTool(const std::string& command, std::string* pOutput = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return false;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) output += buffer;
    const int status = pclose(p);
    if (pOutput) *pOutput = output;
    if (status == 0) return true;
    if (!WIFEXITED(status) || !AccountFilesWereBusy(WEXITSTATUS(status))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Sets the password of an account through chpasswd (the password goes on its standard input).
inline bool SetPassword(const std::string& login, const std::string& password, std::string* pError) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    FILE* p = popen("chpasswd 2>/dev/null", "w");
    if (!p) break;
    fprintf(p, "%s:%s\n", login.c_str(), password.c_str());
    const int status = pclose(p);
    if (status == 0) return true;
    if (!WIFEXITED(status) || !AccountFilesWereBusy(WEXITSTATUS(status))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pError) *pError = "chpasswd failed for " + login;
  return false;
}

// A random password of letters and digits that the system's password rules accept.
inline std::string RandomPassword(const std::string& prefix = "Kx") {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out = prefix;
  for (int i = 0; i < 20; ++i) out.push_back(kChars[static_cast<unsigned char>(random.get()) % (sizeof kChars - 1)]);
  return out;
}

// One local account without a home, for the life of the object.
class LocalAccount {
 public:
  LocalAccount() = default;
  ~LocalAccount() { Remove(); }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  // Makes the account (an older one of the name, left by a crashed run, goes first), a member of
  // the supplementary groups given (comma-separated, none when empty), and sets its password.
  // False with the reason in error() when either tool fails.
  bool Make(const std::string& login, const std::string& password, const std::string& groups = "") {
    Remove();
    m_login = login;
    m_password = password;
    RunAccountTool("userdel -f " + login + " 2>/dev/null; true");
    std::string output;
    if (!RunAccountTool("useradd -M -s /usr/sbin/nologin " + (groups.empty() ? "" : "-G " + groups + " ") + login,
                        &output)) {
      m_error = "useradd " + login + " failed: " + output;
      return false;
    }
    m_made = true;
    if (!SetPassword(login, password, &m_error)) return false;
    m_ready = true;
    return true;
  }
  void Remove() {
    if (m_made) RunAccountTool("userdel -f " + m_login);
    m_made = m_ready = false;
  }

  bool ready() const { return m_ready; }
  const std::string& login() const { return m_login; }
  const std::string& password() const { return m_password; }
  const std::string& error() const { return m_error; }

 private:
  std::string m_login;
  std::string m_password;
  std::string m_error;
  bool m_made = false;
  bool m_ready = false;
};

// A local account with neither home nor password, for tests that run processes as it (after
// fork, setgid and setuid), for the life of the object.
class PlainAccount {
 public:
  PlainAccount() = default;
  ~PlainAccount() { Remove(); }
  PlainAccount(const PlainAccount&) = delete;
  PlainAccount& operator=(const PlainAccount&) = delete;

  // Makes the account with useradd -M -N, a member of the supplementary groups given
  // (comma-separated, none when empty), and looks up its ids. False with the reason in error()
  // when useradd fails or the account cannot be found.
  bool Make(const std::string& login, const std::string& groups = "") {
    Remove();
    m_login = login;
    std::string output;
    if (!RunAccountTool("useradd -M -N " + (groups.empty() ? "" : "-G " + groups + " ") + login, &output)) {
      m_error = "useradd " + login + " failed: " + output;
      return false;
    }
    m_made = true;
    const struct passwd* pw = getpwnam(login.c_str());
    if (!pw) {
      m_error = login + " is not in the account database";
      return false;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    return true;
  }
  void Remove() {
    if (m_made) RunAccountTool("userdel " + m_login);
    m_made = false;
  }

  const std::string& login() const { return m_login; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }
  const std::string& error() const { return m_error; }

 private:
  std::string m_login;
  std::string m_error;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_made = false;
};

}  // namespace testsupport

// In a test: skips where accounts are not expected; fails where they are and none could be made.
#define QV_REQUIRE_ACCOUNT(account)                                                  \
  do {                                                                               \
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason(); \
    ASSERT_TRUE((account).ready()) << (account).error();                             \
  } while (0)
