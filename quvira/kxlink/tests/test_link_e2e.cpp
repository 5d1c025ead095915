// The KX link over XRPC against the KX test peer on loopback: greetings, registrations and their
// retries, voice-mail lists, voice data through IFileRW, log texts, mute units.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/event.h"
#include "host/module.h"
#include "host/userdatastg.h"
#include "kxlink/kxc_unit.h"
#include "kxlink/remote_file.h"
#include "kxlink/unit_container.h"
#include "link_fixture.h"
#include "win32/testclock.h"
#include "win32/time.h"

namespace {

using kxpeer::Fault;
using kxpeer::Peer;
using kxtest::CTestConnector;
using kxtest::LinkTest;
using kxtest::TestAccount;

// The number of threads asleep on the test clock once nothing is left to do: a count that holds
// for 200 ms of real time while the clock stands still.
int IdleSleepers() {
  int n = win32::testclock::Sleepers();
  for (int same = 0; same < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = win32::testclock::Sleepers();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

class Greeting : public LinkTest {};

TEST_F(Greeting, WrongDomainOrLoginIsWrongLoginAndWrongPasswordIsWrongPassword) {
  REQUIRE_ACCOUNT();
  Peer peer;
  ASSERT_TRUE(peer.connect(m_port));
  const std::string& login = TestAccount().login;
  const std::string& password = TestAccount().password;
  // Each refusal is answered on the new unit's own connection; the right account passes.
  ASSERT_TRUE(peer.send_greeting("U1", login, "corp2", "wrong"));  // wrong domain, no logon tried
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 1));
  ASSERT_TRUE(peer.send_greeting("U1", login + "x", "CORP", password));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 2));
  ASSERT_TRUE(peer.send_greeting("U1", login, "CORP", password + "x"));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 3));
  ASSERT_TRUE(peer.send_greeting("U1", login, "Corp", password));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 4));
  auto answers = CallsOf(peer, "respondToGreeting");
  EXPECT_EQ(answers[0].detail, "unit=1 status=1");
  EXPECT_EQ(answers[1].detail, "unit=1 status=1");
  EXPECT_EQ(answers[2].detail, "unit=1 status=2");
  EXPECT_EQ(answers[3].detail, "unit=1 status=0");
  // Every greeting built a unit of its own that connected back to both endpoints.
  EXPECT_EQ(peer.server_connections(), 4);
  EXPECT_EQ(peer.file_connections(), 4);
  // The trace log names the unit, domain and login, never the password.
  const std::string log = kxtest::TraceLogText();
  EXPECT_NE(log.find("unit->adminLogin=" + login), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
}

TEST_F(Greeting, EndpointsThatCannotBeReachedLeaveNoUnitAndEndTheConnection) {
  REQUIRE_ACCOUNT();
  Peer peer;
  ASSERT_TRUE(peer.connect(m_port));
  kxpeer::Endpoint closed = peer.server_endpoint();
  {
    Peer gone;  // a port that was just free
    closed.port = gone.server_port();
  }
  ASSERT_TRUE(peer.send_greeting_endpoints("U1", closed, peer.file_endpoint(), TestAccount().login, "CORP",
                                           TestAccount().password));
  EXPECT_TRUE(peer.wait_closed(10000));
  EXPECT_FALSE(UnitContainer::Instance()->Get(1));
  // The id it would have had is free again.
  Peer next;
  EXPECT_EQ(Greet(next), 1);
}

// A loopback port whose accept queue is full: a connect to it is neither accepted nor refused.
class FullListener {
 public:
  FullListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 0) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    m_port = ntohs(a.sin_port);
    // Connections that are never accepted fill the queue; later ones wait for an answer.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      poll(&p, 1, 200);
      m_clients.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : m_clients) close(c);
    close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::vector<int> m_clients;
};

TEST_F(Greeting, ConnectBackThatIsNeitherAcceptedNorRefusedGivesUpAfterTheConnectTimeout) {
  struct Restore {
    int saved = g_nKxConnectTimeout.exchange(200);
    ~Restore() { g_nKxConnectTimeout = saved; }
  } restore;
  FullListener full;
  ASSERT_NE(full.port(), 0);
  Peer peer;
  ASSERT_TRUE(peer.connect(m_port));
  kxpeer::Endpoint stuck = peer.server_endpoint();
  stuck.port = full.port();
  ASSERT_TRUE(peer.send_greeting_endpoints("U1", stuck, peer.file_endpoint(), "nobody", "CORP", "wrong"));
  // The failed connect ends the greeting's connection, as any endpoint that cannot be reached does.
  EXPECT_TRUE(peer.wait_closed(60000));
  EXPECT_FALSE(UnitContainer::Instance()->Get(1));
}

TEST_F(Greeting, PingReachesTheUnitOfTheAnnouncedEndpoints) {
  REQUIRE_ACCOUNT();
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(peer.send_ping("U1"));
  ASSERT_TRUE(WaitCallsOf(peer, "ping", 1));
  // A ping for endpoints no unit has is ignored; the greeting after it on the same connection is
  // answered once the ping has been handled.
  Peer stranger;
  ASSERT_TRUE(stranger.connect(m_port));
  ASSERT_TRUE(stranger.send_ping("X"));
  ASSERT_EQ(Greet(stranger, "X"), 2);
  EXPECT_TRUE(CallsOf(stranger, "ping").empty());
  EXPECT_EQ(CallsOf(peer, "ping").size(), 1u);
}

TEST_F(Greeting, ConnectorsAreReportedLoggedOnOrWithTheirStateRightAfterTheAnswer) {
  REQUIRE_ACCOUNT();
  AddConnector(u"P1", true);
  CTestConnector* pDown = AddConnector(u"P2", false);
  {
    CCsLock lock(pDown->m_csProcessing);
    pDown->m_strState = u"MAPILogonEx failed: 0x80040111";
  }
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(WaitCallsOf(peer, "logMessage", 2));
  auto calls = peer.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].member, "respondToGreeting");
  // Directory order is address order; the two texts are what tells them apart.
  std::vector<std::string> logs{calls[1].detail, calls[2].detail};
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs[0], "event=11 text=");
  EXPECT_EQ(logs[1], "event=12 text=MAPILogonEx failed: 0x80040111");
}

TEST_F(Greeting, SecondGreetingFromTheSameEndpointsEndsTheOldUnitAndKeepsItsId) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  Peer other;
  ASSERT_EQ(Greet(other, "OTHER"), 1);
  Peer peer;
  ASSERT_EQ(Greet(peer), 2);
  ASSERT_TRUE(peer.send_register(2, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(peer, "userRegistered", 1));
  EXPECT_EQ(CallsOf(peer, "userRegistered")[0].detail, "unit=2 user=alice");
  KXC_UnitPtr spOld = UnitContainer::Instance()->Get(2);
  ASSERT_TRUE(spOld);

  ASSERT_EQ(Greet(peer, "U1-again"), 2);
  // The old unit was closed: its user went to the connector as disconnected.
  ASSERT_TRUE(pConnector->WaitEvents(1));
  auto events = pConnector->Events();
  EXPECT_EQ(events[0].type, VLBE_USER_UNAVAILABLE);
  EXPECT_EQ(events[0].user, u"alice");
  EXPECT_EQ(events[0].domainUser, u"alice@corp.example");
  EXPECT_EQ(events[0].reason, UUR_KX_DISCONNECTED);
  EXPECT_TRUE(spOld->IsClosed());
  KXC_UnitPtr spNew = UnitContainer::Instance()->Get(2);
  ASSERT_TRUE(spNew);
  EXPECT_NE(spNew.Get(), spOld.Get());
  EXPECT_TRUE(spNew->IsGreeted());
  EXPECT_TRUE(UnitContainer::Instance()->Get(1));  // the other unit is untouched
  // A new greeting from new endpoints takes an id above all in use.
  Peer third;
  EXPECT_EQ(Greet(third, "THIRD"), 3);
}

TEST_F(Greeting, RequestsBeforeTheGreetingAreIgnoredAndTheirDataFreed) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  Peer peer;
  peer.add_file("/vm/1.wav", std::vector<uint8_t>(2500, 0x7F));
  ASSERT_TRUE(peer.connect(m_port));
  ASSERT_TRUE(peer.send_greeting("U1", TestAccount().login, "CORP", "not the password"));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 1));
  ASSERT_EQ(CallsOf(peer, "respondToGreeting")[0].detail, "unit=1 status=2");
  ASSERT_TRUE(peer.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(peer.send_voice_data(1, "alice", 7, 0, "/vm/1.wav", "s", "t", 0));
  ASSERT_TRUE(peer.send_mail_info(1, "alice", {{1, 1, 1, false}}));
  ASSERT_TRUE(peer.send_no_more(1, "alice"));
  ASSERT_TRUE(peer.send_unavailable(1, "alice", 1));
  // The same connection then greets with the right account: once that is answered, every request
  // before it has been handled.
  ASSERT_EQ(Greet(peer), 1);
  // No voice file was read for the refused unit; the data went with the request.
  EXPECT_TRUE(CallsOf(peer, "open").empty());
  EXPECT_TRUE(CallsOf(peer, "close").empty());
  EXPECT_EQ(pConnector->AccessChecks(), 0);
  EXPECT_TRUE(pConnector->Events().empty());
  EXPECT_TRUE(CallsOf(peer, "userRegistered").empty());
  EXPECT_TRUE(CallsOf(peer, "userUnavailable").empty());
}

class Registration : public LinkTest {};

TEST_F(Registration, NoConnectorAnswersReasonZeroThenRetriesEvery120sWithTheCutName) {
  REQUIRE_ACCOUNT();
  kxtest::TestClockOn clock(1000);
  CTestConnector* pConnector = AddConnector(u"P1", false);
  const std::string user50(50, 'u');
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(peer.send_register(1, user50, "CORP\\u"));
  ASSERT_TRUE(WaitCallsOf(peer, "userUnavailable", 1));
  EXPECT_EQ(CallsOf(peer, "userUnavailable")[0].detail, "unit=1 user=" + user50 + " reason=0");
  // The greeting's one log text (the connector is not logged on) may come after the answer.
  ASSERT_TRUE(WaitCallsOf(peer, "logMessage", 1));
  const size_t logsAfterGreeting = 1;

  const std::string retryText = "event=2 text=Trying to find MS exchange for '" + std::string(40, 'u') +
                                "' was not successful.";
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spUnit);
  // Every thread on the test clock asleep: the incoming worker has finished its round and noted
  // when, so the next advance is measured from there.
  const int idle = IdleSleepers();
  // A log event put on the unit's outgoing queue now goes out after anything a round put there.
  int marks = 0;
  auto logsAfterMark = [&]() -> std::vector<std::string> {
    const std::string mark = "event=99 text=mark" + std::to_string(++marks);
    const std::u16string text = u"mark" + std::u16string(1, static_cast<char16_t>(u'0' + marks));
    spUnit->Put(new CLogMessageEvent(99, text.c_str()), false, false);
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) {
      out.clear();
      for (auto& c : CallsOf(peer, "logMessage")) out.push_back(c.detail);
      if (!out.empty() && out.back() == mark) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      EXPECT_EQ(out.back(), mark);
      out.pop_back();
    }
    return out;
  };
  size_t logs = logsAfterGreeting;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // 120000 ms after the last check it is not due yet; one millisecond later it is.
    ASSERT_TRUE(win32::testclock::WaitForSleepers(idle));
    win32::testclock::Advance(120000);
    ASSERT_TRUE(win32::testclock::WaitForSleepers(idle));
    std::vector<std::string> sent = logsAfterMark();
    ASSERT_EQ(sent.size(), logs + marks - 1);
    win32::testclock::Advance(1);
    ASSERT_TRUE(WaitCallsOf(peer, "logMessage", logs + marks + 1));
    EXPECT_EQ(CallsOf(peer, "logMessage").back().detail, retryText);
    ++logs;
  }
  EXPECT_EQ(CallsOf(peer, "userUnavailable").size(), 1u);  // a retry sends no second answer

  // Once a connector accepts, the retry registers the user and the log texts stop.
  pConnector->SetAnswer(std::u16string(50, u'u'), {true, u"u@corp.example", 0});
  pConnector->m_bLoggedOn = true;
  ASSERT_TRUE(win32::testclock::WaitForSleepers(idle));
  win32::testclock::Advance(120001);
  ASSERT_TRUE(WaitCallsOf(peer, "userRegistered", 1));
  ASSERT_TRUE(win32::testclock::WaitForSleepers(idle));
  win32::testclock::Advance(120001);
  ASSERT_TRUE(win32::testclock::WaitForSleepers(idle));
  std::vector<std::string> sent = logsAfterMark();
  EXPECT_EQ(sent.size(), logs + marks - 1);
  std::u16string domain;
  EXPECT_TRUE(g_UserDataStg.GetByUserName(std::u16string(50, u'u').c_str(), &domain, nullptr, nullptr));
  EXPECT_EQ(domain, u"u@corp.example");
}

TEST_F(Registration, RetryUsesTheLatestDomainUserAndKeepsNamesThatDifferInCaseApart) {
  REQUIRE_ACCOUNT();
  kxtest::TestClockOn clock(1000);
  CTestConnector* pConnector = AddConnector(u"P1");  // logged on, knows nobody
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(peer.send_register(1, "bob", "CORP\\old"));
  ASSERT_TRUE(peer.send_register(1, "bob", "CORP\\new"));
  ASSERT_TRUE(peer.send_register(1, "Bob", "CORP\\Bob"));
  ASSERT_TRUE(WaitCallsOf(peer, "userUnavailable", 3));
  EXPECT_EQ(CallsOf(peer, "userUnavailable")[0].detail, "unit=1 user=bob reason=1");
  ASSERT_TRUE(pConnector->WaitAccessChecks(3));
  win32::testclock::Advance(120001);
  ASSERT_TRUE(pConnector->WaitAccessChecks(5));
  auto asked = pConnector->AccessAsked();
  ASSERT_EQ(asked.size(), 5u);
  // Key order is plain code-unit order: "Bob" before "bob".
  EXPECT_EQ(asked[3], std::make_pair(std::u16string(u"Bob"), std::u16string(u"CORP\\Bob")));
  EXPECT_EQ(asked[4], std::make_pair(std::u16string(u"bob"), std::u16string(u"CORP\\new")));
}

TEST_F(Registration, UserUnavailableFromTheKxSystemDropsAPendingRegistration) {
  REQUIRE_ACCOUNT();
  kxtest::TestClockOn clock(1000);
  CTestConnector* pConnector = AddConnector(u"P1");  // logged on, knows nobody
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(peer.send_register(1, "bob", "CORP\\bob"));
  ASSERT_TRUE(peer.send_unavailable(1, "bob", UUR_NOT_SPECIFIED));
  // Handled after the report: both registrations are then pending, or only carol's.
  ASSERT_TRUE(peer.send_register(1, "carol", "CORP\\carol"));
  ASSERT_TRUE(pConnector->WaitAccessChecks(2));
  ASSERT_TRUE(WaitCallsOf(peer, "userUnavailable", 2));
  win32::testclock::Advance(120001);
  ASSERT_TRUE(pConnector->WaitAccessChecks(3));
  // The retry's log text for carol follows every access check of the round.
  bool retried = false;
  for (int i = 0; i < 2000 && !retried; ++i) {
    for (auto& c : CallsOf(peer, "logMessage")) retried = retried || c.detail.find("'carol'") != std::string::npos;
    if (!retried) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(retried);
  auto asked = pConnector->AccessAsked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].first, u"carol");
  EXPECT_TRUE(pConnector->Events().empty());  // bob was never filed, so nothing was forwarded
}

TEST_F(Registration, RefusalOfALoggedOnConnectorGivesItsReason) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"bob", {false, u"", UUR_TOO_MANY_ACCOUNTS});
  Peer peer;
  ASSERT_EQ(Greet(peer), 1);
  ASSERT_TRUE(peer.send_register(1, "bob", "CORP\\bob"));
  ASSERT_TRUE(WaitCallsOf(peer, "userUnavailable", 1));
  EXPECT_EQ(CallsOf(peer, "userUnavailable")[0].detail, "unit=1 user=bob reason=2");
}

class VoiceMail : public LinkTest {
 protected:
  // A greeted unit 1 with user alice served by a connector.
  void Prepare(const std::string& unitName = "U1") {
    REQUIRE_ACCOUNT();
    if (IsSkipped() || HasFatalFailure()) return;
    m_pConnector = AddConnector(u"P1");
    m_pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
    ASSERT_EQ(Greet(m_peer, unitName), 1);
    ASSERT_TRUE(m_peer.send_register(1, "alice", "CORP\\alice"));
    ASSERT_TRUE(WaitCallsOf(m_peer, "userRegistered", 1));
  }
  // The next event the connector received, in order.
  kxtest::SeenEvent NextEvent() {
    EXPECT_TRUE(m_pConnector->WaitEvents(m_nSeen + 1));
    auto events = m_pConnector->Events();
    return m_nSeen < events.size() ? events[m_nSeen++] : kxtest::SeenEvent{};
  }

  Peer m_peer;
  CTestConnector* m_pConnector = nullptr;
  size_t m_nSeen = 0;
};

TEST_F(VoiceMail, VoiceDataIsFetchedInBlocksWithFlagsAndTimeMapped) {
  Prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<uint8_t> content(3500);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  m_peer.add_file("/vm/7.wav", content);
  m_peer.set_block_size(1000);
  ASSERT_TRUE(m_peer.send_voice_data(1, "alice", 7, 0x0026, "/vm/7.wav", "Subject", "Body", 0xFFFFFFFFu));
  kxtest::SeenEvent e = NextEvent();
  EXPECT_EQ(e.type, VLBE_VOICE_DATA);
  EXPECT_EQ(e.user, u"alice");
  EXPECT_EQ(e.domainUser, u"alice@corp.example");
  EXPECT_EQ(e.mailId, 7);
  EXPECT_EQ(e.subject, u"Subject");
  EXPECT_EQ(e.text, u"Body");
  EXPECT_EQ(e.importance, 1);
  EXPECT_EQ(e.sensitivity, 2);
  EXPECT_EQ(e.msgType, 2);
  EXPECT_EQ(e.received, 116444735990000000ull);  // one second before the epoch
  EXPECT_EQ(e.data, std::vector<BYTE>(content.begin(), content.end()));
  EXPECT_EQ(CallsOf(m_peer, "recv_block").size(), 4u);
  EXPECT_EQ(CallsOf(m_peer, "close").size(), 1u);
}

TEST_F(VoiceMail, EveryFileFaultGivesTheEventWithoutData) {
  Prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  m_peer.add_file("/vm/8.wav", std::vector<uint8_t>(3500, 0x55));
  m_peer.set_block_size(1000);
  struct Case {
    const char* name;
    Fault fault;
    uint32_t n, extra;
    const char* path;
  };
  const Case cases[] = {
      {"unknown file", Fault::none, 0, 0, "/vm/none.wav"},
      {"open fails", Fault::open_fails, 0, 0, "/vm/8.wav"},
      {"length fails", Fault::get_length_fails, 0, 0, "/vm/8.wav"},
      {"block fails after two", Fault::block_fails_after, 2, 0, "/vm/8.wav"},
      {"empty block", Fault::zero_length_block, 1, 0, "/vm/8.wav"},
      {"block past the length", Fault::oversized_block, 3, 10, "/vm/8.wav"},
      {"error status", Fault::error_status, 7, 0, "/vm/8.wav"},
      {"empty path", Fault::none, 0, 0, ""},
  };
  LONG mailId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_peer.set_fault(c.fault, c.n, c.extra);
    ASSERT_TRUE(m_peer.send_voice_data(1, "alice", ++mailId, 0, c.path, "S", "T", 0));
    kxtest::SeenEvent e = NextEvent();
    EXPECT_EQ(e.type, VLBE_VOICE_DATA);
    EXPECT_EQ(e.mailId, mailId);
    EXPECT_EQ(e.subject, u"S");
    EXPECT_TRUE(e.data.empty());
  }
  m_peer.set_fault(Fault::none);
  ASSERT_TRUE(m_peer.send_voice_data(1, "alice", 200, 0, "/vm/8.wav", "S", "T", 0));
  EXPECT_EQ(NextEvent().data.size(), 3500u);  // the unit still reads after every fault
}

TEST_F(VoiceMail, AFailedAllocationOfTheAnnouncedSizeGivesNoData) {
  Prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  m_peer.add_file("/vm/9.wav", std::vector<uint8_t>(100, 1));
  struct Restore {
    ~Restore() { g_pfnAllocVoiceBlock = saved; }
    void* (*saved)(size_t) = g_pfnAllocVoiceBlock;
  } restore;
  g_pfnAllocVoiceBlock = [](size_t) -> void* { return nullptr; };
  ASSERT_TRUE(m_peer.send_voice_data(1, "alice", 9, 0, "/vm/9.wav", "S", "T", 0));
  kxtest::SeenEvent e = NextEvent();
  EXPECT_EQ(e.mailId, 9);
  EXPECT_TRUE(e.data.empty());
}

TEST_F(VoiceMail, ListsAndStatesTravelBothWays) {
  Prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(m_peer.send_mail_info(1, "alice", {{1, 10, 1, false}, {2, 20, 2, true}, {3, 30, 3, false}}));
  ASSERT_TRUE(m_pConnector->WaitEvents(3));
  auto events = m_pConnector->Events();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].type, VLBE_VOICEMAIL_INFO);
    EXPECT_EQ(events[i].mailId, i + 1);
    EXPECT_EQ(events[i].sequence, (i + 1) * 10);
    EXPECT_EQ(events[i].state, i + 1);
    EXPECT_EQ(events[i].hasUserData, i == 1);
  }
  EXPECT_EQ(events[1].userData, u"exists");
  m_nSeen = 3;
  ASSERT_TRUE(m_peer.send_no_more(1, "alice"));
  EXPECT_EQ(NextEvent().type, VLBE_NO_MORE_VOICEMAILS);
  // An unknown unit id is ignored.
  ASSERT_TRUE(m_peer.send_no_more(9, "alice"));

  EXPECT_TRUE(SendVoiceMailInfo(u"alice@corp.example", 5, 50, VMS_READ, u"exists"));
  EXPECT_TRUE(SendVoiceMailInfo(u"ALICE@corp.example", 6, 60, VMS_DELETED, nullptr));
  EXPECT_TRUE(SendProvideVoiceData(u"alice@corp.example", 8));
  ASSERT_TRUE(WaitCallsOf(m_peer, "updateVoiceMailInfo", 2));
  ASSERT_TRUE(WaitCallsOf(m_peer, "requestVoiceData", 1));
  auto infos = CallsOf(m_peer, "updateVoiceMailInfo");
  EXPECT_EQ(infos[0].detail, "unit=1 user=alice count=1 5:50:2:1");
  EXPECT_EQ(infos[1].detail, "unit=1 user=alice count=1 6:60:3:0");
  EXPECT_EQ(CallsOf(m_peer, "requestVoiceData")[0].detail, "unit=1 user=alice mail=8");

  // A user the KX system reports unavailable leaves the directory and reaches the connector.
  ASSERT_TRUE(m_peer.send_unavailable(1, "alice", UUR_NOT_FOUND));
  kxtest::SeenEvent e = NextEvent();
  EXPECT_EQ(e.type, VLBE_USER_UNAVAILABLE);
  EXPECT_EQ(e.domainUser, u"alice@corp.example");
  EXPECT_FALSE(g_UserDataStg.GetByUserName(u"alice", nullptr, nullptr, nullptr));
}

TEST_F(VoiceMail, LogTextMarkerIsFilledWithTheUnitNameOnceAndCutAt255) {
  const std::string unitName(30, 'N');
  Prepare(unitName);
  if (IsSkipped() || HasFatalFailure()) return;
  const size_t before = CallsOf(m_peer, "logMessage").size();
  const std::u16string longTail(300, u'z');
  const win32::FmtArg noArgs[1] = {win32::FmtArg(0)};
  const win32::FmtArg tailArg[1] = {win32::FmtArg(longTail.c_str())};
  EXPECT_TRUE(SendLogMessageV(u"alice@corp.example", 40, u"KX = %%ls; KX = %%ls; 100%%", std::span(noArgs, 0)));
  // The directory cuts the text to 255 characters; the unit name then makes it longer again.
  EXPECT_TRUE(SendLogMessageV(u"alice@corp.example", 41, u"KX = %%ls%s", std::span(tailArg, 1)));
  EXPECT_TRUE(SendLogMessageV(u"alice@corp.example", 42, u"no marker %%ls 50%%", std::span(noArgs, 0)));
  ASSERT_TRUE(WaitCallsOf(m_peer, "logMessage", before + 3));
  auto logs = CallsOf(m_peer, "logMessage");
  EXPECT_EQ(logs[before].detail, "event=40 text=KX = " + unitName + "; KX = %ls; 100%");
  const std::string cut = "event=41 text=" + ("KX = " + unitName + std::string(300, 'z')).substr(0, 255);
  EXPECT_EQ(logs[before + 1].detail, cut);
  EXPECT_EQ(logs[before + 2].detail, "event=42 text=no marker %ls 50%");
}

class MuteUnit : public LinkTest {};

TEST_F(MuteUnit, BrokenServerConnectionMakesTheUnitMute) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  Peer caller;
  auto kx = std::make_unique<Peer>();
  kx->add_file("/vm/1.wav", std::vector<uint8_t>(10, 1));
  ASSERT_TRUE(caller.connect(m_port));
  ASSERT_TRUE(caller.send_greeting_endpoints("U1", kx->server_endpoint(), kx->file_endpoint(), TestAccount().login,
                                             "CORP", TestAccount().password));
  ASSERT_TRUE(WaitCallsOf(*kx, "respondToGreeting", 1));
  ASSERT_TRUE(caller.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(*kx, "userRegistered", 1));
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spUnit);

  // A connection that never greeted ends: its port is no unit's server endpoint, nothing changes.
  {
    Peer stranger;
    ASSERT_TRUE(stranger.connect(m_port));
    stranger.disconnect();
  }
  ASSERT_TRUE(caller.send_voice_data(1, "alice", 1, 0, "/vm/1.wav", "S", "T", 0));
  ASSERT_TRUE(pConnector->WaitEvents(1));
  EXPECT_FALSE(spUnit->IsMute());

  kx.reset();  // the KX side goes away with both of its endpoints
  for (int i = 0; i < 1000 && !spUnit->IsMute(); ++i) {
    EXPECT_TRUE(SendProvideVoiceData(u"alice@corp.example", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(spUnit->IsMute());
  EXPECT_EQ(spUnit->OnSendLogMessage(1, "ignored"), 0);
  // A mute unit reads no file and makes no event; it stays in the container and the directory.
  const size_t seen = pConnector->Events().size();
  pConnector->SetAnswer(u"carol", {true, u"carol@corp.example", 0});
  // The probe's unit is greeted on the caller's connection, so that its answer shows how far that
  // connection has got.
  Peer probe;
  ASSERT_TRUE(caller.send_greeting_endpoints("PROBE", probe.server_endpoint(), probe.file_endpoint(),
                                             TestAccount().login, "CORP", TestAccount().password));
  ASSERT_TRUE(WaitCallsOf(probe, "respondToGreeting", 1));
  ASSERT_EQ(CallsOf(probe, "respondToGreeting")[0].detail, "unit=2 status=0");
  ASSERT_TRUE(caller.send_voice_data(1, "alice", 2, 0, "", "S", "T", 0));
  ASSERT_TRUE(caller.send_register(2, "carol", "CORP\\carol"));  // answered after the above
  ASSERT_TRUE(WaitCallsOf(probe, "userRegistered", 1));
  EXPECT_EQ(pConnector->Events().size(), seen);
  EXPECT_EQ(UnitContainer::Instance()->Get(1).Get(), spUnit.Get());
  EXPECT_TRUE(g_UserDataStg.GetByUserName(u"alice", nullptr, nullptr, nullptr));
}

TEST_F(MuteUnit, ResetAndSendsOnOtherThreadsNeverMeetADeletedConnection) {
  REQUIRE_ACCOUNT();
  Peer peer;
  peer.add_file("/vm/1.wav", std::vector<uint8_t>(5000, 3));
  ASSERT_EQ(Greet(peer), 1);
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spUnit);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) spUnit->OnSendLogMessage(3, "x");
  });
  std::thread reader([&] {
    while (!stop) {
      ULONG cb = 0;
      BYTE* p = nullptr;
      if (!spUnit->FetchVoiceFile("/vm/1.wav", &cb, &p)) break;
      ::operator delete(p);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  spUnit->ResetConnections();
  stop = true;
  sender.join();
  reader.join();
  EXPECT_TRUE(spUnit->IsMute());
}

TEST_F(MuteUnit, GreetingsAgainWhileAnotherConnectionCallsTheUnitKeepEveryCallOnALiveUnit) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  Peer kx;  // the unit's two endpoints
  kx.add_file("/vm/1.wav", std::vector<uint8_t>(3000, 5));
  Peer greeter, caller;
  ASSERT_TRUE(greeter.connect(m_port));
  ASSERT_TRUE(caller.connect_from(m_port, 0x7F000002));  // a host that is not the unit's
  auto greet = [&] {
    return greeter.send_greeting_endpoints("U1", kx.server_endpoint(), kx.file_endpoint(), TestAccount().login,
                                           "CORP", TestAccount().password);
  };
  ASSERT_TRUE(greet());
  ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", 1));
  // Requests for unit 1 on one connection while the other ends and rebuilds unit 1 again and again:
  // each request finds a unit that stays alive until the request is done, and is ignored, as the
  // caller's host is not the unit's.
  std::atomic<bool> stop{false};
  std::thread requests([&] {
    for (uint32_t i = 0; i < 300 && !stop; ++i) {
      caller.send_register(1, "alice", "CORP\\alice");
      caller.send_voice_data(1, "alice", i, 0, "/vm/1.wav", "S", "T", 0);
      caller.send_mail_info(1, "alice", {{i, 1, 1, false}});
    }
  });
  constexpr size_t kGreetings = 8;
  for (size_t n = 2; n <= kGreetings; ++n) {
    ASSERT_TRUE(greet());
    ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", n));
  }
  stop = true;
  requests.join();
  for (const auto& c : CallsOf(kx, "respondToGreeting")) EXPECT_EQ(c.detail, "unit=1 status=0");
  // A greeting on the caller's connection is answered once every request before it is done.
  Peer callerUnit;
  ASSERT_TRUE(caller.send_greeting_endpoints("CALLER", callerUnit.server_endpoint(), callerUnit.file_endpoint(),
                                             TestAccount().login, "CORP", TestAccount().password));
  ASSERT_TRUE(WaitCallsOf(callerUnit, "respondToGreeting", 1, 60000));
  EXPECT_EQ(CallsOf(callerUnit, "respondToGreeting")[0].detail, "unit=2 status=0");
  EXPECT_TRUE(CallsOf(kx, "userRegistered").empty());
  EXPECT_TRUE(CallsOf(kx, "open").empty());
  EXPECT_EQ(pConnector->AccessChecks(), 0);
  EXPECT_TRUE(pConnector->Events().empty());
  // The last unit still serves the greeting connection.
  ASSERT_TRUE(greeter.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 1, 60000));
  EXPECT_EQ(CallsOf(kx, "userRegistered")[0].detail, "unit=1 user=alice");
  EXPECT_EQ(kx.server_connections(), static_cast<int>(kGreetings));
}

TEST_F(MuteUnit, GreetingsOnManyConnectionsAtOnceGetDistinctIds) {
  REQUIRE_ACCOUNT();
  constexpr int kPeers = 6;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>());
  std::vector<int> ids(kPeers, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i)
    threads.emplace_back([&, i] { ids[i] = Greet(*peers[i], "U" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(ids[i], i + 1);
}

}  // namespace
