// Test fixture: a temporary platform root with its own registry and a real local account made
// for the test (needs root and the platform's PAM services), known to logons under the local
// domain "CORP".
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kxlink/greeting_check.h"
#include "registry/registry.h"
#include "win32/root.h"

namespace kxtest {

inline bool RunAccountTool(const std::string& command) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline std::string RandomPassword() {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out = "Kx";
  for (int i = 0; i < 20; ++i) out.push_back(kChars[static_cast<unsigned char>(random.get()) % (sizeof kChars - 1)]);
  return out;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Writes "AdminAccount" with raw bytes and a type, as a registry tool would.
inline void SetAdminAccountRaw(DWORD type, const std::vector<BYTE>& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"AdminAccount", 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The text with its terminator (and a second one for REG_MULTI_SZ).
inline std::vector<BYTE> WideBytes(const std::u16string& s, int terminators = 1) {
  std::u16string t = s;
  for (int i = 0; i < terminators; ++i) t.push_back(u'\0');
  const BYTE* p = reinterpret_cast<const BYTE*>(t.data());
  return std::vector<BYTE>(p, p + t.size() * sizeof(char16_t));
}

inline void SetAdminAccount(const std::u16string& account, DWORD type = REG_SZ) {
  SetAdminAccountRaw(type, WideBytes(account, type == REG_MULTI_SZ ? 2 : 1));
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-kxlink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    win32::ResetPlatformRootForTests();
  }
  void TearDown() override {
    if (created_) RunAccountTool("userdel -f " + user_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("VELTRANE_ROOT");
    unsetenv("VELTRANE_LOCAL_DOMAIN");
    win32::ResetPlatformRootForTests();
  }
  // A local account with a random password; skips the test where accounts cannot be made.
  void MakeAccount() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create accounts and read the shadow database";
    if (access("/etc/pam.d/veltrane-service", R_OK) != 0) GTEST_SKIP() << "PAM service missing: run scripts/setup.sh";
    static int counter = 0;
    user_ = "qvkx" + std::to_string(getpid()) + "x" + std::to_string(++counter);
    password_ = RandomPassword();
    if (getpwnam(user_.c_str())) RunAccountTool("userdel -f " + user_);
    ASSERT_TRUE(RunAccountTool("useradd -M -s /usr/sbin/nologin " + user_)) << "useradd " << user_;
    created_ = true;
    FILE* p = popen("chpasswd", "w");
    ASSERT_NE(p, nullptr);
    fprintf(p, "%s:%s\n", user_.c_str(), password_.c_str());
    ASSERT_EQ(pclose(p), 0);
  }

  std::string root_;
  std::string user_;
  std::string password_;
  bool created_ = false;
};

}  // namespace kxtest
