// XRPC headers, call identifiers, statuses, the exception family, and IP endpoints.
#include <gtest/gtest.h>

#include <vector>

#include "esl/esl_format.h"
#include "xrpc/ip_endpoint.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The header comes in by value because the routines take a mutable pointer: the same routine
// encodes or decodes depending on the stream it is given.
Bytes encode_header(xrpc_header h, bool full = false) {
  XDR_Buffer_Stream s;
  if (full) xrpc_header_full(&s, &h);
  else xrpc_header_routine(&s, &h);
  return s.bytes();
}

// Type 2 puts four 4-byte words on the wire: xid, type, call identifier and hash. The trailing 0
// is the tick, which this routine leaves out, hence 16 bytes and not 20.
TEST(XrpcHeader, CallWithHashIsSixteenBytes) {
  EXPECT_EQ(encode_header({5, 2, 0x7F020106, 0xF776EC93, 0}),
            (Bytes{0, 0, 0, 5, 0, 0, 0, 2, 0x7F, 0x02, 0x01, 0x06, 0xF7, 0x76, 0xEC, 0x93}));
}

// For type 1 the third word is the status, here 4, and nothing follows it. The last two
// initializers never reach the wire, so 3 * 4 = 12 bytes.
TEST(XrpcHeader, ErrorReplyIsTwelveBytes) {
  EXPECT_EQ(encode_header({5, 1, 4, 0, 0}), (Bytes{0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 4}));
}

TEST(XrpcHeader, TickIsReadOnlyByTheFullRoutine) {
  // Five words, 20 bytes: xid 9, type 3, call identifier 1, hash 2, tick 7. The short routine
  // stops after 16 and leaves the tick's 4 bytes in the stream; the full one takes all 20.
  Bytes in{0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 7};
  XDR_Buffer_Stream a(in.data(), in.size());
  xrpc_header h{};
  xrpc_header_routine(&a, &h);
  EXPECT_EQ(a.remaining(), 4u);
  XDR_Buffer_Stream b(in.data(), in.size());
  xrpc_header f{};
  xrpc_header_full(&b, &f);
  EXPECT_EQ(b.remaining(), 0u);
  EXPECT_EQ(f.tick, 7u);
  EXPECT_EQ(f.hash, 2u);
  EXPECT_EQ(encode_header(f, true), in);
}

TEST(XrpcHeader, UnknownTypeIsInvalidUnion) {
  Bytes in{0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0};
  XDR_Buffer_Stream s(in.data(), in.size());
  xrpc_header h{};
  try {
    xrpc_header_full(&s, &h);
    // Reached only when the decode of type 7 did not throw, so a silently accepted type fails the
    // test.
    FAIL();
  } catch (const XRPC_XDR_Error& e) {
    EXPECT_STREQ(e.message.c_str(), "invalid_union");
  }
}

TEST(XrpcCallId, FieldsAndOneWayFlag) {
  // From the top: module 0x03, interface 0x03, then the one-way bit 0x0100 above the member byte
  // 0x03. The member must come out as 3, without the flag bit; 0x03030005 below has that bit
  // clear.
  constexpr uint32_t id = 0x03030103;
  EXPECT_EQ(xrpc_call_module(id), 3u);
  EXPECT_EQ(xrpc_call_interface(id), 3u);
  EXPECT_EQ(xrpc_call_member(id), 3u);
  EXPECT_TRUE(xrpc_call_oneway(id));
  EXPECT_FALSE(xrpc_call_oneway(0x03030005));
  EXPECT_EQ(xrpc_call_id(0x7F, 2, 6, true), 0x7F020106u);
}

TEST(XrpcStatus, NamesAndUnknown) {
  EXPECT_STREQ(reply_status_name(GARBAGE_ARG), "GARBAGE_ARG");
  EXPECT_STREQ(reply_status_name(SUCCESS), "SUCCESS");
  EXPECT_STREQ(reply_status_name(9), "<Unknown:reply_status>");
}

// The message depends on the class alone: the place, code or size handed to a throw routine does
// not show up in it.
TEST(XrpcErrors, ThrowRoutinesThrowTheirClassWithTheFixedText) {
  try {
    throw_comm_error("here", -10060);
  } catch (const XRPC_Communication_Error& e) {
    EXPECT_STREQ(e.message.c_str(), "communication_error");
  }
  try {
    throw_invalid_size("XDR_bytes", 17);
  } catch (const XRPC_Error& e) {  // a descendant is caught by its base
    EXPECT_STREQ(e.message.c_str(), "invalid_size");
  }
  try {
    throw_no_more_data("x");
  } catch (const ESL_Exception& e) {
    EXPECT_STREQ(e.message.c_str(), "no_more_data");
  }
  EXPECT_THROW(throw_out_of_memory(5), XRPC_Out_Of_Memory);
}

// The address is a plain number with its first octet on top, so 0xC0A80001 stands for 192.168.0.1.
t_ip_endpoint v4(uint32_t address, uint16_t port) {
  t_ip_endpoint e{};
  e.address.family = 4;
  e.address.address.ipv4 = address;
  e.port = port;
  return e;
}

TEST(IpEndpoint, EncodingsOfIpv4AndNone) {
  XDR_Buffer_Stream s;
  t_ip_endpoint e = v4(0xC0A80001, 2000);
  XDR_t_ip_endpoint(&s, &e);
  // Family, address and port take one word each; the 16-bit port is widened, 2000 becoming 00 00
  // 07 D0. Family 0 has no address word, which leaves 8 bytes.
  EXPECT_EQ(s.bytes(), (Bytes{0, 0, 0, 4, 0xC0, 0xA8, 0, 1, 0, 0, 0x07, 0xD0}));
  XDR_Buffer_Stream n;
  t_ip_endpoint none{};
  XDR_t_ip_endpoint(&n, &none);
  EXPECT_EQ(n.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(IpEndpoint, Ipv6RoundTripAndUnknownFamilyFails) {
  t_ip_endpoint e{};
  uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  t_ip_address_set_ipv6(e.address, b);
  e.port = 80;
  XDR_Buffer_Stream s;
  XDR_t_ip_endpoint(&s, &e);
  // 4 bytes of family, 16 of address and 4 of port.
  ASSERT_EQ(s.bytes().size(), 24u);
  XDR_Buffer_Stream d(s.bytes().data(), s.bytes().size());
  t_ip_endpoint back{};
  XDR_t_ip_endpoint(&d, &back);
  EXPECT_TRUE(t_ip_endpoint_equal(e, back));

  Bytes five{0, 0, 0, 5, 0, 0, 0, 0};
  XDR_Buffer_Stream f(five.data(), five.size());
  t_ip_endpoint bad{};
  EXPECT_THROW(XDR_t_ip_endpoint(&f, &bad), XRPC_XDR_Error);
  // An unknown family is refused when encoding too, not only when decoding.
  t_ip_endpoint five_family{};
  five_family.address.family = 5;
  XDR_Buffer_Stream g;
  EXPECT_THROW(XDR_t_ip_endpoint(&g, &five_family), XRPC_XDR_Error);
}

TEST(IpEndpoint, EqualityByFamilyAddressAndPort) {
  t_ip_endpoint a{}, b{};
  a.address.address.ipv4 = 1;  // family 0: the address bytes do not count
  b.address.address.ipv4 = 2;
  a.port = b.port = 7;
  // The unequal cases differ in port, then in address, then in family with both ports at 7.
  struct Case {
    t_ip_endpoint x, y;
    bool equal;
  } cases[] = {
      {a, b, true},
      {v4(0x7F000001, 2000), v4(0x7F000001, 2000), true},
      {v4(0x7F000001, 2000), v4(0x7F000001, 2001), false},
      {v4(0x7F000001, 2000), v4(0x7F000002, 2000), false},
      {v4(0, 7), a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(t_ip_endpoint_equal(c.x, c.y), c.equal);
}

TEST(IpEndpoint, AssignOfUnknownFamilyGivesFamilyZero) {
  t_ip_address src{};
  src.family = 5;
  t_ip_address dst{};
  // Starts as 4 so that the 0 expected below can only come from the assignment.
  dst.family = 4;
  t_ip_address_assign(dst, src);
  EXPECT_EQ(dst.family, 0);
  t_ip_endpoint e = v4(0x0A000001, 99), copy{};
  t_ip_endpoint_assign(copy, e);
  EXPECT_TRUE(t_ip_endpoint_equal(copy, e));
}

TEST(IpEndpoint, EndpointSelectorPrintsAddressAndPort) {
  // Registration has to precede the esl_snprintf call that uses the %pe selector.
  t_ip_endpoint_register_format();
  t_ip_endpoint e = v4(0xC0A80001, 2000);
  t_ip_endpoint none{};
  t_ip_endpoint six{};
  uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  t_ip_address_set_ipv6(six.address, loop6);
  six.port = 7;
  char b[128];
  esl_snprintf(b, sizeof b, "%pe|%pe|%pe", static_cast<const void*>(&e), static_cast<const void*>(&none),
               static_cast<const void*>(&six));
  EXPECT_STREQ(b, "192.168.0.1:2000|none:0|[::1]:7");
}

}  // namespace
