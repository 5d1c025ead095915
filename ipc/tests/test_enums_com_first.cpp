// The enumerations shared by the wire and the COM interfaces: the COM headers first, then the
// wire headers, in one translation unit.
#ifdef QV_HAVE_COM_HEADERS
#include "quvira.h"
#endif
#include "host/vltypes.h"
#include "ipc/IPC_MSExchange.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(std::is_same_v<std::underlying_type_t<tagVM_STATE>, LONG>);
static_assert(std::is_same_v<USER_UNAVAILABLE_REASON, tagUSER_UNAVAILABLE_REASON>);

TEST(SharedEnums, ComHeadersFirstLeaveTheWireHeadersTheirEnumerations) {
  IPC_MSExchange::KX_UserMailInfo_vm_info_entry entry{1, 2, VMS_READ, true};
  EXPECT_EQ(entry.state, 2);
  EXPECT_EQ(UUR_NOT_FOUND, 1);
  EXPECT_EQ(VL_GRT_OK, 0);
}

// This program serves nothing.
XRPC_Interface* CreateVMAsClientServant() { return nullptr; }
