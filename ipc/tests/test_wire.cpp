// The generated modules: byte-exact calls of the client stubs, decoding rules of the wire types,
// and the exported release functions in the dynamic symbol table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../xrpc/tests/memory_transport.h"
#include "exported.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "ipc/common.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace IPC_MSExchange;

// The expected 16 bytes in front of a call's arguments: four big-endian words, of which the second
// is the same for each call.
Bytes header_bytes(uint32_t xid, uint32_t call_id, uint32_t hash) {
  Bytes b;
  append_be32(b, xid);
  append_be32(b, 2);
  append_be32(b, call_id);
  append_be32(b, hash);
  return b;
}

// The record data of everything written, fragment headers removed.
Bytes record_data(const Bytes& written) {
  // Walks from one fragment header to the next and joins the data. Record boundaries are lost, so
  // two calls come out back to back. Fewer than four bytes left at the end are ignored.
  Bytes out;
  size_t at = 0;
  while (at + 4 <= written.size()) {
    // The top bit of the header marks the last fragment and the low 31 bits give the length. For
    // 80 00 00 20 the mask leaves 32, so 32 bytes are copied and the position moves on by 36.
    uint32_t h = (uint32_t{written[at]} << 24) | (uint32_t{written[at + 1]} << 16) | (uint32_t{written[at + 2]} << 8) |
                 written[at + 3];
    out.insert(out.end(), written.begin() + static_cast<long>(at + 4),
               written.begin() + static_cast<long>(at + 4 + (h & 0x7FFFFFFF)));
    at += 4 + (h & 0x7FFFFFFF);
  }
  return out;
}

TEST(VMAsServerStub, UserRegisteredSendsHeaderAndUserBody) {
  Memory_Transport t;
  XRPC_TCP_Client_Connection connection(&t);
  VMAsServer_client_stub stub(&connection);
  // The name must come from xdr_strdup because XDR_Free below releases it. The stub has finished
  // encoding by then, so the value can go before the bytes are checked.
  KX_User user{3, xdr_strdup("alice")};
  stub.userRegistered(&user);
  XDR_Free(&user, XDR_KX_User);
  Bytes want = header_bytes(1, 0x7F020103, 0xF776EC93);
  // Unit 3 fills a whole word, then length 5, then the five letters with three zero bytes to reach
  // a multiple of four: 16 bytes.
  Bytes body{0, 0, 0, 3, 0, 0, 0, 5, 'a', 'l', 'i', 'c', 'e', 0, 0, 0};
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(record_data(t.written), want);
  // Header and body have to reach the transport together, in a single write.
  EXPECT_EQ(t.writes.size(), 1u);
}

TEST(VMAsServerStub, WakeUpHasNoBodyAndXidsCountOneWayCalls) {
  Memory_Transport t;
  XRPC_TCP_Client_Connection connection(&t);
  VMAsServer_client_stub stub(&connection);
  stub.wakeUp();
  stub.ping();
  Bytes want = header_bytes(1, 0x7F020101, 0xF776EC93);
  // The second call must carry xid 2 although the first expects no reply: one-way calls use up
  // transaction numbers as well.
  Bytes second = header_bytes(2, 0x7F020108, 0xF776EC93);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(record_data(t.written), want);
}

TEST(VMAsServerStub, EmptyMailListSendsUserAndCountZero) {
  Memory_Transport t;
  XRPC_TCP_Client_Connection connection(&t);
  VMAsServer_client_stub stub(&connection);
  KX_UserMailInfo info{};
  info.user.unit_id = 1;
  stub.updateVoiceMailInfo(&info);
  Bytes want = header_bytes(1, 0x7F020105, 0xF776EC93);
  Bytes body{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};  // unit, empty (NULL) name, count 0
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(record_data(t.written), want);
}

TEST(WireTypes, VoiceDataWithEmptyTextsHoldsAllocatedEmptyTexts) {
  // Unit 2, name "u" with padding, mail 9, flags 0x25, three texts of length 0, then the time. The
  // 16-bit members take a full word each on the wire.
  Bytes wire{0, 0, 0, 2, 0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0x25,
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5F, 0x00, 0x00, 0x01};
  XDR_Buffer_Stream s(wire.data(), wire.size());
  KX_VoiceData v{};
  XDR_KX_VoiceData(&s, &v);
  // An empty text decodes to an allocated "" and not to null, so readers can use the three
  // pointers as strings. An empty block of bytes behaves differently, see
  // EmptyReceivedBlockLeavesTheBlockNull.
  ASSERT_NE(v.file_path, nullptr);
  ASSERT_NE(v.subject, nullptr);
  ASSERT_NE(v.text, nullptr);
  EXPECT_STREQ(v.subject, "");
  EXPECT_EQ(v.flags, 0x25);
  EXPECT_EQ(v.received_time, 0x5F000001u);
  XDR_Free(&v, XDR_KX_VoiceData);
  // Releasing also sets the pointers back to null, nested ones included, so the struct holds no
  // dangling pointer afterwards.
  EXPECT_EQ(v.text, nullptr);
  EXPECT_EQ(v.user.name, nullptr);
}

TEST(WireTypes, UnitWithAddressFamilyFiveIsInvalidUnion) {
  // Name "k" is complete, then comes family 5, which selects no address. Decoding therefore stops
  // with the name already allocated.
  Bytes wire{0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
  XDR_Buffer_Stream s(wire.data(), wire.size());
  KX_Unit u{};
  try {
    XDR_KX_Unit(&s, &u);
    // Reached only when the decoder accepts the family; the test needs the exception.
    FAIL();
  } catch (const XRPC_XDR_Error& e) {
    EXPECT_STREQ(e.message.c_str(), "invalid_union");
  }
  // The caller still has to release a value whose decoding threw. Here that frees the name read
  // before the error.
  XDR_Free(&u, XDR_KX_Unit);
  EXPECT_EQ(u.name, nullptr);
}

TEST(WireTypes, EmptyReceivedBlockLeavesTheBlockNull) {
  Bytes wire{0, 0, 0, 1, 0, 0, 0, 0};
  XDR_Buffer_Stream s(wire.data(), wire.size());
  IPC_File_Transfer_io::t_recv_block b{};
  IPC_File_Transfer_io::XDR_t_recv_block(&s, &b);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.data.len, 0u);
  EXPECT_EQ(b.data.val, nullptr);
  XDR_Free(&b, IPC_File_Transfer_io::XDR_t_recv_block);
}

TEST(WireTypes, FileListNameLongerThan256IsInvalidSize) {
  Bytes wire;
  append_be32(wire, 0);    // status
  append_be32(wire, 1);    // one entry
  append_be32(wire, 257);  // name length
  // 257 letters are padded to 260 and followed by an 8-byte size, so the record holds the whole
  // entry. What fails is the limit on the name, not a lack of data.
  wire.resize(wire.size() + 260 + 8, 'n');
  XDR_Buffer_Stream s(wire.data(), wire.size());
  IPC_File_List_io::TFileListRsp r{};
  EXPECT_THROW(IPC_File_List_io::XDR_TFileListRsp(&s, &r), XRPC_XDR_Error);
  XDR_Free(&r, IPC_File_List_io::XDR_TFileListRsp);
  // The list was already under construction when the name was refused; releasing it must leave no
  // block behind.
  EXPECT_EQ(r.files.val, nullptr);
}

TEST(WireTypes, MailListCountBeyondTheRecordIsInvalidSizeAndFreeIsSafe) {
  // The count is 0x10000000 with only four bytes left. An entry takes 16 bytes on the wire, so the
  // product is 2^32, which is 0 in 32-bit arithmetic: a bound check on this count must not
  // multiply in 32 bits.
  Bytes wire{0, 0, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1};
  XDR_Buffer_Stream s(wire.data(), wire.size());
  KX_UserMailInfo info{};
  EXPECT_THROW(XDR_KX_UserMailInfo(&s, &info), XRPC_XDR_Error);
  // Null shows that the count was refused before an array was attached to the value.
  EXPECT_EQ(info.vm_info.val, nullptr);
  KX_UserMailInfo_Free(&info);  // the exported release of a half-decoded value
  EXPECT_EQ(info.user.name, nullptr);
}

// Every exported release function, by its scope and type.
struct Export {
  const char* scope;
  const char* type;
};

// 49 types. With two release functions for each, the test below expects 98 symbols; a new wire
// type needs an entry here and a new total there.
const Export k_exports[] = {
    {"IPC_MSExchange", "KX_Unit"}, {"IPC_MSExchange", "KX_GreetingResponse"}, {"IPC_MSExchange", "KX_User"},
    {"IPC_MSExchange", "KX_DomainUser"}, {"IPC_MSExchange", "KX_UnavailableUser"},
    {"IPC_MSExchange", "KX_VoiceDataRequest"}, {"IPC_MSExchange", "KX_VoiceData"},
    {"IPC_MSExchange", "KX_UserMailInfo"}, {"IPC_MSExchange", "KX_LogMessage"},
    {"", "t_path"}, {"", "t_rpm_package"}, {"", "TID"}, {"", "TID_inited"}, {"", "KXUID"},
    {"", "TInterBoxControlCode"}, {"", "t_pid"}, {"", "t_ethernet_address"}, {"", "t_tcp_cookie"},
    {"", "t_ip_address"}, {"", "t_ip_endpoint"},
    {"IPC_File_io", "t_link_info"}, {"IPC_File_io", "t_merge"}, {"IPC_File_io", "t_path_async"},
    {"IPC_File_List_io", "t_string_array"}, {"IPC_File_List_io", "TFileListRsp"},
    {"IPC_File_Transfer_io", "t_open"}, {"IPC_File_Transfer_io", "t_file"}, {"IPC_File_Transfer_io", "t_open_result"},
    {"IPC_File_Transfer_io", "t_recv_block"}, {"IPC_File_Transfer_io", "t_length"},
    {"IPC_File_Transfer_io", "t_file_size"}, {"IPC_File_Transfer_io", "t_send_block"},
    {"IPC_File_Transfer_io", "t_open_async"}, {"IPC_File_Transfer_io", "t_close_async"},
    {"IPC_File_Transfer_io", "t_read_data"}, {"IPC_File_Transfer_io", "t_write"},
    {"IPC_File_Transfer_io", "t_write_rpm"}, {"IPC_File_Transfer_io", "t_rollback_info"},
    {"IPC_File_Transfer_io", "t_open_grp"}, {"IPC_File_Transfer_io", "t_remote_path"},
    {"IPC_File_Transfer_io", "t_copy"}, {"IPC_File_Transfer_io", "t_rpm_ver"},
    {"IPC_File_Transfer_io", "t_rpm_ver_array"}, {"IPC_File_Transfer_io", "t_rpm_dep_array"},
    {"IPC_File_Transfer_io", "t_rpm_item"},
    {"IPC_File_io_Result", "t_io_rsp"}, {"IPC_File_io_Result", "t_open_rsp"}, {"IPC_File_io_Result", "t_close_rsp"},
    {"IPC_File_io_Result", "t_copy_rsp"}};

// Builds each mangled name, checks that it demangles to the expected signature and then looks it
// up. The first check keeps a wrongly built name from passing as a missing export.
TEST(Exports, All98ReleaseFunctionsAreInTheDynamicSymbolTableUnderTheirScopedNames) {
  int found = 0;
  for (const Export& e : k_exports) {
    for (const char* suffix : {"_Free", "_Free_Clone"}) {
      std::string symbol = exported_symbol(e.scope, e.type, suffix);
      // For KX_Unit the expected text is "IPC_MSExchange::KX_Unit_Free(IPC_MSExchange::KX_Unit*)";
      // for t_path it is "t_path_Free(t_path*)".
      std::string scope = *e.scope ? std::string(e.scope) + "::" : "";
      EXPECT_EQ(demangled(symbol), scope + e.type + suffix + "(" + scope + e.type + "*)");
      // The lookup covers the running program and its loaded libraries, but it sees only dynamic
      // symbols. A function that is merely linked in is not found.
      if (dlsym(RTLD_DEFAULT, symbol.c_str()) != nullptr) ++found;
      else ADD_FAILURE() << scope << e.type << suffix << " is not exported";
    }
  }
  EXPECT_EQ(found, 98);
  // A name that resolves could still lead to another function, so three lookups, one of them
  // global, are compared with the addresses known at compile time.
  EXPECT_EQ(exported_release("IPC_MSExchange", "KX_Unit", "_Free"), reinterpret_cast<void*>(&KX_Unit_Free));
  EXPECT_EQ(exported_release("IPC_File_Transfer_io", "t_open", "_Free_Clone"),
            reinterpret_cast<void*>(&IPC_File_Transfer_io::t_open_Free_Clone));
  EXPECT_EQ(exported_release("", "t_path", "_Free"), reinterpret_cast<void*>(&t_path_Free));
}

TEST(Exports, FreeCloneReleasesTheValueAndTheObject) {
  using Free = void (*)(void*);
  auto clone = reinterpret_cast<Free>(exported_release("IPC_MSExchange", "KX_DomainUser", "_Free_Clone"));
  ASSERT_NE(clone, nullptr);
  // _Free_Clone frees the object as well as its members, so the object itself must come from
  // xdr_malloc and may not be touched after the call.
  auto* v = static_cast<KX_DomainUser*>(xdr_malloc(sizeof(KX_DomainUser)));
  v->user = {1, xdr_strdup("bob")};
  v->domain_name = xdr_strdup("CORP\\bob");
  clone(v);  // the leak checker fails the test when anything stays
  auto plain = reinterpret_cast<Free>(exported_release("IPC_MSExchange", "KX_GreetingResponse", "_Free_Clone"));
  ASSERT_NE(plain, nullptr);
  // The memory is passed uninitialised. That works because this type holds just a unit number and
  // a status, with no pointer to follow.
  plain(xdr_malloc(sizeof(KX_GreetingResponse)));
}

// There is nothing to compare: the test passes when each call returns without touching the null
// object.
TEST(Exports, ReleaseFunctionsIgnoreANullObject) {
  KX_Unit_Free(nullptr);
  KX_Unit_Free_Clone(nullptr);
  KX_UserMailInfo_Free(nullptr);
  IPC_File_Transfer_io::t_recv_block_Free(nullptr);
  IPC_File_Transfer_io::t_recv_block_Free_Clone(nullptr);
  t_ip_endpoint_Free_Clone(nullptr);
}

}  // namespace

// This program serves nothing.
XRPC_Interface* CreateVMAsClientServant() { return nullptr; }
