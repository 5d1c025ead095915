// What the KX link's end-to-end tests share: the process globals on a temporary platform root
// (with "LogEnabled" = 1, so every trace line is formatted), a real local account that
// "AdminAccount" names, the XRPC server of the service on a loopback port with the KX test peer
// greeting it, and a connector that answers access checks from a table and records every event
// that reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/exconnector.h"
#include "kxpeer.h"
#include "win32/testclock.h"
#include "xrpc/xrpc_server.h"

namespace kxtest {

// The account of this test process: login, password, and whether it could be made (root only).
struct Account {
  std::string login;
  std::string password;
  bool made = false;
  std::string error;  // why it could not be made where accounts are expected
};
const Account& TestAccount();
// "AdminAccount" = "CORP\<login>" (REG_SZ).
void SetAdminAccountToTestAccount();
// Everything the trace log of this test process holds so far.
std::string TraceLogText();

// A copy of what an event carried when it reached the connector.
struct SeenEvent {
  LONG type = 0;
  std::u16string user;
  std::u16string domainUser;
  LONG mailId = 0;
  LONG sequence = 0;
  LONG state = 0;
  bool hasUserData = false;
  std::u16string userData;
  std::u16string subject;
  std::u16string text;
  ULONGLONG received = 0;
  LONG importance = 0, sensitivity = 0, msgType = 0, reason = 0;
  std::vector<BYTE> data;
};

class CTestConnector : public CExConnector {
 public:
  struct Answer {
    bool accept = false;
    std::u16string resolved;  // the address an acceptance resolves to
    LONG reason = 0;          // a refusal's reason
  };

  explicit CTestConnector(const WCHAR* szProfile, bool bLoggedOn = true);
  ~CTestConnector() override;

  // A stand-in for the real connector: no MAPI, no services watch.
  DWORD OnWait(HANDLE h) override { return CEventQueue::OnWait(h); }
  void OnStart() override {}
  void OnStop() override {}
  void OnEvent(CEvent* pEvent) override;

  void SetAnswer(const std::u16string& user, Answer answer);
  std::vector<SeenEvent> Events();
  bool WaitEvents(size_t n, int timeoutMs = 10000);
  int AccessChecks();
  // The user and domain user of every access check, in order.
  std::vector<std::pair<std::u16string, std::u16string>> AccessAsked();
  // Waits until n access checks have begun.
  bool WaitAccessChecks(int n, int timeoutMs = 10000);
  // Each access check takes this long before it answers.
  std::atomic<int> m_nAnswerDelayMs{0};

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::u16string, Answer> m_answers;
  std::vector<SeenEvent> m_events;
  int m_nAccessChecks = 0;
  std::vector<std::pair<std::u16string, std::u16string>> m_asked;
};

// One XRPC server of the service and the peers that talk to it. Tear-down ends every unit and
// stops every connector, so each test starts from an empty container and directory.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A connector registered in the directory (the directory holds it; the pointer stays valid
  // until tear-down).
  CTestConnector* AddConnector(const WCHAR* szProfile, bool bLoggedOn = true);
  // Connects the peer, greets with the test account and waits for the answer; returns the unit
  // id of the answer or -1.
  int Greet(kxpeer::Peer& peer, const std::string& name = "U1");
  // The calls of a member the peer received.
  static std::vector<kxpeer::Received_Call> CallsOf(kxpeer::Peer& peer, const std::string& member);
  // Waits until the peer has received n calls of a member.
  static bool WaitCallsOf(kxpeer::Peer& peer, const std::string& member, size_t n, int timeoutMs = 10000);
  // Skips where accounts are not expected, fails where the test account could not be made, and
  // points "AdminAccount" at it. Through REQUIRE_ACCOUNT, which also ends the test body.
  void RequireAccount();

  std::unique_ptr<XRPC_TCP_Server> m_server;
  uint16_t m_port = 0;
};

// The process on the test clock, starting at the given tick count, for the life of the object.
struct TestClockOn {
  explicit TestClockOn(DWORD startTick) { win32::testclock::Enable(startTick); }
  ~TestClockOn() { win32::testclock::Disable(); }
  TestClockOn(const TestClockOn&) = delete;
  TestClockOn& operator=(const TestClockOn&) = delete;
};

}  // namespace kxtest

// In a test body of a LinkTest: the test account, or the test ends here (skipped or failed).
#define REQUIRE_ACCOUNT()                   \
  do {                                      \
    RequireAccount();                       \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)
