// Voice mails delivered through the real quvira program, on the embedded store, by KX units that
// answer as a KX system does (tests/kxpeer): the program killed in the middle of deliveries and
// started again, the store's services stopped and started during deliveries, and a load of
// sixteen units through one instance. Each ends with every voice mail in its user's mailbox
// exactly once and the read states the same on both sides.
#include "delivery_fixture.h"

namespace {

using namespace delivery_test;

TEST_F(Delivery, ProgramKilledInTheMiddleOfDeliveriesDeliversEachVoiceMailOnceAfterItsRestart) {
  EnableLog(true);
  ASSERT_NO_FATAL_FAILURE(AddUnits(1, 4, 30, 400));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NO_FATAL_FAILURE(Connect());
  const size_t total = Total();
  ASSERT_TRUE(WaitDelivered(total / 4, kLong)) << Delivered() << " of " << total;
  EXPECT_EQ(StopProgram(false), -1000 - SIGKILL);
  const size_t before = Delivered();
  std::printf("killed with %zu of %zu voice mails delivered\n", before, total);

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(WaitDelivered(total, kLong)) << Delivered() << " of " << total;
  // The lists went again on the new registrations; the mails of the first run are found there.
  for (const auto& user : m_units[0]->users()) EXPECT_GE(user.lists_sent, 2) << user.name;
  ExpectEachOnceAndInStep();

  // After the restart a read change in the mailbox still travels to the KX unit.
  const std::string ann = m_units[0]->users()[0].name;
  {
    std::unique_ptr<mailstore::MailboxTool> tool;
    ASSERT_EQ(mailstore::MailboxTool::Open(Wide(Smtp(ann)), &tool), S_OK);
    std::vector<mailstore::MessageSummary> list;
    ASSERT_EQ(tool->List(u"Inbox", &list), S_OK);
    ASSERT_FALSE(list.empty());
    size_t unread = 0;
    while (unread < list.size() && list[unread].read) ++unread;
    ASSERT_LT(unread, list.size());
    const LONG id = list[unread].voice_mail_id;
    ASSERT_EQ(tool->SetRead(u"Inbox", list[unread].number, true), S_OK);
    EXPECT_TRUE(m_units[0]->wait_for(
        [&] {
          for (const Voice_Mail& m : m_units[0]->users_locked().at(ann).mails)
            if (static_cast<LONG>(m.mail_id) == id) return m.state == kxpeer::VMS_READ;
          return false;
        },
        kLong));
  }
  ExpectEachOnceAndInStep();
  EXPECT_EQ(StopProgram(true), 0);
}

TEST_F(Delivery, StoreServicesStoppedDuringDeliveriesLoseAndDoubleNothing) {
  EnableLog(true);
  ASSERT_NO_FATAL_FAILURE(AddUnits(1, 3, 30, 400));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NO_FATAL_FAILURE(Connect());
  const size_t total = Total();
  Kx_Unit& unit = *m_units[0];
  ASSERT_TRUE(WaitDelivered(total / 4, kLong)) << Delivered() << " of " << total;
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  std::printf("store stopped with %zu of %zu voice mails delivered\n", Delivered(), total);
  // Every user is told unavailable: the store is out of reach.
  EXPECT_TRUE(unit.wait_for(
      [&] {
        for (const auto& [name, u] : unit.users_locked())
          if (u.available || u.last_reason != 5) return false;
        return true;
      },
      kLong));
  ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  // Back available, each user's list goes again, and the rest arrives.
  ASSERT_TRUE(WaitDelivered(total, kLong)) << Delivered() << " of " << total;
  for (const auto& user : unit.users()) {
    EXPECT_TRUE(user.available) << user.name;
    EXPECT_GE(user.lists_sent, 2) << user.name;
  }
  ExpectEachOnceAndInStep();
  EXPECT_TRUE(Alive());
  EXPECT_EQ(StopProgram(true), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Exchange loss detected"), std::string::npos);
  EXPECT_NE(log.find("Exchange back detected"), std::string::npos);
}

TEST_F(Delivery, SixteenUnitsOfTwentyFiveUsersAreAllDeliveredOnce) { RunLoad(16, 25, 4); }

}  // namespace
