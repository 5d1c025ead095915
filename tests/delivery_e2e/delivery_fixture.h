// The world of the delivery tests: the real quvira program on the embedded store, in a platform
// root of its own, with the service's mailbox and profile, a local account that stands in for the
// KX system's login, and KX units of the test peer (tests/kxpeer) whose users have mailboxes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery_world.h"
#include "kxsystem.h"
#include "loopback_port.h"
#include "mailstore/mailbox_tool.h"
#include "mapi/embedded_store.h"
#include "quvira_program.h"
#include "test_account.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace delivery_test {

namespace fs = std::filesystem;

using kxpeer::Kx_Unit;
using kxpeer::Voice_Mail;
using testsupport::FreePort;
using testsupport::Listening;
using testsupport::MuLawWav;
using testsupport::SetDword;
using testsupport::SetText;

inline constexpr int kLong = 240000;  // ms: generous, for the sanitizer build on a busy machine
inline constexpr int kLoadWait = 300000;  // ms: a step of a load test (within the suites' time-outs)

inline std::u16string Wide(const std::string& s) { return win32::FromUtf8(s); }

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
    m_account = "qvdlv" + std::to_string(getpid());
    m_password = testsupport::RandomPassword("Qv");
    ASSERT_TRUE(m_localAccount.Make(m_account, m_password)) << m_localAccount.error();
    std::string error;
    ASSERT_TRUE(testsupport::MakeServiceMailbox(&error)) << error;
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
    m_localAccount.Remove();
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    unsetenv("VELTRANE_ROOT");
    win32::ResetPlatformRootForTests();
  }

  void EnableLog(bool on) { SetDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", on ? 1 : 0); }
  std::string Log() { return testsupport::TraceLog(m_dir); }

  // Users with mailboxes, each with `mails` voice mails (ids from 1; every third listed read).
  void AddUnits(size_t units, size_t users, size_t mails, size_t samples) {
    const std::vector<uint8_t> voice = MuLawWav(samples);
    for (size_t u = 0; u < units; ++u) {
      auto unit = std::make_unique<Kx_Unit>("KX" + std::to_string(u), voice);
      for (size_t n = 0; n < users; ++n) {
        const std::string name = Name(u, n);
        ASSERT_EQ(testsupport::AddMailbox(name), S_OK) << name;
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
    ASSERT_FALSE(m_run);
    m_run = testsupport::StartDebugRun(m_program, "dlv", m_port, wait_ms);
    ASSERT_GT(m_run->pid(), 0);
    ASSERT_TRUE(Listening(m_port)) << Alive() << "\n" << Log();
  }
  // Ends the program: SIGTERM and its exit status, or SIGKILL.
  int StopProgram(bool gently) {
    if (!m_run || m_run->pid() <= 0) return -1;
    m_run->Signal(gently ? SIGTERM : SIGKILL);
    const int status = m_run->Wait();
    m_run.reset();
    return status;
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
  bool Alive() { return m_run && m_run->pid() > 0 && waitpid(m_run->pid(), nullptr, WNOHANG) == 0; }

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
  testsupport::LocalAccount m_localAccount;
  uint16_t m_port = 0;
  std::unique_ptr<testsupport::ChildProgram> m_run;  // the program's debug run
  std::vector<std::unique_ptr<Kx_Unit>> m_units;
};

}  // namespace delivery_test
