// The enumerations shared by the wire and the COM interfaces: libtirpc's headers, then the wire
// headers, then the COM headers, in one translation unit. The enumerations come from whichever
// header is first, the same in each, with LONG underneath.
#include <rpc/rpc.h>

#include "ipc/IPC_MSExchange.h"
#ifdef QV_HAVE_COM_HEADERS
#include "quvira.h"
#endif
#include "host/vltypes.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(std::is_same_v<std::underlying_type_t<tagVM_STATE>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<tagUSER_UNAVAILABLE_REASON>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<tagVL_VL_GREETING_RESPONSE>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<tagMSG_TYPE>, LONG>);
static_assert(std::is_same_v<VM_STATE, tagVM_STATE>);

TEST(SharedEnums, WireHeadersFirstDefineTheEnumerationsWithTheirValues) {
  EXPECT_EQ(VMS_UNDEFINED, 0);
  EXPECT_EQ(VMS_DELETED, 3);
  EXPECT_EQ(UUR_MAILBOX_INIT_PROPBLEM, 4);
  EXPECT_EQ(UUR_PROFILE_REMOVED, 7);
  EXPECT_EQ(VL_GRT_WRONG_PASSWORD, 2);
  EXPECT_EQ(MI_HIGH, 2);
  EXPECT_EQ(MS_COMPANY_CONFIDENTIAL, 3);
  EXPECT_EQ(MT_RECORDING, 2);
  // The wire fields hold the enumerators as 32-bit integers.
  IPC_MSExchange::KX_GreetingResponse response{1, VL_GRT_WRONG_LOGIN};
  IPC_MSExchange::KX_UnavailableUser unavailable{{1, nullptr}, UUR_KX_DISCONNECTED};
  EXPECT_EQ(response.status, 1);
  EXPECT_EQ(unavailable.reason, 6);
  EXPECT_EQ(TRUE, 1);
}
