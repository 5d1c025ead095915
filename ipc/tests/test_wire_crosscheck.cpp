// Every wire type against libtirpc and rpcgen output, both directions: generated wire data is
// decoded by our routine and by rpcgen's; the two decoded values must agree member by member,
// and each side re-encodes its value to the very bytes. The value decoded by ours is released
// through its exported <type>_Free function.
// Also the primitives against libtirpc's, and record marking against xdrrec.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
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
  // The seed fixes the sequence, so a failing type and round come up again on the next run.
  explicit Wire_Maker(unsigned seed) : m_random(seed) {}

  // The position is shared by reference with the nested calls of emit, so that each of them goes
  // on where the last one stopped.
  Bytes make(const std::string& schema) {
    Bytes out;
    size_t at = 0;
    emit(schema, at, out);
    return out;
  }

 private:
  // Gives 0 to below - 1. A bound of 0 would wrap to the largest value, so callers pass at least
  // 1.
  uint32_t next(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(m_random); }
  uint32_t any() { return std::uniform_int_distribution<uint32_t>()(m_random); }

  static void be32(Bytes& out, uint32_t v) { append_be32(out, v); }

  // Counted data: length, content, zero padding. With n = 5 this is 4 + 5 + 3 = 12 bytes. Letters
  // only, because a zero byte inside a string would cut it short when the value is encoded again.
  void data(Bytes& out, uint32_t n) {
    be32(out, n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>('a' + next(26)));
    while (out.size() % 4) out.push_back(0);
  }

  // Runs to the end of the schema or past the closing parenthesis of the array it is in. Each item
  // leaves the output at a multiple of four bytes, and the padding loops rely on that since they
  // look at the total size.
  void emit(const std::string& schema, size_t& at, Bytes& out) {
    while (at < schema.size()) {
      char c = schema[at++];
      switch (c) {
        case ' ': break;
        case ')': return;
        // Enums get arbitrary words too, so both routines have to carry values that no enumerator
        // names.
        case 'i': case 'u': case 'e': be32(out, any()); break;
        // Kept below 65536, since a larger word would lose its upper half in a 16-bit member and
        // could not be encoded back to the same bytes.
        case 'h': be32(out, next(65536)); break;
        // Only 0 and 1, because a decoded bool does not remember any other word.
        case 'b': be32(out, next(2)); break;
        case 'H': be32(out, any()); be32(out, any()); break;
        case 's': data(out, next(12)); break;
        // About half of these strings have exactly 256 letters, the longest length allowed; the
        // rest are short.
        case 'S': data(out, next(2) ? 256 : next(20)); break;
        case 'y': data(out, next(40)); break;
        // The digits after the letter give a fixed size and no length goes on the wire. o6 yields
        // six random bytes and two of padding.
        case 'o': {
          uint32_t n = 0;
          while (at < schema.size() && std::isdigit(static_cast<unsigned char>(schema[at]))) n = n * 10 + uint32_t(schema[at++] - '0');
          for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(any()));
          while (out.size() % 4) out.push_back(0);
          break;
        }
        // The family decides what follows it: nothing for 0, one word for 4, four words for 6.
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
          // The element's schema is read again for each element. The nested emit steps past the
          // closing parenthesis, so after the last round the position is already behind the array.
          size_t body = at;
          for (uint32_t i = 0; i < n; ++i) {
            at = body;
            emit(schema, at, out);
          }
          // Without elements no nested call has moved the position, so the body has to be stepped
          // over here. Otherwise it would be emitted once as if it stood outside the array.
          if (n == 0) skip(schema, at);
          break;
        }
        default:
          ADD_FAILURE() << "schema character " << c;
      }
    }
  }

  // Starts at depth 1 because the opening parenthesis is already consumed, and stops just behind
  // its partner even if arrays are nested.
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

// Compares the values that both sides decoded from the same bytes, member by member and by
// name, so that two members of one type swapped in either routine are told apart.
class Field_Compare {
 public:
  // Empty means that the two values agree. Each entry begins with the path of the member, which
  // the swapped-member test looks for.
  std::vector<std::string> differences;

  template <class O, class T>
  void compare(const O& ours, const T& theirs) {
    same(ours, theirs);
  }

 private:
  template <class O, class T>
  void member(const char* name, const O& ours, const T& theirs) {
    // The path grows by one name for the nested comparison and is cut back afterwards: "user"
    // becomes "user.name" and then "user" again.
    size_t at = m_path.size();
    m_path += std::string(at == 0 ? "" : ".") + name;
    same(ours, theirs);
    m_path.resize(at);
  }

  void differ(const std::string& ours, const std::string& theirs) {
    differences.push_back(m_path + ": ours " + ours + ", rpcgen " + theirs);
  }

  template <class O, class T>
    requires((std::is_arithmetic_v<O> || std::is_enum_v<O>) && (std::is_arithmetic_v<T> || std::is_enum_v<T>))
  void same(const O& ours, const T& theirs) {
    // Bytes compare as bytes: rpcgen holds opaque data as char.
    if constexpr (sizeof(O) == 1 && sizeof(T) == 1 && !std::is_same_v<O, bool>) {
      // Going through uint8_t removes the sign of char: a byte of 200 may read as -56 on rpcgen's
      // side and would otherwise look different.
      if (static_cast<uint8_t>(ours) != static_cast<uint8_t>(theirs))
        differ(std::to_string(static_cast<uint8_t>(ours)), std::to_string(static_cast<uint8_t>(theirs)));
    } else if (static_cast<int64_t>(ours) != static_cast<int64_t>(theirs)) {
      // Widening keeps each side's sign. The word 0xFFFFFFFF held as signed here and unsigned
      // there gives -1 and 4294967295, so a member declared with the wrong signedness is reported
      // as well.
      differ(std::to_string(static_cast<int64_t>(ours)), std::to_string(static_cast<int64_t>(theirs)));
    }
  }

  void same(const char* const& ours, const char* const& theirs) {
    // Null agrees only with null. A null on one side and an empty string on the other count as a
    // difference.
    if (ours == nullptr || theirs == nullptr) {
      if (ours != theirs) differ(ours ? ours : "NULL", theirs ? theirs : "NULL");
      return;
    }
    if (std::strcmp(ours, theirs) != 0) differ(std::string("\"") + ours + "\"", std::string("\"") + theirs + "\"");
  }
  // Decoded structs hold char*, which the number template does not accept; this overload passes
  // them on to the text comparison.
  void same(char* const& ours, char* const& theirs) { same(static_cast<const char*>(ours), static_cast<const char*>(theirs)); }

  template <class O, class T, size_t N>
  void same(const O (&ours)[N], const T (&theirs)[N]) {
    // Elements are members named by their index, so a difference reads like "bytes.[3]".
    for (size_t i = 0; i < N; ++i) member(("[" + std::to_string(i) + "]").c_str(), ours[i], theirs[i]);
  }

  // A variable-length member: the count, then each element (a NULL block only with count 0).
  template <class O, class T>
  void elements(const char* name, uint32_t our_count, const O* ours, u_int their_count, const T* theirs) {
    // Different counts are reported and end the comparison, since going on would read past the
    // shorter array.
    member((std::string(name) + ".count").c_str(), our_count, their_count);
    if (our_count != their_count) return;
    for (uint32_t i = 0; i < our_count; ++i)
      member((std::string(name) + "[" + std::to_string(i) + "]").c_str(), ours[i], theirs[i]);
  }

  // Ours are byte-packed: their members are copied out before they are compared.
  void same(const t_ip_address& ours, const kxp_t_ip_address& theirs) {
    // The copies are needed because a reference cannot be bound to a packed member, and member()
    // takes its arguments by reference.
    const int family = ours.family;
    member("family", family, theirs.family);
    // Only the part of the union that the family selects is compared. For family 0 there is no
    // address to look at.
    if (family == 4) {
      const uint32_t ipv4 = ours.address.ipv4;
      member("ipv4", ipv4, theirs.kxp_t_ip_address_u.ipv4);
    }
    if (family == 6) {
      uint8_t ipv6[16];
      std::memcpy(ipv6, ours.address.ipv6, 16);
      member("ipv6", ipv6, theirs.kxp_t_ip_address_u.ipv6);
    }
  }
  void same(const t_ip_endpoint& ours, const kxp_t_ip_endpoint& theirs) {
    member("address", ours.address, theirs.address);
    const uint16_t port = ours.port;
    member("port", port, theirs.port);
  }

// Each PAIR line becomes one overload of same(). A nested struct is compared through the overload
// for its own type, and a pair without an overload does not compile.
#define PAIR(ours_type, their_type, members) \
  void same(const ours_type& o, const their_type& t) { members }
// The text of the member's name goes into the path, and the same name is used on both sides.
#define M(f) member(#f, o.f, t.f);
// For members that have another name in rpcgen's struct, as version and ver in t_rpm_ver.
#define M2(f, g) member(#f, o.f, t.g);
// Ours keeps len and val in a nested struct; rpcgen puts the member's name in front of both, as in
// vm_info.vm_info_len.
#define V(f) elements(#f, o.f.len, o.f.val, t.f.f##_len, t.f.f##_val);
  // The order of these lines is free: inside a class, function bodies see members declared further
  // down. A member left out of its line is not compared.
  PAIR(t_path, kxp_t_path, M(kind) M(path))
  PAIR(t_rpm_package, kxp_t_rpm_package, M(kind) M(name))
  PAIR(TID, kxp_TID, M(unit) M(id))
  PAIR(TID_inited, kxp_TID_inited, M(unit) M(id))
  PAIR(KXUID, kxp_KXUID, M(bytes))
  PAIR(TInterBoxControlCode, kxp_TInterBoxControlCode, M(code) M(id))
  PAIR(t_pid, kxp_t_pid, M(pid))
  PAIR(t_ethernet_address, kxp_t_ethernet_address, M(bytes))
  PAIR(t_tcp_cookie, kxp_t_tcp_cookie, M(local_address) M(local_port) M(remote_address) M(remote_port))
  PAIR(IPC_MSExchange::KX_User, kxp_KX_User, M(unit_id) M(name))
  PAIR(IPC_MSExchange::KX_Unit, kxp_KX_Unit, M(name) M(endpoints) M(adminLogin) M(adminDomain) M(adminPassword))
  PAIR(IPC_MSExchange::KX_GreetingResponse, kxp_KX_GreetingResponse, M(unit_id) M(status))
  PAIR(IPC_MSExchange::KX_DomainUser, kxp_KX_DomainUser, M(user) M(domain_name))
  PAIR(IPC_MSExchange::KX_UnavailableUser, kxp_KX_UnavailableUser, M(user) M(reason))
  PAIR(IPC_MSExchange::KX_VoiceDataRequest, kxp_KX_VoiceDataRequest, M(user) M(mail_id))
  PAIR(IPC_MSExchange::KX_VoiceData, kxp_KX_VoiceData,
       M(user) M(mail_id) M(flags) M(file_path) M(subject) M(text) M(received_time))
  PAIR(IPC_MSExchange::KX_UserMailInfo_vm_info_entry, kxp_vm_info_entry, M(mail_id) M(sequence) M(state) M(user_data))
  PAIR(IPC_MSExchange::KX_UserMailInfo, kxp_KX_UserMailInfo, M(user) V(vm_info))
  PAIR(IPC_MSExchange::KX_LogMessage, kxp_KX_LogMessage, M(event_id) M(text))
  PAIR(IPC_File_io::t_link_info, kxp_t_link_info, M(from) M(to))
  PAIR(IPC_File_io::t_merge, kxp_t_merge, M(kind) M(first) M(second) M(target))
  PAIR(IPC_File_io::t_path_async, kxp_t_path_async, M(tag) M(kind) M(path))
  PAIR(IPC_File_List_io::t_string_array, kxp_t_string_array, M(ok) V(items))
  PAIR(IPC_File_List_io::TFileListRsp_files_entry, kxp_file_entry, M(name) M(size))
  PAIR(IPC_File_List_io::TFileListRsp, kxp_TFileListRsp, M(status) V(files))
  PAIR(IPC_File_Transfer_io::t_open, kxp_t_open, M(read) M(binary) M(path))
  PAIR(IPC_File_Transfer_io::t_file, kxp_t_file, M(handle) M(cookie))
  PAIR(IPC_File_Transfer_io::t_open_result, kxp_t_open_result, M(ok) M(file))
  PAIR(IPC_File_Transfer_io::t_recv_block, kxp_t_recv_block, M(ok) V(data))
  PAIR(IPC_File_Transfer_io::t_length, kxp_t_length, M(ok) M(length))
  PAIR(IPC_File_Transfer_io::t_file_size, kxp_t_file_size, M(file) M(size))
  PAIR(IPC_File_Transfer_io::t_send_block, kxp_t_send_block, M(file) V(data))
  PAIR(IPC_File_Transfer_io::t_open_async, kxp_t_open_async, M(open) M(kind) M(tag) M(flag) M(id))
  PAIR(IPC_File_Transfer_io::t_close_async, kxp_t_close_async, M(file) M(kind) M(tag) M(flag) M(id))
  PAIR(IPC_File_Transfer_io::t_read_data, kxp_t_read_data, M(ok) V(data))
  PAIR(IPC_File_Transfer_io::t_write, kxp_t_write, M(path) V(data))
  PAIR(IPC_File_Transfer_io::t_write_rpm, kxp_t_write_rpm, V(data))
  PAIR(IPC_File_Transfer_io::t_rollback_info, kxp_t_rollback_info, M(name) M(ok))
  PAIR(IPC_File_Transfer_io::t_open_grp, kxp_t_open_grp, M(read) M(binary) M(group) M(path))
  PAIR(IPC_File_Transfer_io::t_remote_path, kxp_t_remote_path, M(unit) M(path))
  PAIR(IPC_File_Transfer_io::t_copy, kxp_t_copy, M(tag) M(overwrite) M(from) M(to))
  PAIR(IPC_File_Transfer_io::t_rpm_ver, kxp_t_rpm_ver, M(ok) M2(version, ver))
  PAIR(IPC_File_Transfer_io::t_rpm_ver_array, kxp_t_rpm_ver_array, M(ok) V(packages))
  PAIR(IPC_File_Transfer_io::t_rpm_dep_array, kxp_t_rpm_dep_array, M(ok) V(packages))
  PAIR(IPC_File_Transfer_io::t_rpm_item, kxp_t_rpm_item, M(kind) M(path))
  PAIR(IPC_File_io_Result::t_io_rsp, kxp_t_io_rsp, M(result) M(ok))
  PAIR(IPC_File_io_Result::t_open_rsp_file_entry, kxp_file_pair, M(handle) M(cookie))
  PAIR(IPC_File_io_Result::t_open_rsp, kxp_t_open_rsp, M(ok) M(result) M(error) M(file))
  PAIR(IPC_File_io_Result::t_close_rsp_file_entry, kxp_file_pair, M(handle) M(cookie))
  PAIR(IPC_File_io_Result::t_close_rsp, kxp_t_close_rsp, M(ok) M(result) M(error) M(file))
  PAIR(IPC_File_io_Result::t_copy_rsp, kxp_t_copy_rsp, M(ok) M(result))
#undef PAIR
#undef M
#undef M2
#undef V

  std::string m_path;
};

// Decodes the same bytes with our routine and with rpcgen's and lists where the values differ.
template <class O, class T>
std::vector<std::string> decoded_differences(const Bytes& wire, XDR_Routine ours, xdrproc_t theirs) {
  // Both values start as zero bytes, because XDR decoders allocate where they find a null pointer
  // and would otherwise write through garbage.
  O our_value;
  std::memset(static_cast<void*>(&our_value), 0, sizeof our_value);
  XDR_Buffer_Stream in(wire.data(), wire.size());
  ours(&in, &our_value);
  T their_value;
  std::memset(static_cast<void*>(&their_value), 0, sizeof their_value);
  XDR x;
  // The cast only satisfies the signature; in decode mode the buffer is read and not written.
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(wire.data())), static_cast<u_int>(wire.size()),
                XDR_DECODE);
  bool decoded = theirs(&x, &their_value);
  xdr_destroy(&x);
  Field_Compare compare;
  // A value that rpcgen decoded only in part is not compared. The failure is recorded as a
  // difference instead, so the caller sees it in the same list.
  if (decoded) compare.compare(our_value, their_value);
  else compare.differences.push_back("rpcgen's routine did not decode");
  // Released only now because the comparison reads the strings and arrays of both values. The
  // differences hold their own copies of the text.
  XDR_Free(&our_value, ours);
  xdr_free(theirs, &their_value);
  return compare.differences;
}

using Differ = std::vector<std::string> (*)(const Bytes&, XDR_Routine, xdrproc_t);

// One wire type with its concrete types erased, so that a single loop can run over all rows. Sizes
// stand in for the types where storage is needed.
struct Wire_Type {
  const char* name;  // also the name of the exported release functions
  const char* schema;
  const char* scope;  // the namespace of the type and its release functions
  XDR_Routine ours;
  size_t our_size;
  xdrproc_t theirs;
  size_t their_size;
  // An instance of decoded_differences for this pair. It is chosen in the table, the one place
  // where both types are still known.
  Differ differ;
};

// An empty ns works too: it turns ns::XDR_t_path into the global ::XDR_t_path and the scope text
// into "", which matches the global entries' release functions.
#define ROW(ns, t, schema) \
  { #t, schema, #ns, ns::XDR_##t, sizeof(ns::t), reinterpret_cast<xdrproc_t>(xdr_kxp_##t), sizeof(kxp_##t), \
    &decoded_differences<ns::t, kxp_##t> }

// A schema must list the members in wire order, nested structs written out. KX_Unit is "s A h A h
// s s s": name, two endpoints of address and port, three texts. A changed type needs its schema,
// its PAIR line and its rpcgen counterpart changed together.
const Wire_Type k_types[] = {
    ROW(, t_ip_address, "A"),
    ROW(, t_ip_endpoint, "A h"),
    ROW(, t_path, "e s"),
    ROW(, t_rpm_package, "e s"),
    ROW(, TID, "h h"),
    ROW(, TID_inited, "h h"),
    ROW(, KXUID, "o16"),
    ROW(, TInterBoxControlCode, "i h h"),
    ROW(, t_pid, "i"),
    ROW(, t_ethernet_address, "o6"),
    ROW(, t_tcp_cookie, "u h u h"),
    ROW(IPC_MSExchange, KX_User, "h s"),
    ROW(IPC_MSExchange, KX_Unit, "s A h A h s s s"),
    ROW(IPC_MSExchange, KX_GreetingResponse, "h e"),
    ROW(IPC_MSExchange, KX_DomainUser, "h s s"),
    ROW(IPC_MSExchange, KX_UnavailableUser, "h s e"),
    ROW(IPC_MSExchange, KX_VoiceDataRequest, "h s u"),
    ROW(IPC_MSExchange, KX_VoiceData, "h s u h s s s u"),
    ROW(IPC_MSExchange, KX_UserMailInfo, "h s a(u u e b)"),
    ROW(IPC_MSExchange, KX_LogMessage, "e s"),
    ROW(IPC_File_io, t_link_info, "e s e s"),
    ROW(IPC_File_io, t_merge, "e s s s"),
    ROW(IPC_File_io, t_path_async, "i e e s"),
    ROW(IPC_File_List_io, t_string_array, "b a(s)"),
    ROW(IPC_File_List_io, TFileListRsp, "e a(S H)"),
    ROW(IPC_File_Transfer_io, t_open, "b b e s"),
    ROW(IPC_File_Transfer_io, t_file, "i i"),
    ROW(IPC_File_Transfer_io, t_open_result, "b i i"),
    ROW(IPC_File_Transfer_io, t_recv_block, "b y"),
    ROW(IPC_File_Transfer_io, t_length, "b i"),
    ROW(IPC_File_Transfer_io, t_file_size, "i i i"),
    ROW(IPC_File_Transfer_io, t_send_block, "i i y"),
    ROW(IPC_File_Transfer_io, t_open_async, "b b e s e i b i"),
    ROW(IPC_File_Transfer_io, t_close_async, "i i e i b i"),
    ROW(IPC_File_Transfer_io, t_read_data, "b y"),
    ROW(IPC_File_Transfer_io, t_write, "e s y"),
    ROW(IPC_File_Transfer_io, t_write_rpm, "y"),
    ROW(IPC_File_Transfer_io, t_rollback_info, "s b"),
    ROW(IPC_File_Transfer_io, t_open_grp, "b b i e s"),
    ROW(IPC_File_Transfer_io, t_remote_path, "i e s"),
    ROW(IPC_File_Transfer_io, t_copy, "i b e s i e s"),
    ROW(IPC_File_Transfer_io, t_rpm_ver, "b s"),
    ROW(IPC_File_Transfer_io, t_rpm_ver_array, "b a(e s)"),
    ROW(IPC_File_Transfer_io, t_rpm_dep_array, "b a(e s)"),
    ROW(IPC_File_Transfer_io, t_rpm_item, "e e s"),
    ROW(IPC_File_io_Result, t_io_rsp, "i b"),
    ROW(IPC_File_io_Result, t_open_rsp, "b i i i i"),
    ROW(IPC_File_io_Result, t_close_rsp, "b i i i i"),
    ROW(IPC_File_io_Result, t_copy_rsp, "b i"),
};
#undef ROW

// Decodes into raw zeroed storage and encodes that same object again. Returning the bytes lets the
// caller compare them with what went in.
Bytes ours_round_trip(const Wire_Type& t, const Bytes& wire) {
  std::vector<uint8_t> storage(t.our_size + 16, 0);
  void* object = storage.data();
  XDR_Buffer_Stream in(wire.data(), wire.size());
  t.ours(&in, object);
  // A routine that stops early would leave bytes behind; they are reported here even before the
  // output is compared.
  EXPECT_EQ(in.remaining(), 0u) << t.name;
  // A stream made without data collects what is written, so the same routine now encodes.
  XDR_Buffer_Stream out;
  t.ours(&out, object);
  // Uses the exported function found by name rather than XDR_Free, so that each type's release
  // function is run on real decoded values.
  auto release = reinterpret_cast<void (*)(void*)>(exported_release(t.scope, t.name, "_Free"));
  EXPECT_NE(release, nullptr) << t.name;
  if (release != nullptr) release(object);
  return out.bytes();
}

// The same round trip through rpcgen's routine. It shows that the generated data is valid for the
// reference and not merely for our own code.
Bytes theirs_round_trip(const Wire_Type& t, const Bytes& wire) {
  std::vector<char> object(t.their_size, 0);
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(wire.data())), static_cast<u_int>(wire.size()),
                XDR_DECODE);
  EXPECT_TRUE(t.theirs(&in, object.data())) << t.name;
  // The reference has to use up the input exactly. If it does not, the schema and the rpcgen
  // definition disagree.
  EXPECT_EQ(xdr_getpos(&in), wire.size()) << t.name;
  xdr_destroy(&in);
  // The extra 64 bytes leave room for an encoding somewhat longer than the input, which then shows
  // as differing bytes instead of a failed call.
  Bytes out(wire.size() + 64);
  XDR enc;
  xdrmem_create(&enc, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  EXPECT_TRUE(t.theirs(&enc, object.data())) << t.name;
  // Cut to the bytes written, or the unused rest of the buffer would count in the comparison.
  out.resize(xdr_getpos(&enc));
  xdr_destroy(&enc);
  xdr_free(t.theirs, object.data());
  return out;
}

TEST(WireCrossCheck, EveryWireTypeMatchesRpcgenInBothDirections) {
  // Catches a row that was dropped or added without thought; the number has to follow the table.
  EXPECT_EQ(std::size(k_types), 49u);
  // One maker serves all rows, so a row inserted in the middle changes the random data of the rows
  // after it.
  Wire_Maker maker(20261218);
  for (const auto& t : k_types) {
    for (int round = 0; round < 40; ++round) {
      Bytes wire = maker.make(t.schema);
      EXPECT_EQ(ours_round_trip(t, wire), wire) << t.name << " round " << round;
      EXPECT_EQ(theirs_round_trip(t, wire), wire) << t.name << " round " << round;
    }
  }
}

// Complements the round trip, which proves only that the bytes survive. Another seed gives this
// test data of its own.
TEST(WireCrossCheck, EveryWireTypeDecodesToRpcgensValuesMemberByMember) {
  Wire_Maker maker(20261219);
  for (const auto& t : k_types) {
    for (int round = 0; round < 40; ++round) {
      Bytes wire = maker.make(t.schema);
      std::vector<std::string> differences = t.differ(wire, t.ours, t.theirs);
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(differences.empty()) << t.name << " round " << round << ": " << differences.front();
    }
  }
}

// The member-by-member check tells two swapped members of one type apart, which a round trip
// through the same routine cannot.
void XDR_KX_VoiceData_subject_and_text_swapped(XDR_Stream* xdrs, void* object) {
  // Mirrors the normal routine except that text is read before subject. A round trip through it
  // would still give back the same bytes.
  auto* p = static_cast<IPC_MSExchange::KX_VoiceData*>(object);
  IPC_MSExchange::XDR_KX_User(xdrs, &p->user);
  XDR_u_int(xdrs, &p->mail_id);
  XDR_u_short(xdrs, &p->flags);
  XDR_string(xdrs, &p->file_path, XDR_NO_MAXIMUM);
  XDR_string(xdrs, &p->text, XDR_NO_MAXIMUM);
  XDR_string(xdrs, &p->subject, XDR_NO_MAXIMUM);
  XDR_u_int(xdrs, &p->received_time);
}

TEST(WireCrossCheck, SwappedMembersOfOneTypeAreFound) {
  // subject "ab", text "cd"
  const Bytes wire = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 1, 'p', 0, 0, 0,
          0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 2, 'c', 'd', 0, 0, 0, 0, 0, 5};
  // Both strings have the same length, so the swapped routine stays in step and the rest of the
  // value decodes correctly. Only the two texts can differ.
  auto differences = decoded_differences<IPC_MSExchange::KX_VoiceData, kxp_KX_VoiceData>(
      wire, XDR_KX_VoiceData_subject_and_text_swapped, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData));
  // Fatal, since both entries are read next. They come in the order of the PAIR line, subject
  // before text.
  ASSERT_EQ(differences.size(), 2u);
  // rfind with position 0 tests for a prefix. The entry reads: subject: ours "cd", rpcgen "ab".
  EXPECT_EQ(differences[0].rfind("subject:", 0), 0u) << differences[0];
  EXPECT_EQ(differences[1].rfind("text:", 0), 0u) << differences[1];
  // The control: with the regular routine the same bytes must give no difference, so the two found
  // above come from the swap alone.
  auto none = decoded_differences<IPC_MSExchange::KX_VoiceData, kxp_KX_VoiceData>(
      wire, IPC_MSExchange::XDR_KX_VoiceData, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData));
  EXPECT_TRUE(none.empty());
}

TEST(WireCrossCheck, OurEncodingOfABuiltValueIsWhatRpcgenDecodes) {
  IPC_MSExchange::KX_UserMailInfo info{};
  // The name and the array below come from the XDR allocator, because KX_UserMailInfo_Free
  // releases them.
  info.user = {7, xdr_strdup("carol")};
  info.vm_info.len = 2;
  info.vm_info.val = static_cast<IPC_MSExchange::KX_UserMailInfo_vm_info_entry*>(
      xdr_malloc(2 * sizeof(IPC_MSExchange::KX_UserMailInfo_vm_info_entry)));
  info.vm_info.val[0] = {10, 1, 2, true};
  info.vm_info.val[1] = {11, 2, 3, false};
  XDR_Buffer_Stream s;
  IPC_MSExchange::XDR_KX_UserMailInfo(&s, &info);
  // Released before rpcgen decodes, so the values checked below can come only from the encoded
  // bytes.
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
  // This value was allocated by libtirpc's routine and goes back through libtirpc's xdr_free, not
  // through ours.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), &theirs);
}

TEST(WireCrossCheck, PrimitivesMatchLibtirpc) {
  XDR_Buffer_Stream ours;
  int32_t i = -5;
  uint32_t u = 0xDEADBEEF;
  // Negative and different in each byte, so a wrong word order or a lost sign would show.
  int64_t h = -0x0102030405060708;
  bool b = true;
  // Above 0x7FFF on purpose: it must go out as 00 00 BE EF, without sign extension.
  uint16_t us = 0xBEEF;
  char* text = const_cast<char*>("hello");
  // Three bytes, so the padding to a full word is compared too.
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
  // The chain runs from left to right and must keep the order of our calls above. Both sides come
  // to 40 bytes, of which "hello" takes 12 with its length and padding.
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
  // Static, because xdrrec takes plain function pointers; the object arrives as the handle given
  // to xdrrec_create.
  static int read(void* h, void* buf, int len) {
    auto* m = static_cast<Rec_Memory*>(h);
    size_t n = std::min<size_t>(static_cast<size_t>(len), m->data.size() - m->position);
    // xdrrec takes -1 as a failed read, so decoding beyond the data ends in an error.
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

// 13 is odd, so any 256 bytes in a row are all different (5, 18, 31 and so on). Bytes that are
// lost or shifted at a fragment boundary therefore show.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

TEST(RecordMarkingCrossCheck, OurRecordsAreReadByXdrrec) {
  // All sizes are multiples of four: xdr_opaque would expect padding after any other length, and
  // put_bytes is given none. The list runs from a single word to 70000 bytes.
  for (size_t size : {4u, 8u, 4092u, 4096u, 10000u, 70000u}) {
    Memory_Transport t;
    XRPC_TCP_Stream s(&t);
    Bytes data = pattern(size);
    s.put_bytes(data.data(), static_cast<uint32_t>(size));
    s.end_record();
    // A second, short record shows that the first one ended where it should.
    s.put_u32(0xA5A5A5A5);
    s.end_record();

    Rec_Memory m{t.written};
    XDR x;
    xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_DECODE;
    // xdrrec needs this call to get to the start of a record, before the first one as well.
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
    // A small buffer makes xdrrec cut long records into many fragments, so our reader has to join
    // them: 50000 bytes cannot fit into one.
    xdrrec_create(&x, 400, 400, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_ENCODE;
    Bytes data = pattern(size);
    ASSERT_TRUE(xdr_opaque(&x, reinterpret_cast<char*>(data.data()), static_cast<u_int>(size)));
    // TRUE sends the record at once. The data is taken from the memory transport below, so nothing
    // may stay in xdrrec's buffer.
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
    // Has to hold for the 50000-byte record too, so the answer may not rest on the first fragment
    // alone.
    EXPECT_TRUE(s.record_can_hold(size));
    Bytes got(size);
    s.get_bytes(got.data(), static_cast<uint32_t>(size));
    EXPECT_EQ(got, data) << size;
    // Moves on to the marker's record, which shows that reading the first one consumed exactly its
    // own bytes.
    s.begin_record();
    EXPECT_EQ(s.get_u32(), 0x5A5A5A5Au);
  }
}

// Where the two differ: xdrrec refuses a zero-length fragment that is not the last, which ours
// skips; an empty record (an empty last fragment) is a record to xdrrec and is passed over by ours.
TEST(RecordMarkingCrossCheck, ZeroLengthFragmentsAndEmptyRecordsDiffer) {
  Bytes wire;
  // The wire is 00 00 00 00 for an empty fragment with more to come, then 80 00 00 04 and the
  // value 3.
  append_fragment(wire, false, {});
  append_fragment(wire, true, {0, 0, 0, 3});
  {
    Rec_Memory m{wire};
    XDR x;
    xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
    x.x_op = XDR_DECODE;
    u_int v = 0;
    // Either call may be the one that refuses; the test asks only that the value is not delivered.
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
  // A single call has to pass the empty record and reach the one that holds 4.
  ours.begin_record();
  EXPECT_EQ(ours.get_u32(), 4u);
  Rec_Memory m{empty_first};
  XDR x;
  xdrrec_create(&x, 0, 0, &m, Rec_Memory::read, Rec_Memory::write);
  x.x_op = XDR_DECODE;
  u_int v = 0;
  // Succeeds because the empty record counts for xdrrec. The value 4 would take another skip.
  ASSERT_TRUE(xdrrec_skiprecord(&x));
  EXPECT_FALSE(xdr_u_int(&x, &v));  // the empty record holds nothing
  xdr_destroy(&x);
}

}  // namespace
