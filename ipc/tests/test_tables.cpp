// The generated module tables and client stubs: module and interface numbers, counts, hashes,
// names, flag words, and the call identifier, hash and flags of every member a stub calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"

// The wire types are laid out naturally: the pointers of decoded values are aligned.
static_assert(offsetof(IPC_MSExchange::KX_User, name) == alignof(char*));
// A byte-packed struct would have alignment 1, so this line fails as soon as packing is applied to
// KX_Unit as a whole.
static_assert(alignof(IPC_MSExchange::KX_Unit) == alignof(char*));
static_assert(offsetof(IPC_MSExchange::KX_Unit, adminLogin) % alignof(char*) == 0);
static_assert(offsetof(IPC_MSExchange::KX_UserMailInfo, vm_info) % alignof(void*) == 0);
static_assert(offsetof(IPC_MSExchange::KX_VoiceData, file_path) % alignof(char*) == 0);
static_assert(offsetof(IPC_File_Transfer_io::t_recv_block, data) % alignof(void*) == 0);
// The count and pointer of a received block form a nested struct of their own, so the pointer's
// offset is checked inside that struct as well as the struct's offset in its parent.
static_assert(offsetof(decltype(IPC_File_Transfer_io::t_recv_block::data), val) % alignof(void*) == 0);

namespace {

// One expected interface. The number doubles as the index into the module's interface array.
struct Interface_Row {
  uint32_t number;
  const char* name;
  // Counts the empty entry 0 too, so it is one more than the names listed: VMAsClient has seven
  // names and a count of 8.
  uint32_t member_count;
  uint32_t hash;
  std::vector<const char*> members;  // in member order, from member 1
};

// Compares a module descriptor with the expected rows. Interface numbers without a row are not
// looked at here, so a test that cares about them checks them itself.
void expect_table(const XRPC_Module_Desc& m, uint32_t number, uint32_t interface_count, const char* name,
                  const std::vector<Interface_Row>& rows) {
  EXPECT_EQ(m.module_number, number);
  EXPECT_EQ(m.interface_count, interface_count);
  EXPECT_STREQ(m.name, name);
  EXPECT_EQ(m.interfaces[0].member_count, 0u);  // entry 0 is empty
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fatal, because the next line indexes the interface array with this number. It leaves only
    // this function; the calling test goes on.
    ASSERT_LT(row.number, m.interface_count);
    const XRPC_Interface_Desc& i = m.interfaces[row.number];
    EXPECT_STREQ(i.name, row.name);
    EXPECT_EQ(i.member_count, row.member_count);
    EXPECT_EQ(i.hash, row.hash);
    // Guards the loop below, which reads row.members[n - 1] for n up to member_count - 1.
    ASSERT_EQ(row.members.size() + 1, i.member_count);
    EXPECT_EQ(i.members[0].stub, nullptr);
    for (size_t n = 1; n < i.member_count; ++n) {
      EXPECT_NE(i.members[n].stub, nullptr) << n;
      // The table holds 1 even for members such as IFileRW's open, whose stub passes flags 0 to
      // the connection. The two flag words must not be confused.
      EXPECT_EQ(i.members[n].flags, 1u) << n;
      EXPECT_STREQ(i.members[n].name, row.members[n - 1]) << n;
    }
  }
}

TEST(ModuleTables, MSExchangeServesTwoInterfacesWithTheirHashesAndMembers) {
  expect_table(IPC_MSExchange_Module, 0x7F, 3, "IPC_MSExchange",
               {{1, "VMAsClient", 8, 0x0810092B,
                 {"sendGreeting", "registerUser", "updateVoiceMailInfo", "noMoreVoiceMails", "sendVoiceData",
                  "userUnavailable", "ping"}},
                {2, "VMAsServer", 9, 0xF776EC93,
                 {"wakeUp", "respondToGreeting", "userRegistered", "userUnavailable", "updateVoiceMailInfo",
                  "requestVoiceData", "logMessage", "ping"}}});
  // No servant is made for VMAsServer.
  EXPECT_EQ(IPC_MSExchange_Module.interfaces[2].factory(nullptr), nullptr);
  // Both ways to a servant, through the table's factory and through the direct function, have to
  // give null.
  EXPECT_EQ(IPC_MSExchange::CreateVMAsServerServant(), nullptr);
}

// Interfaces are found by index, so number 3 needs an interface count of 4, with entries 1 and 2
// present but without members.
TEST(ModuleTables, FileTransferIsModuleThreeWithIFileRWAsInterfaceThree) {
  expect_table(IPC_File_Transfer_io_Module, 3, 4, "IPC_File_Transfer_io",
               {{3, "IFileRW", 9, 0x0F84BECD,
                 {"open", "close", "open_async", "close_async", "recv_block", "recv_block_size", "send_block",
                  "get_length"}}});
  EXPECT_EQ(IPC_File_Transfer_io_Module.interfaces[1].member_count, 0u);
  EXPECT_EQ(IPC_File_Transfer_io_Module.interfaces[2].member_count, 0u);
}

// Records what a stub asks for; every call "succeeds" without touching its objects.
class Recording_Connection : public XRPC_Client_Connection {
 public:
  // The result and argument are kept as yes or no only, because the objects they point to belong
  // to the test body.
  struct Call {
    uint32_t call_id, hash, flags;
    bool has_result;
    bool has_argument;
  };
  // Counts instead of deleting: the recorder lives on the test's stack and is read after the stub
  // has gone.
  void release() override { ++released; }
  void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine, void* argument, XDR_Routine,
            uint32_t flags) override {
    calls.push_back({call_id, hash, flags, result != nullptr, argument != nullptr});
  }
  std::vector<Call> calls;
  int released = 0;
};

TEST(ClientStubs, IFileRWMembersCallWithTheirIdsHashAndOneWayFlags) {
  Recording_Connection c;
  {
    // The inner block ends the stub's life before the checks, so its release call is already
    // counted by then.
    IPC_File_Transfer_io::IFileRW_client_stub stub(&c);
    IPC_File_Transfer_io::t_open open{};
    IPC_File_Transfer_io::t_open_result opened{};
    IPC_File_Transfer_io::t_file file{};
    IPC_File_Transfer_io::t_open_async open_async{};
    IPC_File_Transfer_io::t_close_async close_async{};
    IPC_File_Transfer_io::t_recv_block block{};
    IPC_File_Transfer_io::t_file_size sized{};
    IPC_File_Transfer_io::t_send_block send{};
    IPC_File_Transfer_io::t_length length{};
    stub.open(&opened, &open);
    // The recorder writes no result, so false here is what the stub's own result holds when a call
    // fills in nothing.
    EXPECT_FALSE(stub.close(&file));
    stub.open_async(&open_async);
    stub.close_async(&close_async);
    stub.recv_block(&block, &file);
    stub.recv_block_size(&block, &sized);
    EXPECT_FALSE(stub.send_block(&send));
    stub.get_length(&length, &file);
  }
  // An identifier is module, interface, one-way bit 0x100 and member number: 0x03030103 is module
  // 3, interface 3, one-way, member 3. The order follows the calls above.
  const uint32_t ids[] = {0x03030001, 0x03030002, 0x03030103, 0x03030104,
                          0x03030005, 0x03030006, 0x03030007, 0x03030008};
  ASSERT_EQ(c.calls.size(), 8u);
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(c.calls[n].call_id, ids[n]);
    EXPECT_EQ(c.calls[n].hash, 0x0F84BECDu);
    // The one-way bit decides both the flag word and whether a result is passed: 0x03030103 gives
    // flags 1 and no result, 0x03030001 gives flags 0 and a result.
    EXPECT_EQ(c.calls[n].flags, (ids[n] & 0x100) ? 1u : 0u);
    EXPECT_EQ(c.calls[n].has_result, (ids[n] & 0x100) == 0);
    EXPECT_TRUE(c.calls[n].has_argument);
  }
  EXPECT_EQ(c.released, 1);  // the stub's destructor releases its connection
}

TEST(ClientStubs, VMAsServerMembersAreOneWayCallsOfInterfaceTwo) {
  Recording_Connection c;
  {
    IPC_MSExchange::VMAsServer_client_stub stub(&c);
    IPC_MSExchange::KX_GreetingResponse greeting{};
    IPC_MSExchange::KX_User user{};
    IPC_MSExchange::KX_UnavailableUser unavailable{};
    IPC_MSExchange::KX_UserMailInfo info{};
    IPC_MSExchange::KX_VoiceDataRequest request{};
    IPC_MSExchange::KX_LogMessage log{};
    stub.wakeUp();
    stub.respondToGreeting(&greeting);
    stub.userRegistered(&user);
    stub.userUnavailable(&unavailable);
    stub.updateVoiceMailInfo(&info);
    stub.requestVoiceData(&request);
    stub.logMessage(&log);
    stub.ping();
  }
  ASSERT_EQ(c.calls.size(), 8u);
  for (uint32_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n + 1);
    // The stub calls are made in member order, so the identifier rises by one each time, from
    // 0x7F020101 for wakeUp to 0x7F020108 for ping at n = 7.
    EXPECT_EQ(c.calls[n].call_id, 0x7F020101u + n);
    EXPECT_EQ(c.calls[n].hash, 0xF776EC93u);
    EXPECT_EQ(c.calls[n].flags, 1u);
    EXPECT_FALSE(c.calls[n].has_result);
    EXPECT_EQ(c.calls[n].has_argument, n != 0 && n != 7);  // wakeUp and ping carry nothing
  }
  EXPECT_EQ(c.released, 1);
}

}  // namespace
