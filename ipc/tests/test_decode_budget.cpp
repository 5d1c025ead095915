// What a record that announces more than it carries makes the process allocate: huge counts and
// lengths sent with a few bytes take no more than a small bound, counted through the allocator;
// honest values still decode whole through the growing blocks; a decode cut short frees exactly
// what it reached.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../xrpc/tests/memory_transport.h"
#include "allocation_counter.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "server_fixture.h"
#include "xrpc/xrpc_header.h"
// After the service's headers: the peer's RPC headers keep the definitions made before them.
#include "kxpeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t BOUND = size_t{16} << 20;
constexpr uint32_t HUGE_COUNT = 0x01000000;    // 16 M elements
constexpr uint32_t HUGE_LENGTH = 200u << 20;   // 200 MiB

Bytes words(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) append_be32(b, v);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The wire as an attacker sends it: one fragment announcing 2 GiB - 1 bytes, or the same bytes
// in honest one-byte fragments, none of them the last; then the connection ends.
enum class Framing { huge_fragment, one_byte_fragments };

Bytes framed(const Bytes& body, Framing framing) {
  Bytes wire;
  if (framing == Framing::huge_fragment) {
    append_be32(wire, 0xFFFFFFFFu);
    return wire + body;
  }
  for (uint8_t b : body) append_fragment(wire, false, {b});
  return wire;
}

struct Value_Case {
  const char* name;
  XDR_Routine routine;
  Bytes body;
};

const Value_Case k_value_cases[] = {
    {"KX_UserMailInfo with 16 M entries", IPC_MSExchange::XDR_KX_UserMailInfo,
     words({3, 0, HUGE_COUNT, 1, 2})},
    {"KX_Unit whose name is 200 MiB", IPC_MSExchange::XDR_KX_Unit, words({HUGE_LENGTH, 0x61626364})},
    {"KX_VoiceData whose subject is 200 MiB", IPC_MSExchange::XDR_KX_VoiceData,
     words({3, 1, 0x61000000, 9, 0, 0, HUGE_LENGTH, 0x61626364})},
    {"t_recv_block of 200 MiB", IPC_File_Transfer_io::XDR_t_recv_block, words({1, HUGE_LENGTH, 0x61626364})},
    {"t_string_array with 16 M texts", IPC_File_List_io::XDR_t_string_array,
     words({1, HUGE_COUNT, 1, 0x61000000, 0})},
    {"TFileListRsp with 16 M entries", IPC_File_List_io::XDR_TFileListRsp, words({0, HUGE_COUNT, 0, 0, 5})},
    {"t_rpm_ver_array with 16 M packages", IPC_File_Transfer_io::XDR_t_rpm_ver_array,
     words({1, HUGE_COUNT, 2, HUGE_LENGTH, 0x61626364})},
};

TEST(DecodeBudget, HugeCountsAndLengthsSentWithAFewBytesAllocateLittle) {
  for (const auto& c : k_value_cases) {
    for (Framing framing : {Framing::huge_fragment, Framing::one_byte_fragments}) {
      SCOPED_TRACE(std::string(c.name) + (framing == Framing::huge_fragment ? ", one huge fragment" : ", one-byte fragments"));
      Memory_Transport t;
      t.input = framed(c.body, framing);
      alignas(16) uint8_t object[256] = {};
      Allocation_Counter counter;
      ASSERT_TRUE(counter.working());
      {
        XRPC_TCP_Stream s(&t);
        s.set_mode(XDR_Stream::XDR_DECODE);
        s.begin_record();
        // The bytes run out before the value does, or the record ceiling refuses the count.
        EXPECT_THROW(c.routine(&s, object), XRPC_Error);
        XDR_Free(object, c.routine);
      }
      EXPECT_LT(counter.total(), BOUND);
      EXPECT_LT(counter.largest(), size_t{64} << 10);
    }
  }
}

// The server reading an updateVoiceMailInfo that announces 16 M entries in 36 bytes.
TEST(DecodeBudget, ServerConnectionAllocatesLittleForAHugeAnnouncedArray) {
  servant_log().reset();
  XRPC_TCP_Server server(0, &IPC_MSExchange_Module, nullptr);
  kxpeer::Peer peer;
  ASSERT_TRUE(peer.connect(server.port()));
  Bytes wire = words({0xFFFFFFFFu, 1, 2, xrpc_call_id(0x7F, 1, 3, true), kxpeer::HASH_VMASCLIENT, 3, 0, HUGE_COUNT, 1});
  ASSERT_EQ(wire.size(), 36u);
  Allocation_Counter counter;
  ASSERT_TRUE(peer.send_bytes(wire));
  // The bytes reach the server before the end of the connection does; the servant, made before
  // the arguments are read, is released when the connection ends.
  peer.disconnect();
  ASSERT_TRUE(servant_log().wait([] { return servant_log().released == 1; }));
  EXPECT_LT(counter.total(), BOUND);
  std::lock_guard<std::mutex> g(servant_log().lock);
  EXPECT_TRUE(servant_log().calls.empty());
}

// Values larger than the first block of each kind, read through the stream in short receives.
TEST(DecodeBudget, HonestValuesDecodeWholeThroughGrowingBlocks) {
  IPC_MSExchange::KX_UserMailInfo info{};
  info.user = {7, xdr_strdup(std::string(70000, 'n').c_str())};
  info.vm_info.len = 5000;
  info.vm_info.val = static_cast<IPC_MSExchange::KX_UserMailInfo_vm_info_entry*>(
      xdr_malloc(5000 * sizeof(IPC_MSExchange::KX_UserMailInfo_vm_info_entry)));
  for (uint32_t i = 0; i < 5000; ++i) info.vm_info.val[i] = {i, i * 3, static_cast<int32_t>(i % 4), i % 2 == 0};
  Memory_Transport t;
  {
    XRPC_TCP_Stream out(&t);
    IPC_MSExchange::XDR_KX_UserMailInfo(&out, &info);
    out.end_record();
  }
  IPC_File_Transfer_io::t_recv_block block{};
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  block.ok = true;
  block.data = {static_cast<uint32_t>(data.size()), data.data()};
  {
    XRPC_TCP_Stream out(&t);
    IPC_File_Transfer_io::XDR_t_recv_block(&out, &block);
    out.end_record();
  }
  t.input = t.written;
  t.max_read = 1000;
  XRPC_TCP_Stream in(&t);
  in.set_mode(XDR_Stream::XDR_DECODE);
  in.begin_record();
  IPC_MSExchange::KX_UserMailInfo got{};
  IPC_MSExchange::XDR_KX_UserMailInfo(&in, &got);
  EXPECT_STREQ(got.user.name, info.user.name);
  ASSERT_EQ(got.vm_info.len, 5000u);
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(got.vm_info.val[i].mail_id, i);
    ASSERT_EQ(got.vm_info.val[i].sequence, i * 3);
    ASSERT_EQ(got.vm_info.val[i].user_data, i % 2 == 0);
  }
  in.begin_record();
  IPC_File_Transfer_io::t_recv_block got_block{};
  IPC_File_Transfer_io::XDR_t_recv_block(&in, &got_block);
  ASSERT_EQ(got_block.data.len, data.size());
  EXPECT_EQ(Bytes(got_block.data.val, got_block.data.val + got_block.data.len), data);
  IPC_MSExchange::KX_UserMailInfo_Free(&got);
  IPC_MSExchange::KX_UserMailInfo_Free(&info);
  IPC_File_Transfer_io::t_recv_block_Free(&got_block);
}

// An array cut short holds the elements reached, the one being decoded included, and the free
// mode walks exactly those.
TEST(DecodeBudget, ArrayCutShortHoldsOnlyTheElementsReached) {
  Memory_Transport t;
  append_fragment(t.input, true, words({1, 5, 1, 0x61000000, 2, 0x62620000, 3, 0x63636300}));
  XRPC_TCP_Stream s(&t);
  s.set_mode(XDR_Stream::XDR_DECODE);
  s.begin_record();
  IPC_File_List_io::t_string_array value{};
  EXPECT_THROW(IPC_File_List_io::XDR_t_string_array(&s, &value), XRPC_XDR_Error);
  ASSERT_EQ(value.items.len, 4u);
  EXPECT_STREQ(value.items.val[0], "a");
  EXPECT_STREQ(value.items.val[2], "ccc");
  EXPECT_EQ(value.items.val[3], nullptr);
  IPC_File_List_io::t_string_array_Free(&value);
  EXPECT_EQ(value.items.val, nullptr);
}

// Within the record's last fragment a length it cannot hold is still refused before any data.
TEST(DecodeBudget, LengthBeyondTheLastFragmentIsInvalidSize) {
  for (uint32_t count : {HUGE_COUNT, 3u}) {
    Memory_Transport t;
    append_fragment(t.input, true, words({3, 0, count, 1, 2, 3, 4}));
    XRPC_TCP_Stream s(&t);
    s.set_mode(XDR_Stream::XDR_DECODE);
    s.begin_record();
    IPC_MSExchange::KX_UserMailInfo value{};
    try {
      IPC_MSExchange::XDR_KX_UserMailInfo(&s, &value);
      ADD_FAILURE() << count;
    } catch (const XRPC_XDR_Error& e) {
      EXPECT_STREQ(e.message.c_str(), "invalid_size") << count;
    }
    IPC_MSExchange::KX_UserMailInfo_Free(&value);
  }
}

}  // namespace
