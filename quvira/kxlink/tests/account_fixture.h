// Test fixture: a temporary platform root with its own registry and a real local account made
// for the test (root and the platform's PAM services; a test fails where they are present and no
// account can be made), known to logons under the local domain "CORP".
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
#include "machine_settings.h"
#include "registry/registry.h"
#include "temp_platform_root.h"
#include "test_account.h"
#include "win32/root.h"

namespace kxtest {

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Writes "AdminAccount" with raw bytes and a type, as a registry tool would.
inline void SetAdminAccountRaw(DWORD type, const std::vector<BYTE>& bytes) {
  ASSERT_EQ(testsupport::WriteMachineValue(KX_PRODUCT_KEY, u"AdminAccount", type, bytes.data(),
                                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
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
    root_ = testsupport::EnterTempPlatformRoot("qv-kxlink");
    ASSERT_FALSE(root_.empty());
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
  }
  void TearDown() override {
    account_.Remove();
    unsetenv("VELTRANE_LOCAL_DOMAIN");
    testsupport::LeaveTempPlatformRoot(root_);
  }
  // A local account with a random password. Skips the test where accounts are not expected; fails
  // it where they are and none could be made.
  void MakeAccount() {
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
    static int counter = 0;
    user_ = "qvkx" + std::to_string(getpid()) + "x" + std::to_string(++counter);
    password_ = testsupport::RandomPassword();
    ASSERT_TRUE(account_.Make(user_, password_)) << account_.error();
  }

  std::string root_;
  std::string user_;
  std::string password_;
  testsupport::LocalAccount account_;
};

}  // namespace kxtest
