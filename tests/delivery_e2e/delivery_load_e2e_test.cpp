// The full load through one instance: 16 KX units of 500 users, each with 4 voice mails (32,000
// in all, 8,000 mailboxes), every voice mail delivered exactly once and asked for once, and the
// instance still running at the end.
#include "delivery_fixture.h"

namespace {

using namespace delivery_test;

TEST_F(Delivery, SixteenUnitsOfFiveHundredUsersAreAllDeliveredOnce) { RunLoad(16, 500, 4); }

}  // namespace
