// Every wire type against libtirpc and rpcgen output, both directions: generated wire data is
// decoded by our routine and by rpcgen's; each re-encodes it, and both must give back the very
// bytes. The value decoded by ours is released through its exported <type>_Free function.
// Also the primitives against libtirpc's, and record marking against xdrrec.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../xrpc/tests/memory_transport.h"
#include "exported.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "ipc/common.h"
#include "kxp_wire.h"
#include "xrpc/xdr_buffer_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wire data from a schema: i int, u unsigned, h unsigned short, b bool, e enum, H hyper,
// s string, S string of at most 256, y bytes, oN N opaque bytes, A address (family 0, 4 or 6),
// a(...) array of 0 to 3 elements.
class Wire_Maker {
 public:
  explicit Wire_Maker(unsigned seed) : m_random(seed) {}

  Bytes make(const std::string& schema) {
    Bytes out;
    size_t at = 0;
    emit(schema, at, out);
    return out;
  }

 private:
  uint32_t next(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(m_random); }
  uint32_t any() { return std::uniform_int_distribution<uint32_t>()(m_random); }

  static void be32(Bytes& out, uint32_t v) { append_be32(out, v); }

  void data(Bytes& out, uint32_t n) {
    be32(out, n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>('a' + next(26)));
    while (out.size() % 4) out.push_back(0);
  }

  void emit(const std::string& schema, size_t& at, Bytes& out) {
    while (at < schema.size()) {
      char c = schema[at++];
      switch (c) {
        case ' ': break;
        case ')': return;
        case 'i': case 'u': case 'e': be32(out, any()); break;
        case 'h': be32(out, next(65536)); break;
        case 'b': be32(out, next(2)); break;
        case 'H': be32(out, any()); be32(out, any()); break;
        case 's': data(out, next(12)); break;
        case 'S': data(out, next(2) ? 256 : next(20)); break;
        case 'y': data(out, next(40)); break;
        case 'o': {
          uint32_t n = 0;
          while (at < schema.size() && std::isdigit(static_cast<unsigned char>(schema[at]))) n = n * 10 + uint32_t(schema[at++] - '0');
          for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(any()));
          while (out.size() % 4) out.push_back(0);
          break;
        }
        case 'A': {
          uint32_t family = std::array<uint32_t, 3>{0, 4, 6}[next(3)];
          be32(out, family);
          if (family == 4) be32(out, any());
          if (family == 6)
            for (int i = 0; i < 4; ++i) be32(out, any());
          break;
        }
        case 'a': {
          ++at;  // '('
          uint32_t n = next(4);
          be32(out, n);
          size_t body = at;
          for (uint32_t i = 0; i < n; ++i) {
            at = body;
            emit(schema, at, out);
          }
          if (n == 0) skip(schema, at);
          break;
        }
        default:
          ADD_FAILURE() << "schema character " << c;
      }
    }
  }

  static void skip(const std::string& schema, size_t& at) {
    int depth = 1;
    while (at < schema.size() && depth > 0) {
      if (schema[at] == '(') ++depth;
      if (schema[at] == ')') --depth;
      ++at;
    }
  }

  std::mt19937 m_random;
};

struct Wire_Type {
  const char* name;  // also the name of the exported release functions
  const char* schema;
  const char* scope;  // the namespace of the type and its release functions
  XDR_Routine ours;
  size_t our_size;
  xdrproc_t theirs;
  size_t their_size;
};

#define OURS(ns, t) #ns, ns::XDR_##t, sizeof(ns::t)
#define THEIRS(t) reinterpret_cast<xdrproc_t>(xdr_kxp_##t), sizeof(kxp_##t)

const Wire_Type k_types[] = {
    {"t_ip_address", "A", "", XDR_t_ip_address, sizeof(t_ip_address), THEIRS(t_ip_address)},
    {"t_ip_endpoint", "A h", "", XDR_t_ip_endpoint, sizeof(t_ip_endpoint), THEIRS(t_ip_endpoint)},
    {"t_path", "e s", OURS(, t_path), THEIRS(t_path)},
    {"t_rpm_package", "e s", OURS(, t_rpm_package), THEIRS(t_rpm_package)},
    {"TID", "h h", OURS(, TID), THEIRS(TID)},
    {"TID_inited", "h h", OURS(, TID_inited), THEIRS(TID_inited)},
    {"KXUID", "o16", OURS(, KXUID), THEIRS(KXUID)},
    {"TInterBoxControlCode", "i h h", OURS(, TInterBoxControlCode), THEIRS(TInterBoxControlCode)},
    {"t_pid", "i", OURS(, t_pid), THEIRS(t_pid)},
    {"t_ethernet_address", "o6", OURS(, t_ethernet_address), THEIRS(t_ethernet_address)},
    {"t_tcp_cookie", "u h u h", OURS(, t_tcp_cookie), THEIRS(t_tcp_cookie)},
    {"KX_User", "h s", OURS(IPC_MSExchange, KX_User), THEIRS(KX_User)},
    {"KX_Unit", "s A h A h s s s", OURS(IPC_MSExchange, KX_Unit), THEIRS(KX_Unit)},
    {"KX_GreetingResponse", "h e", OURS(IPC_MSExchange, KX_GreetingResponse), THEIRS(KX_GreetingResponse)},
    {"KX_DomainUser", "h s s", OURS(IPC_MSExchange, KX_DomainUser), THEIRS(KX_DomainUser)},
    {"KX_UnavailableUser", "h s e", OURS(IPC_MSExchange, KX_UnavailableUser), THEIRS(KX_UnavailableUser)},
    {"KX_VoiceDataRequest", "h s u", OURS(IPC_MSExchange, KX_VoiceDataRequest), THEIRS(KX_VoiceDataRequest)},
    {"KX_VoiceData", "h s u h s s s u", OURS(IPC_MSExchange, KX_VoiceData), THEIRS(KX_VoiceData)},
    {"KX_UserMailInfo", "h s a(u u e b)", OURS(IPC_MSExchange, KX_UserMailInfo), THEIRS(KX_UserMailInfo)},
    {"KX_LogMessage", "e s", OURS(IPC_MSExchange, KX_LogMessage), THEIRS(KX_LogMessage)},
    {"t_link_info", "e s e s", OURS(IPC_File_io, t_link_info), THEIRS(t_link_info)},
    {"t_merge", "e s s s", OURS(IPC_File_io, t_merge), THEIRS(t_merge)},
    {"t_path_async", "i e e s", OURS(IPC_File_io, t_path_async), THEIRS(t_path_async)},
    {"t_string_array", "b a(s)", OURS(IPC_File_List_io, t_string_array), THEIRS(t_string_array)},
    {"TFileListRsp", "e a(S H)", OURS(IPC_File_List_io, TFileListRsp), THEIRS(TFileListRsp)},
    {"t_open", "b b e s", OURS(IPC_File_Transfer_io, t_open), THEIRS(t_open)},
    {"t_file", "i i", OURS(IPC_File_Transfer_io, t_file), THEIRS(t_file)},
    {"t_open_result", "b i i", OURS(IPC_File_Transfer_io, t_open_result), THEIRS(t_open_result)},
    {"t_recv_block", "b y", OURS(IPC_File_Transfer_io, t_recv_block), THEIRS(t_recv_block)},
    {"t_length", "b i", OURS(IPC_File_Transfer_io, t_length), THEIRS(t_length)},
    {"t_file_size", "i i i", OURS(IPC_File_Transfer_io, t_file_size), THEIRS(t_file_size)},
    {"t_send_block", "i i y", OURS(IPC_File_Transfer_io, t_send_block), THEIRS(t_send_block)},
    {"t_open_async", "b b e s e i b i", OURS(IPC_File_Transfer_io, t_open_async), THEIRS(t_open_async)},
    {"t_close_async", "i i e i b i", OURS(IPC_File_Transfer_io, t_close_async), THEIRS(t_close_async)},
    {"t_read_data", "b y", OURS(IPC_File_Transfer_io, t_read_data), THEIRS(t_read_data)},
    {"t_write", "e s y", OURS(IPC_File_Transfer_io, t_write), THEIRS(t_write)},
    {"t_write_rpm", "y", OURS(IPC_File_Transfer_io, t_write_rpm), THEIRS(t_write_rpm)},
    {"t_rollback_info", "s b", OURS(IPC_File_Transfer_io, t_rollback_info), THEIRS(t_rollback_info)},
    {"t_open_grp", "b b i e s", OURS(IPC_File_Transfer_io, t_open_grp), THEIRS(t_open_grp)},
    {"t_remote_path", "i e s", OURS(IPC_File_Transfer_io, t_remote_path), THEIRS(t_remote_path)},
    {"t_copy", "i b e s i e s", OURS(IPC_File_Transfer_io, t_copy), THEIRS(t_copy)},
    {"t_rpm_ver", "b s", OURS(IPC_File_Transfer_io, t_rpm_ver), THEIRS(t_rpm_ver)},
    {"t_rpm_ver_array", "b a(e s)", OURS(IPC_File_Transfer_io, t_rpm_ver_array), THEIRS(t_rpm_ver_array)},
    {"t_rpm_dep_array", "b a(e s)", OURS(IPC_File_Transfer_io, t_rpm_dep_array), THEIRS(t_rpm_dep_array)},
    {"t_rpm_item", "e e s", OURS(IPC_File_Transfer_io, t_rpm_item), THEIRS(t_rpm_item)},
    {"t_io_rsp", "i b", OURS(IPC_File_io_Result, t_io_rsp), THEIRS(t_io_rsp)},
    {"t_open_rsp", "b i i i i", OURS(IPC_File_io_Result, t_open_rsp), THEIRS(t_open_rsp)},
    {"t_close_rsp", "b i i i i", OURS(IPC_File_io_Result, t_close_rsp), THEIRS(t_close_rsp)},
    {"t_copy_rsp", "b i", OURS(IPC_File_io_Result, t_copy_rsp), THEIRS(t_copy_rsp)},
};

Bytes ours_round_trip(const Wire_Type& t, const Bytes& wire) {
  std::vector<uint8_t> storage(t.our_size + 16, 0);
  void* object = storage.data();
  XDR_Buffer_Stream in(wire.data(), wire.size());
  t.ours(&in, object);
  EXPECT_EQ(in.remaining(), 0u) << t.name;
  XDR_Buffer_Stream out;
  t.ours(&out, object);
  auto release = reinterpret_cast<void (*)(void*)>(exported_release(t.scope, t.name, "_Free"));
  EXPECT_NE(release, nullptr) << t.name;
  if (release != nullptr) release(object);
  return out.bytes();
}

Bytes theirs_round_trip(const Wire_Type& t, const Bytes& wire) {
  std::vector<char> object(t.their_size, 0);
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(wire.data())), static_cast<u_int>(wire.size()),
                XDR_DECODE);
  EXPECT_TRUE(t.theirs(&in, object.data())) << t.name;
  EXPECT_EQ(xdr_getpos(&in), wire.size()) << t.name;
  xdr_destroy(&in);
  Bytes out(wire.size() + 64);
  XDR enc;
  xdrmem_create(&enc, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  EXPECT_TRUE(t.theirs(&enc, object.data())) << t.name;
  out.resize(xdr_getpos(&enc));
  xdr_destroy(&enc);
  xdr_free(t.theirs, object.data());
  return out;
}

TEST(WireCrossCheck, EveryWireTypeMatchesRpcgenInBothDirections) {
  EXPECT_EQ(std::size(k_types), 49u);
  Wire_Maker maker(20261218);
  for (const auto& t : k_types) {
    for (int round = 0; round < 40; ++round) {
      Bytes wire = maker.make(t.schema);
      EXPECT_EQ(ours_round_trip(t, wire), wire) << t.name << " round " << round;
      EXPECT_EQ(theirs_round_trip(t, wire), wire) << t.name << " round " << round;
    }
  }
}

TEST(WireCrossCheck, OurEncodingOfABuiltValueIsWhatRpcgenDecodes) {
  IPC_MSExchange::KX_UserMailInfo info{};
  info.user = {7, xdr_strdup("carol")};
  info.vm_info.len = 2;
  info.vm_info.val = static_cast<IPC_MSExchange::KX_UserMailInfo_vm_info_entry*>(
      xdr_malloc(2 * sizeof(IPC_MSExchange::KX_UserMailInfo_vm_info_entry)));
  info.vm_info.val[0] = {10, 1, 2, true};
  info.vm_info.val[1] = {11, 2, 3, false};
  XDR_Buffer_Stream s;
  IPC_MSExchange::XDR_KX_UserMailInfo(&s, &info);
  IPC_MSExchange::KX_UserMailInfo_Free(&info);

  kxp_KX_UserMailInfo theirs{};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(s.bytes().data())),
                static_cast<u_int>(s.bytes().size()), XDR_DECODE);
  ASSERT_TRUE(xdr_kxp_KX_UserMailInfo(&x, &theirs));
  xdr_destroy(&x);
  EXPECT_EQ(theirs.user.unit_id, 7);
  EXPECT_STREQ(theirs.user.name, "carol");
  ASSERT_EQ(theirs.vm_info.vm_info_len, 2u);
  EXPECT_EQ(theirs.vm_info.vm_info_val[1].mail_id, 11u);
  EXPECT_EQ(theirs.vm_info.vm_info_val[0].user_data, TRUE);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), &theirs);
}

TEST(WireCrossCheck, PrimitivesMatchLibtirpc) {
  XDR_Buffer_Stream ours;
  int32_t i = -5;
  uint32_t u = 0xDEADBEEF;
  int64_t h = -0x0102030405060708;
  bool b = true;
  uint16_t us = 0xBEEF;
  char* text = const_cast<char*>("hello");
  uint8_t op[3] = {1, 2, 3};
  XDR_int(&ours, &i);
  XDR_u_int(&ours, &u);
  XDR_hyper(&ours, &h);
  XDR_bool(&ours, &b);
  XDR_u_short(&ours, &us);
  XDR_string(&ours, &text, XDR_NO_MAXIMUM);
  XDR_opaque(&ours, op, 3);

  Bytes theirs(256);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(theirs.data()), static_cast<u_int>(theirs.size()), XDR_ENCODE);
  int ti = -5;
  u_int tu = 0xDEADBEEF;
  quad_t th = -0x0102030405060708;
  bool_t tb = TRUE;
  u_short tus = 0xBEEF;
  char* tt = text;
  char top[3] = {1, 2, 3};
  ASSERT_TRUE(xdr_int(&x, &ti) && xdr_u_int(&x, &tu) && xdr_hyper(&x, &th) && xdr_bool(&x, &tb) &&
              xdr_u_short(&x, &tus) && xdr_string(&x, &tt, ~0u) && xdr_opaque(&x, top, 3));
  theirs.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  EXPECT_EQ(ours.bytes(), theirs);
}

// A transport for xdrrec over memory.
struct Rec_Memory {
  Bytes data;
  size_t position = 0;
  static int read(void* h, void* buf, int len) {
    auto* m = static_cast<Rec_Memory*>(h);
    size_t n = std::min<size_t>(static_cast<size_t>(len), m->data.size() - m->position);
    if (n == 0) return -1;
    std::memcpy(buf, m->data.data() + m->position, n);
    m->position += n;
    return static_cast<int>(n);
  }
  static int write(void* h, void* buf, int len) {
    auto* m = static_cast<Rec_Memory*>(h);
    m->data.insert(m->data.end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    return len;
  }
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

TEST(RecordMarkingCrossCheck, OurRecordsAreReadByXdrrec) {
  for (size_t size : {4u, 8u, 4092u, 4096u, 10000u, 70000u}) {
    Memory_Transport t;
    XRPC_TCP_Stream s(&t);
    Bytes data = pattern(size);
    s.put_bytes(data.data(), static_cast<uint32_t>(size));
    s.end_record();
    s.put_u32(0xA5A5A5A5);
    s.end_record();

    Rec_Memory m{t.written};
    XDR x;
    xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_DECODE;
    ASSERT_TRUE(xdrrec_skiprecord(&x));
    Bytes got(size);
    ASSERT_TRUE(xdr_opaque(&x, reinterpret_cast<char*>(got.data()), static_cast<u_int>(size))) << size;
    EXPECT_EQ(got, data);
    ASSERT_TRUE(xdrrec_skiprecord(&x));
    u_int next = 0;
    ASSERT_TRUE(xdr_u_int(&x, &next));
    EXPECT_EQ(next, 0xA5A5A5A5u);
    xdr_destroy(&x);
  }
}

TEST(RecordMarkingCrossCheck, XdrrecRecordsAreReadByOurs) {
  for (size_t size : {4u, 400u, 4096u, 50000u}) {
    Rec_Memory m;
    XDR x;
    xdrrec_create(&x, 400, 400, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_ENCODE;
    Bytes data = pattern(size);
    ASSERT_TRUE(xdr_opaque(&x, reinterpret_cast<char*>(data.data()), static_cast<u_int>(size)));
    ASSERT_TRUE(xdrrec_endofrecord(&x, TRUE));
    u_int marker = 0x5A5A5A5A;
    ASSERT_TRUE(xdr_u_int(&x, &marker));
    ASSERT_TRUE(xdrrec_endofrecord(&x, TRUE));
    xdr_destroy(&x);

    Memory_Transport t;
    t.input = m.data;
    XRPC_TCP_Stream s(&t);
    s.set_mode(XDR_Stream::XDR_DECODE);
    s.begin_record();
    EXPECT_TRUE(s.record_can_hold(size));
    Bytes got(size);
    s.get_bytes(got.data(), static_cast<uint32_t>(size));
    EXPECT_EQ(got, data) << size;
    s.begin_record();
    EXPECT_EQ(s.get_u32(), 0x5A5A5A5Au);
  }
}

// Where the two differ: xdrrec refuses a zero-length fragment that is not the last, which ours
// skips; an empty record (an empty last fragment) is a record to xdrrec and is passed over by ours.
TEST(RecordMarkingCrossCheck, ZeroLengthFragmentsAndEmptyRecordsDiffer) {
  Bytes wire;
  append_fragment(wire, false, {});
  append_fragment(wire, true, {0, 0, 0, 3});
  {
    Rec_Memory m{wire};
    XDR x;
    xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_DECODE;
    u_int v = 0;
    EXPECT_FALSE(xdrrec_skiprecord(&x) && xdr_u_int(&x, &v));
    xdr_destroy(&x);
  }
  Memory_Transport t;
  t.input = wire;
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 3u);

  Bytes empty_first;
  append_fragment(empty_first, true, {});
  append_fragment(empty_first, true, {0, 0, 0, 4});
  Memory_Transport u;
  u.input = empty_first;
  XRPC_TCP_Stream ours(&u);
  ours.begin_record();
  EXPECT_EQ(ours.get_u32(), 4u);
  Rec_Memory m{empty_first};
  XDR x;
  xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
  x.x_op = XDR_DECODE;
  u_int v = 0;
  ASSERT_TRUE(xdrrec_skiprecord(&x));
  EXPECT_FALSE(xdr_u_int(&x, &v));  // the empty record holds nothing
  xdr_destroy(&x);
}

}  // namespace
