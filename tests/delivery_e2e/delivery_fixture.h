// The world of the delivery tests: the real quvira program on the embedded store, in a platform
// root of its own, with the service's mailbox and profile, a local account that stands in for the
// KX system's login, and KX units of the test peer (tests/kxpeer) whose users have mailboxes.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxsystem.h"
#include "loopback_port.h"
#include "mailstore/mailbox_tool.h"
#include "mapi/embedded_store.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/root.h"

extern char** environ;

namespace delivery_test {

namespace fs = std::filesystem;

using kxpeer::Kx_Unit;
using kxpeer::Voice_Mail;
using testsupport::FreePort;
using testsupport::Listening;

inline constexpr int kLong = 240000;  // ms: generous, for the sanitizer build on a busy machine
inline constexpr int kLoadWait = 300000;  // ms: a step of a load test (within the suites' time-outs)

inline std::u16string Wide(const std::string& s) { return win32::FromUtf8(s); }

inline void SetValue(const std::u16string& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), cb), ERROR_SUCCESS);
  RegCloseKey(k);
}
inline void SetText(const std::u16string& key, const WCHAR* name, const std::u16string& text) {
  SetValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}
inline void SetDword(const std::u16string& key, const WCHAR* name, DWORD v) { SetValue(key, name, REG_DWORD, &v, 4); }

inline bool RunQuiet(const std::string& command) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A small voice file as a KX unit keeps it: RIFF WAVE of 8-bit mu-law samples at 8 kHz.
inline std::vector<uint8_t> MuLawWav(size_t samples) {
  std::vector<uint8_t> w(44 + samples + (samples & 1));
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    w[at] = static_cast<uint8_t>(v);
    w[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(&w[0], "RIFF", 4);
  put32(4, static_cast<uint32_t>(w.size() - 8));
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 7);  // mu-law
  put16(22, 1);
  put32(24, 8000);
  put32(28, 8000);
  put16(32, 1);
  put16(34, 8);
  std::memcpy(&w[36], "data", 4);
  put32(40, static_cast<uint32_t>(samples));
  for (size_t i = 0; i < samples; ++i) w[44 + i] = static_cast<uint8_t>(0x80 + (i * 7) % 0x7F);
  return w;
}

inline std::string Name(size_t unit, size_t user) { return "u" + std::to_string(unit) + "x" + std::to_string(user); }
inline std::string Smtp(const std::string& name) { return name + "@corp.example"; }

// What a user's Inbox holds: per mail id, the number of voice-mail messages and whether the last
// of them is read.
struct Inbox {
  std::map<LONG, int> copies;
  std::map<LONG, bool> read;
  HRESULT hr = S_OK;
};
inline Inbox ReadInbox(const std::string& name) {
  Inbox box;
  std::unique_ptr<mailstore::MailboxTool> tool;
  box.hr = mailstore::MailboxTool::Open(Wide(Smtp(name)), &tool);
  if (FAILED(box.hr)) return box;
  std::vector<mailstore::MessageSummary> list;
  box.hr = tool->List(u"Inbox", &list);
  for (const auto& m : list) {
    if (!m.voice_mail) continue;
    ++box.copies[m.voice_mail_id];
    box.read[m.voice_mail_id] = m.read;
  }
  return box;
}

// The program and the world it runs in: a platform root of its own, the store with its server, the
// service's mailbox and its profile, and a local account that stands in for the KX system's login.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/etc/pam.d/veltrane-service", R_OK) != 0)
      GTEST_SKIP() << "no local account can be made here for the greeting";
    // The store commits every change to disk: on a memory file system where there is one.
    std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qv-delivery-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);
    setenv("VELTRANE_ROOT", (m_dir + "/root").c_str(), 1);
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    win32::ResetPlatformRootForTests();
    m_program = m_dir + "/quvira";
    fs::copy_file(QUVIRA_PROGRAM, m_program);
    ASSERT_TRUE(MakeAccount());
    Run({"add-server", "EXSRV1"});
    Run({"add-account", "--server", "EXSRV1", "--account", "CORP\\qvsvc", "--smtp", "qvsvc@corp.example", "--admin"});
    Run({"add-profile", "Voice", "EXSRV1", "CORP\\qvsvc"});
    m_port = FreePort();
    const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\dlv";
    SetDword(key, u"Port", m_port);
    SetDword(key + u"\\Profiles\\Voice", u"Unused", 0);
    SetText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", u"CORP\\" + Wide(m_account));
  }
  void TearDown() override {
    StopProgram(false);
    m_units.clear();
    mapi::embedded::CloseStore();
    if (!m_account.empty()) RunQuiet("userdel -f " + m_account);
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    unsetenv("VELTRANE_ROOT");
    win32::ResetPlatformRootForTests();
  }

  void Run(const std::vector<std::string>& args) {
    std::string out, err;
    ASSERT_EQ(mailstore::RunCommand(args, &out, &err), 0) << args[0] << ": " << err;
  }
  bool MakeAccount() {
    std::string login = "qvdlv" + std::to_string(getpid());
    if (getpwnam(login.c_str())) RunQuiet("userdel -f " + login);
    if (!RunQuiet("useradd -M -s /usr/sbin/nologin " + login)) return false;
    m_account = login;
    m_password = "Qv" + std::to_string(getpid()) + "d7Rk";
    FILE* p = popen("chpasswd", "w");
    if (!p) return false;
    fprintf(p, "%s:%s\n", login.c_str(), m_password.c_str());
    return pclose(p) == 0;
  }
  void EnableLog(bool on) { SetDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", on ? 1 : 0); }
  std::string Log() {
    std::ifstream in(m_dir + "/vrel.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Users with mailboxes, each with `mails` voice mails (ids from 1; every third listed read).
  void AddUnits(size_t units, size_t users, size_t mails, size_t samples) {
    const std::vector<uint8_t> voice = MuLawWav(samples);
    for (size_t u = 0; u < units; ++u) {
      auto unit = std::make_unique<Kx_Unit>("KX" + std::to_string(u), voice);
      for (size_t n = 0; n < users; ++n) {
        const std::string name = Name(u, n);
        mapi::embedded::AccountInfo info;
        info.account = Wide("CORP\\" + name);
        info.smtp_address = Wide(Smtp(name));
        info.display_name = info.account;
        info.server = u"EXSRV1";
        ASSERT_EQ(mapi::embedded::AddAccount(info), S_OK) << name;
        std::vector<Voice_Mail> list;
        for (size_t m = 1; m <= mails; ++m) {
          Voice_Mail v;
          v.mail_id = static_cast<uint32_t>(1000 * u + m);
          v.state = m % 3 == 0 ? kxpeer::VMS_READ : kxpeer::VMS_UNREAD;
          list.push_back(v);
        }
        unit->add_user(name, "CORP\\" + name, list);
      }
      m_units.push_back(std::move(unit));
    }
  }

  // wait_ms: how long it may take to listen (it logs on to its profile first).
  void StartProgram(int wait_ms = 60000) {
    ASSERT_EQ(m_pid, -1);
    std::vector<std::string> args{m_program, "-Debug", "dlv"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&m_pid, m_program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < wait_ms / 10 && !Listening(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Listening(m_port)) << Alive() << "\n" << Log();
  }
  // Ends the program: SIGTERM and its exit status, or SIGKILL.
  int StopProgram(bool gently) {
    if (m_pid <= 0) return -1;
    kill(m_pid, gently ? SIGTERM : SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  }
  // Every unit greets and registers its users, whose voice mails are then each delivered
  // exactly once and asked for once, with the instance still running (a freeze watch that fired
  // would have ended it). Prints how long each step took.
  void RunLoad(size_t units, size_t users, size_t mails) {
    EnableLog(false);
    auto t0 = std::chrono::steady_clock::now();
    auto step = [&](const char* what) {
      auto t = std::chrono::steady_clock::now();
      std::printf("%s: %.1f s\n", what, std::chrono::duration<double>(t - t0).count());
      std::fflush(stdout);
      t0 = t;
    };
    ASSERT_NO_FATAL_FAILURE(AddUnits(units, users, mails, 160));
    step("mailboxes made");
    ASSERT_NO_FATAL_FAILURE(StartProgram(kLoadWait));
    step("program listening");
    ASSERT_NO_FATAL_FAILURE(Connect(kLoadWait));
    step("units greeted, users registered");
    const size_t total = Total();
    ASSERT_EQ(total, units * users * mails);
    ASSERT_TRUE(WaitDelivered(total, 3 * kLoadWait)) << Delivered() << " of " << total;
    step("voice mails delivered");
    size_t requests = 0;
    for (auto& unit : m_units) {
      EXPECT_EQ(unit->available_users(), users);
      for (const auto& user : unit->users())
        for (const Voice_Mail& m : user.mails) requests += static_cast<size_t>(m.data_requests);
    }
    EXPECT_EQ(requests, total);  // nothing was asked for twice
    ExpectEachOnceAndInStep();
    step("mailboxes checked");
    EXPECT_TRUE(Alive());
    EXPECT_EQ(StopProgram(true), 0);
  }
  bool Alive() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

  // Every unit greets (again) and registers its users.
  void Connect(int greeting_ms = 30000) {
    for (auto& unit : m_units) {
      unit->forget_availability();
      ASSERT_GE(unit->greet(m_port, m_account, "CORP", m_password, greeting_ms), 0);
      ASSERT_TRUE(unit->register_users());
    }
  }

  // Voice mails the service reported as made into messages, over all units.
  size_t Delivered() {
    size_t n = 0;
    for (auto& unit : m_units)
      for (const auto& user : unit->users())
        for (const Voice_Mail& m : user.mails) n += m.user_data ? 1 : 0;
    return n;
  }
  size_t Total() {
    size_t n = 0;
    for (auto& unit : m_units)
      for (const auto& user : unit->users()) n += user.mails.size();
    return n;
  }
  bool WaitDelivered(size_t n, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Delivered() < n) {
      if (std::chrono::steady_clock::now() > end || !Alive()) return false;
      // Each look copies every user of every unit: not too often under load.
      std::this_thread::sleep_for(std::chrono::milliseconds(Total() > 1000 ? 250 : 50));
    }
    return true;
  }

  // Every voice mail once in its user's Inbox, read exactly where the KX unit holds it read.
  void ExpectEachOnceAndInStep() {
    size_t checked = 0;
    for (auto& unit : m_units)
      for (const auto& user : unit->users()) {
        Inbox box = ReadInbox(user.name);
        ASSERT_EQ(box.hr, S_OK) << user.name;
        EXPECT_EQ(box.copies.size(), user.mails.size()) << user.name;
        for (const Voice_Mail& m : user.mails) {
          const LONG id = static_cast<LONG>(m.mail_id);
          EXPECT_EQ(box.copies[id], 1) << user.name << " mail " << id;
          EXPECT_TRUE(m.user_data) << user.name << " mail " << id;
          EXPECT_EQ(box.read[id], m.state == kxpeer::VMS_READ) << user.name << " mail " << id << " KX state " << m.state;
          ++checked;
        }
      }
    EXPECT_EQ(checked, Total());
  }

  std::string m_dir, m_program, m_account, m_password;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
  std::vector<std::unique_ptr<Kx_Unit>> m_units;
};

}  // namespace delivery_test
