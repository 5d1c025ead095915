// The KX link on its own, with a peer class that records its send operations: the greeting's
// answers and locks, requests before the greeting, and the COM peer's form of voice data.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "host/userdatastg.h"
#include "kxlink/kxlink.h"
#include "link_fixture.h"
#include "win32/time.h"

namespace {

using kxtest::CTestConnector;
using kxtest::TestAccount;

class CRecordingLink : public CKxLink {
 public:
  ~CRecordingLink() override { Close(); }

  HRESULT OnGreeting(LONG nResponse) override {
    // Whether another thread could take the outgoing queue's lock while the answer goes out.
    BOOL bFree = FALSE;
    std::thread probe([&] {
      bFree = TryEnterCriticalSection(&m_cs);
      if (bFree) LeaveCriticalSection(&m_cs);
    });
    probe.join();
    Add("greeting " + std::to_string(nResponse) + (bFree ? " unlocked" : " locked"));
    return 0;
  }
  HRESULT OnUserAvailable(const char* szUser, const char*, const char*) override {
    return Add(std::string("available ") + szUser);
  }
  HRESULT OnUserUnavailable(const char* szUser, LONG nReason) override {
    return Add(std::string("unavailable ") + szUser + " " + std::to_string(nReason));
  }
  HRESULT OnVoiceMailInfo(const char* szUser, LONG nMailId, LONG, LONG, const char*) override {
    return Add(std::string("info ") + szUser + " " + std::to_string(nMailId));
  }
  HRESULT OnProvideVoiceData(const char* szUser, LONG nMailId) override {
    return Add(std::string("provide ") + szUser + " " + std::to_string(nMailId));
  }
  HRESULT OnSendLogMessage(LONG nId, const char* szText) override {
    return Add("log " + std::to_string(nId) + " " + szText);
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sent;
  }

 private:
  HRESULT Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m_lock);
    m_sent.push_back(s);
    return 0;
  }
  std::mutex m_lock;
  std::vector<std::string> m_sent;
};

class Link : public kxtest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    m_pLink = new CRecordingLink();
    ASSERT_TRUE(m_pLink->Start());
  }
  void TearDown() override {
    m_pLink->Close();
    m_pLink->Release();
    LinkTest::TearDown();
  }
  void GreetRight() { m_pLink->Greeting("U1", "CORP", TestAccount().login.c_str(), TestAccount().password.c_str()); }

  CRecordingLink* m_pLink = nullptr;
};

TEST_F(Link, RefusalIsAnsweredAfterTheLockAndTheNextGreetingIsCheckedAgain) {
  REQUIRE_ACCOUNT();
  m_pLink->Greeting("U1", "OTHER", TestAccount().login.c_str(), TestAccount().password.c_str());
  m_pLink->Greeting("U1", "CORP", TestAccount().login.c_str(), "wrong");
  EXPECT_FALSE(m_pLink->IsGreeted());
  GreetRight();
  EXPECT_TRUE(m_pLink->IsGreeted());
  // A greeted link answers no further greeting.
  GreetRight();
  EXPECT_EQ(m_pLink->Sent(), (std::vector<std::string>{"greeting 1 unlocked", "greeting 2 unlocked",
                                                       "greeting 0 unlocked"}));
  EXPECT_EQ(m_pLink->m_strUnitName, u"U1");
}

TEST_F(Link, RequestsBeforeTheGreetingMakeNoEventAndFreeTheirData) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  m_pLink->RegisterUser("alice", "CORP\\alice");
  m_pLink->VoiceMailInfo("alice", 1, 1, 1, nullptr);
  // Blocks handed over before the greeting are freed (LeakSanitizer checks).
  m_pLink->VoiceData("alice", 2, "s", 25569.5, "t", 0, 0, 0, 16, static_cast<BYTE*>(::operator new(16)));
  m_pLink->VoiceDataUnixTime("alice", 3, "s", 0, "t", 0, 0, 0, 16, static_cast<BYTE*>(::operator new(16)));
  GreetRight();
  m_pLink->RegisterUser("alice", "CORP\\alice");
  // The registration after the greeting is the first thing the connector is asked.
  for (int i = 0; i < 1000 && m_pLink->Sent().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The log text leaves on the outgoing worker, the registration's answer on the incoming one.
  std::vector<std::string> sent = m_pLink->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "greeting 0 unlocked");
  std::sort(sent.begin() + 1, sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"greeting 0 unlocked", "available alice", "log 11 "}));
  EXPECT_EQ(pConnector->AccessChecks(), 1);
  EXPECT_TRUE(pConnector->Events().empty());
}

TEST_F(Link, ComVoiceDataTakesItsDateAsUtcAndKeepsTheBlock) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  GreetRight();
  m_pLink->RegisterUser("alice", "CORP\\alice");
  BYTE* pBlock = static_cast<BYTE*>(::operator new(3));
  pBlock[0] = 1, pBlock[1] = 2, pBlock[2] = 3;
  m_pLink->VoiceData("alice", 5, nullptr, 25569.5, nullptr, 2, 3, 1, 3, pBlock);
  // A block with size 0 is not taken over by the event; the link frees it.
  m_pLink->VoiceData("alice", 6, "s", 25569.5, "t", 0, 0, 0, 0, static_cast<BYTE*>(::operator new(8)));
  ASSERT_TRUE(pConnector->WaitEvents(2));
  auto events = pConnector->Events();
  EXPECT_EQ(events[0].received, 116445168000000000ull);
  EXPECT_EQ(events[0].subject, u"");
  EXPECT_EQ(events[0].importance, 2);
  EXPECT_EQ(events[0].sensitivity, 3);
  EXPECT_EQ(events[0].msgType, 1);
  EXPECT_EQ(events[0].data, (std::vector<BYTE>{1, 2, 3}));
  EXPECT_TRUE(events[1].data.empty());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(Link, VoiceMailEventsForAUserTheDirectoryDoesNotKnowAreDroppedWithTheirData) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  GreetRight();
  const std::string before = kxtest::TraceLogText();
  // The block goes with the dropped event (LeakSanitizer checks).
  m_pLink->VoiceDataUnixTime("nobody", 3, "s", 0, "t", 0, 0, 0, 16, static_cast<BYTE*>(::operator new(16)));
  m_pLink->VoiceMailInfo("nobody", 4, 1, 1, "exists");
  m_pLink->NoMoreVoiceMails("nobody");
  m_pLink->UserUnavailable("nobody", 1);
  m_pLink->VoiceMailInfo("nobody", 5, 1, 1, nullptr);
  // The incoming worker handles them in order: two info lines mean all before the second are done.
  std::string after;
  for (int i = 0; i < 2000; ++i) {
    after = kxtest::TraceLogText();
    if (Count(after, "VLBE_VOICEMAIL_INFO FAIL") >= Count(before, "VLBE_VOICEMAIL_INFO FAIL") + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Count(after, "VLBE_VOICEMAIL_INFO FAIL"), Count(before, "VLBE_VOICEMAIL_INFO FAIL") + 2);
  EXPECT_EQ(Count(after, "VLBE_VOICE_DATA FAIL"), Count(before, "VLBE_VOICE_DATA FAIL") + 1);
  EXPECT_EQ(Count(after, "NO_MORE_VOICEMAILS FAIL"), Count(before, "NO_MORE_VOICEMAILS FAIL") + 1);
  // The found line of an unavailable user is not written for this one.
  EXPECT_EQ(Count(after, "  USER_UNAVAILABLE"), Count(before, "  USER_UNAVAILABLE"));
  EXPECT_TRUE(pConnector->Events().empty());
  for (const std::string& sent : m_pLink->Sent()) EXPECT_TRUE(sent == "greeting 0 unlocked" || sent == "log 11 ") << sent;
}

TEST_F(Link, RegistrationInFlightWhenTheLinkClosesLeavesNoRecordBehind) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"bob", {true, u"bob@corp.example", 0});
  pConnector->m_nAnswerDelayMs = 300;
  GreetRight();
  m_pLink->RegisterUser("bob", "CORP\\bob");
  // Closed while the connector is still answering the access check.
  ASSERT_TRUE(pConnector->WaitAccessChecks(1));
  m_pLink->Close();
  EXPECT_FALSE(g_UserDataStg.GetByUserName(u"bob", nullptr, nullptr, nullptr));
  CKxSocketPtr spLink;
  EXPECT_FALSE(g_UserDataStg.GetNextSocket(spLink, nullptr));
}

TEST_F(Link, CloseReportsTheUsersToTheirConnectorsAndIsDoneOnce) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  GreetRight();
  m_pLink->RegisterUser("alice", "CORP\\alice");
  for (int i = 0; i < 1000 && m_pLink->Sent().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m_pLink->Close();
  m_pLink->Close();
  ASSERT_TRUE(pConnector->WaitEvents(1));
  auto events = pConnector->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, VLBE_USER_UNAVAILABLE);
  EXPECT_EQ(events[0].reason, UUR_KX_DISCONNECTED);
  EXPECT_FALSE(g_UserDataStg.GetByUserName(u"alice", nullptr, nullptr, nullptr));
  // A closed link takes no greeting.
  CRecordingLink* pFresh = m_pLink;
  pFresh->Greeting("U1", "CORP", TestAccount().login.c_str(), TestAccount().password.c_str());
  EXPECT_EQ(pFresh->Sent().size(), 3u);
}

}  // namespace
