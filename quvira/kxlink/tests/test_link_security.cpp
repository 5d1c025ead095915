// The KX link against peers that did not pass a greeting, over loopback with the KX test peer:
// requests by unit id count only on the connection that greeted the unit, a refused greeting
// leaves the unit it would replace alone, and no voice file is read for a unit that has not
// passed its greeting.
#include <gtest/gtest.h>

#include <functional>

#include "host/event.h"
#include "host/userdatastg.h"
#include "kxlink/unit_container.h"
#include "link_fixture.h"

namespace {

using kxpeer::Peer;
using kxtest::CTestConnector;
using kxtest::LinkTest;
using kxtest::TestAccount;

class LinkSecurity : public LinkTest {};

TEST_F(LinkSecurity, RequestsForAUnitFromAnotherConnectionAreIgnored) {
  RequireAccount();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  pConnector->SetAnswer(u"carol", {true, u"carol@corp.example", 0});
  Peer kx;
  kx.add_file("/vm/1.wav", std::vector<uint8_t>(2000, 9));
  ASSERT_EQ(Greet(kx), 1);

  Peer intruder;
  ASSERT_TRUE(intruder.connect(m_port));
  const std::vector<std::function<bool()>> requests{
      [&] { return intruder.send_register(1, "alice", "CORP\\alice"); },
      [&] { return intruder.send_mail_info(1, "alice", {{1, 1, 1, true}}); },
      [&] { return intruder.send_no_more(1, "alice"); },
      [&] { return intruder.send_voice_data(1, "alice", 7, 0, "/vm/1.wav", "s", "t", 0); },
      [&] { return intruder.send_unavailable(1, "alice", 1); },
  };
  // Before any greeting on its connection, and after a greeting that built a unit of its own.
  for (const auto& send : requests) ASSERT_TRUE(send());
  ASSERT_EQ(Greet(intruder, "OTHER"), 2);
  for (const auto& send : requests) ASSERT_TRUE(send());
  // A request on its own unit, answered once every request before it on the connection is done.
  ASSERT_TRUE(intruder.send_register(2, "carol", "CORP\\carol"));
  ASSERT_TRUE(WaitCallsOf(intruder, "userRegistered", 1));
  EXPECT_EQ(CallsOf(intruder, "userRegistered")[0].detail, "unit=2 user=carol");

  EXPECT_EQ(pConnector->AccessChecks(), 1);  // carol only
  EXPECT_TRUE(pConnector->Events().empty());
  EXPECT_TRUE(CallsOf(kx, "userRegistered").empty());
  EXPECT_TRUE(CallsOf(kx, "userUnavailable").empty());
  EXPECT_TRUE(CallsOf(kx, "open").empty());  // no voice file was read from the unit
  // The connection that greeted unit 1 is served as before.
  ASSERT_TRUE(kx.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 1));
  EXPECT_EQ(CallsOf(kx, "userRegistered")[0].detail, "unit=1 user=alice");
}

TEST_F(LinkSecurity, RefusedGreetingFromTheSameEndpointsLeavesTheGreetedUnitAsItWas) {
  RequireAccount();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  pConnector->SetAnswer(u"bob", {true, u"bob@corp.example", 0});
  Peer kx;
  ASSERT_EQ(Greet(kx), 1);
  ASSERT_TRUE(kx.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 1));
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spUnit);

  struct Case {
    const char* login_suffix;
    const char* password;  // null: the right one
    const char* answer;
  } cases[] = {{"", "wrong", "unit=1 status=2"}, {"x", nullptr, "unit=1 status=1"}};
  Peer intruder;
  ASSERT_TRUE(intruder.connect(m_port));
  size_t answers = CallsOf(kx, "respondToGreeting").size();
  for (const auto& c : cases) {
    ASSERT_TRUE(intruder.send_greeting_endpoints("EVIL", kx.server_endpoint(), kx.file_endpoint(),
                                                 TestAccount().login + c.login_suffix, "CORP",
                                                 c.password ? c.password : TestAccount().password));
    ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", ++answers));
    EXPECT_EQ(CallsOf(kx, "respondToGreeting").back().detail, c.answer);
    EXPECT_EQ(UnitContainer::Instance()->Get(1).Get(), spUnit.Get()) << c.answer;
    EXPECT_FALSE(spUnit->IsClosed()) << c.answer;
  }
  // Nobody was reported disconnected, and the unit still serves its connection.
  ASSERT_TRUE(kx.send_register(1, "bob", "CORP\\bob"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 2));
  EXPECT_EQ(CallsOf(kx, "userRegistered")[1].detail, "unit=1 user=bob");
  EXPECT_TRUE(pConnector->Events().empty());

  // A greeting with the right account from the same endpoints still replaces the unit, same id.
  ASSERT_EQ(Greet(kx, "U1-again"), 1);
  ASSERT_TRUE(pConnector->WaitEvents(2));
  for (const auto& e : pConnector->Events()) {
    EXPECT_EQ(e.type, VLBE_USER_UNAVAILABLE);
    EXPECT_EQ(e.reason, UUR_KX_DISCONNECTED);
  }
  EXPECT_TRUE(spUnit->IsClosed());
  KXC_UnitPtr spNew = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spNew);
  EXPECT_NE(spNew.Get(), spUnit.Get());
  EXPECT_TRUE(spNew->IsGreeted());
}

TEST_F(LinkSecurity, NoVoiceFileIsReadForAUnitWhoseGreetingWasRefused) {
  RequireAccount();
  AddConnector(u"P1");
  Peer peer;
  peer.add_file("/vm/1.wav", std::vector<uint8_t>(5000, 3));
  ASSERT_TRUE(peer.connect(m_port));
  ASSERT_TRUE(peer.send_greeting("U1", TestAccount().login, "CORP", "wrong"));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 1));
  ASSERT_EQ(CallsOf(peer, "respondToGreeting")[0].detail, "unit=1 status=2");
  ASSERT_TRUE(peer.send_voice_data(1, "alice", 7, 0, "/vm/1.wav", "s", "t", 0));
  // The next greeting on the connection is answered after the voice data has been handled.
  ASSERT_EQ(Greet(peer), 1);
  EXPECT_TRUE(CallsOf(peer, "open").empty());
  EXPECT_TRUE(CallsOf(peer, "recv_block").empty());
}

}  // namespace
