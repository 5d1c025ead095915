// LogonUserW against real local accounts made for each test (needs root and the PAM services
// from scripts/setup.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logon/logon.h"
#include "test_account.h"
#include "win32/root.h"
#include "win32/sync.h"
#include "win32/testclock.h"

namespace {

using testsupport::RunAccountTool;

// Logs real local accounts on through LogonUserW and checks the token, the last error and what is
// left on disk. The fixture gives a test its own platform root and its own account with a random
// password, and removes both afterwards; it skips where accounts are not expected. Tests mostly go
// through the fixture's Logon helper, which widens ASCII and the one accented letter to UTF-16.
// Two tests log on from several threads, one of them with the platform's clock under test control,
// so that failure delays last until the test moves time on.
std::u16string Wide(const std::string& s) {
  // Test texts are ASCII, plus the one Latin-1 letter of the password.
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+00C0 to U+00FF are C3 and one more byte in UTF-8. For C3 A4 the low six bits are 0x24, and
    // 0xC0 | 0x24 is 0xE4.
    if (c == 0xC3 && i + 1 < s.size()) {
      out.push_back(static_cast<char16_t>(0xC0 | (static_cast<unsigned char>(s[++i]) & 0x3F)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RandomPassword() {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out = "P\xc3\xa4";  // a non-ASCII letter checks the conversion to UTF-8
  // sizeof counts the closing zero, so one is taken off to keep it out of the password; a byte
  // modulo 57 picks the character.
  for (int i = 0; i < 20; ++i) out.push_back(kChars[static_cast<unsigned char>(random.get()) % (sizeof kChars - 1)]);
  return out;
}

class PamLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves root_ empty, and TearDown, which still runs, then leaves the root settings
    // alone.
    if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
    char tmpl[] = "/tmp/qv-logon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    win32::ResetPlatformRootForTests();

    static int counter = 0;
    // The process id keeps test runs side by side apart, the counter the tests within one:
    // "qvlt1234x2" is the second account of process 1234.
    user_ = "qvlt" + std::to_string(getpid()) + "x" + std::to_string(++counter);
    password_ = RandomPassword();
    ASSERT_TRUE(account_.Make(user_, password_)) << account_.error();
  }
  void TearDown() override {
    account_.Remove();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      unsetenv("VELTRANE_ROOT");
      win32::ResetPlatformRootForTests();
    }
  }
  BOOL Logon(const std::string& user, const std::u16string& domain, const std::string& password, DWORD type,
             HANDLE* token) {
    std::u16string u = Wide(user), p = Wide(password);
    return LogonUserW(u.c_str(), domain.c_str(), p.c_str(), type, LOGON32_PROVIDER_DEFAULT, token);
  }

  std::string root_;
  std::string user_;
  std::string password_;
  testsupport::LocalAccount account_;
};

TEST_F(PamLogonTest, RightPasswordGivesATokenForTheAccountThatCloseHandleCloses) {
  passwd* pw = getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  for (DWORD type : {LOGON32_LOGON_SERVICE, LOGON32_LOGON_INTERACTIVE}) {
    SCOPED_TRACE(type);
    HANDLE token = nullptr;
    ASSERT_TRUE(Logon(user_, u".", password_, type, &token)) << GetLastError();
    ASSERT_NE(token, nullptr);
    logon::TokenUser who;
    ASSERT_TRUE(logon::QueryTokenUser(token, &who));
    EXPECT_EQ(who.uid, pw->pw_uid);
    EXPECT_EQ(who.name, user_);
    EXPECT_TRUE(CloseHandle(token));
    // The handle is dead after the first close: a second close fails, and so does asking for its
    // account.
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_FALSE(logon::QueryTokenUser(token, &who));
  }
}

TEST_F(PamLogonTest, HostNameAndConfiguredDomainNameTheLocalAccount) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  setenv("VELTRANE_LOCAL_DOMAIN", "CORPLOCAL", 1);
  for (const std::string& domain : {std::string(host), upper, std::string("corplocal")}) {
    SCOPED_TRACE(domain);
    HANDLE token = nullptr;
    EXPECT_TRUE(Logon(user_, Wide(domain), password_, LOGON32_LOGON_SERVICE, &token)) << GetLastError();
    if (token) CloseHandle(token);
  }
  unsetenv("VELTRANE_LOCAL_DOMAIN");
  // Another domain is asked about as DOMAIN\user, which no local account is.
  HANDLE token = nullptr;
  EXPECT_FALSE(Logon(user_, u"OTHERDOMAIN", password_, LOGON32_LOGON_SERVICE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  // LogonUserW clears the token before it does anything else, so a failed call leaves null here.
  EXPECT_EQ(token, nullptr);
}

TEST_F(PamLogonTest, WrongPasswordAndUnknownUserGiveLogonFailure) {
  HANDLE token = nullptr;
  EXPECT_FALSE(Logon(user_, u".", password_ + "x", LOGON32_LOGON_SERVICE, &token));
  EXPECT_EQ(GetLastError(), 1326u);
  EXPECT_EQ(token, nullptr);
  EXPECT_FALSE(Logon(user_ + "nobody", u".", password_, LOGON32_LOGON_INTERACTIVE, &token));
  EXPECT_EQ(GetLastError(), 1326u);
  // An empty password is a wrong password; a null one is a bad argument.
  EXPECT_FALSE(Logon(user_, u".", "", LOGON32_LOGON_SERVICE, &token));
  EXPECT_EQ(GetLastError(), 1326u);
}

TEST_F(PamLogonTest, ExpiredAccountIsToldOnlyWithTheRightPassword) {
  // Day 0 is 1 January 1970, so the account has long expired. The password is checked before the
  // account rules, which is why the wrong one below gets 1326 and not 1793.
  ASSERT_TRUE(RunAccountTool("chage -E 0 " + user_));
  HANDLE token = nullptr;
  EXPECT_FALSE(Logon(user_, u".", password_, LOGON32_LOGON_SERVICE, &token));
  EXPECT_EQ(GetLastError(), 1793u);
  EXPECT_FALSE(Logon(user_, u".", password_ + "x", LOGON32_LOGON_SERVICE, &token));
  EXPECT_EQ(GetLastError(), 1326u);
}

TEST_F(PamLogonTest, UnsupportedLogonTypeOrProviderIsAnInvalidParameter) {
  HANDLE token = nullptr;
  EXPECT_FALSE(Logon(user_, u".", password_, LOGON32_LOGON_NETWORK, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The helper fixes the provider and cannot pass a null password, so these calls go to LogonUserW
  // directly.
  std::u16string u = Wide(user_), p = Wide(password_);
  EXPECT_FALSE(LogonUserW(u.c_str(), u".", p.c_str(), LOGON32_LOGON_SERVICE, 3, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(LogonUserW(u.c_str(), u".", nullptr, LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_FALSE(LogonUserW(u.c_str(), u".", p.c_str(), LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, nullptr));
}

// The greeting check and the administrator's COM calls log on from several threads at once.
TEST_F(PamLogonTest, LogonsOnManyThreadsAtOnceEachGetTheirOwnAnswer) {
  // Threads only count mistakes; the verdict waits for the join.
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even threads give the right password and odd ones a wrong one, so 16 logons mix success
      // and failure.
      const bool right = i % 2 == 0;
      for (int round = 0; round < 2; ++round) {
        HANDLE token = nullptr;
        BOOL ok = Logon(user_, u".", right ? password_ : password_ + "x",
                        round == 0 ? LOGON32_LOGON_SERVICE : LOGON32_LOGON_INTERACTIVE, &token);
        if (right) {
          if (!ok || !token) ++wrongAnswers;
          if (token) CloseHandle(token);
        } else if (ok || token || GetLastError() != 1326u) {
          // The last error must belong to the thread: a logon elsewhere must not change the 1326
          // read here.
          ++wrongAnswers;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

// A wrong password's failure delay holds up its own caller only: a right logon completes while
// callers with wrong passwords still sit in their delays, which run on the test clock here.
TEST_F(PamLogonTest, FailureDelaysOfWrongPasswordsDoNotHoldUpARightLogon) {
  constexpr int kWrong = 4;
  // Must come before the threads start, or their delays would run on real time.
  win32::testclock::Enable();
  std::mutex lock;
  std::vector<std::string> order;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(what);
  };
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWrong; ++i) {
    threads.emplace_back([&] {
      HANDLE token = nullptr;
      if (Logon(user_, u".", password_ + "x", LOGON32_LOGON_SERVICE, &token) || GetLastError() != 1326u)
        ++wrongAnswers;
      record("wrong");
    });
  }
  // Every wrong logon has left PAM and sleeps out its delay; none has returned.
  const bool allDelaying = win32::testclock::WaitForSleepers(kWrong, 30000);
  HANDLE token = nullptr;
  // Were the transaction lock held during the delays, this logon would wait for it without end,
  // because time is moved on further down.
  const BOOL right = Logon(user_, u".", password_, LOGON32_LOGON_SERVICE, &token);
  record("right");
  if (token) CloseHandle(token);
  win32::testclock::Advance(10000);
  for (std::thread& t : threads) t.join();
  win32::testclock::Disable();

  EXPECT_TRUE(allDelaying);
  EXPECT_TRUE(right);
  EXPECT_EQ(wrongAnswers.load(), 0);
  // One entry for each of the 4 wrong logons and one for the right; a wrong count stops the test
  // before front() is read.
  ASSERT_EQ(order.size(), static_cast<size_t>(kWrong + 1));
  EXPECT_EQ(order.front(), "right");
}

// Whether any regular file in dir (and below it, when recursive) holds the bytes.
bool AnyFileHolds(const std::filesystem::path& dir, const std::string& bytes, bool recursive) {
  std::error_code ec;
  auto holds = [&](const std::filesystem::directory_entry& e) {
    if (!e.is_regular_file(ec)) return false;
    std::ifstream in(e.path(), std::ios::binary);
    // The file is read whole, so a match cannot be split between two reads.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(bytes) != std::string::npos;
  };
  if (recursive) {
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (holds(*it)) return true;
  } else {
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (holds(*it)) return true;
  }
  return false;
}

TEST_F(PamLogonTest, PasswordLeavesNoTraceInAnyFile) {
  HANDLE token = nullptr;
  ASSERT_TRUE(Logon(user_, u".", password_, LOGON32_LOGON_SERVICE, &token));
  CloseHandle(token);
  // The wrong password is the right one plus "x", so a search for the right one finds both.
  EXPECT_FALSE(Logon(user_, u".", password_ + "x", LOGON32_LOGON_INTERACTIVE, &token));
  // Whatever the platform wrote under its root, and whatever the test wrote beside it.
  (void)win32::PlatformRoot();
  std::u16string wide = Wide(password_);
  // The same 22 characters are 23 bytes in UTF-8 and 44 in UTF-16, with different values, so both
  // forms are searched for.
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  for (bool recursive : {true, false}) {
    std::filesystem::path dir = recursive ? std::filesystem::path(root_) : std::filesystem::current_path();
    SCOPED_TRACE(dir.string());
    EXPECT_FALSE(AnyFileHolds(dir, password_, recursive));
    EXPECT_FALSE(AnyFileHolds(dir, utf16, recursive));
  }
}

}  // namespace
