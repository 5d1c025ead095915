// The XRPC server over loopback, driven by the KX test peer: the order of the dispatcher's
// checks and its replies, one-way calls, undecodable arguments, the end of a connection, servants,
// the upcall context and the stop of the server.
#include <gtest/gtest.h>

#include <memory>

#include "server_fixture.h"
#include "xrpc/xrpc_header.h"
// After the service's headers: the peer's RPC headers keep the definitions made before them.
#include "kxpeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the whole 12-byte reply the tests expect when a call is refused: the call's xid, 1 for a
// reply, then the status, each as four big-endian bytes. Xid 101 thus starts 00 00 00 65.
// Comparing entire records with it also proves that nothing follows the status.
Bytes reply_of(uint32_t xid, uint32_t status) {
  Bytes b;
  for (uint32_t v : {xid, 1u, status})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}

// Reads four big-endian bytes from offset i without a bounds check, so callers test the record's
// size first. The casts keep a byte of 0x80 or more from being shifted into the sign of an int.
uint32_t word(const Bytes& b, size_t i) {
  return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
}

// Gives each test its own server with two modules and one connected peer. Tests that end a
// connection open a second peer, to show that the others are still served.
class Server_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole process, so it is cleared before the server can make a
    // servant; the tests count from zero.
    servant_log().reset();
    // Port 0 lets the system pick a free port, which port() then reports.
    server = std::make_unique<XRPC_TCP_Server>(0, &IPC_MSExchange_Module, &Test_Module, nullptr);
    ASSERT_TRUE(peer.connect(server->port()));
  }

  // Sends an echo call and returns its reply's value (0 when none came).
  uint32_t echo(kxpeer::Peer& p, uint32_t xid, uint32_t value,
                kxpeer::Framing framing = kxpeer::Framing::xdrrec, uint32_t type = 2, uint32_t hash = TEST_HASH) {
    EXPECT_TRUE(p.send_call(xid, type, xrpc_call_id(TEST_MODULE, 1, 1, false), hash,
                            reinterpret_cast<xdrproc_t>(xdr_u_int), &value, framing));
    Bytes r;
    // A 12-byte refusal also ends here as 0, so tests pass values whose successor is not 0.
    if (!p.read_record(r, 10000) || r.size() != 16) return 0;
    EXPECT_EQ(word(r, 0), xid);
    EXPECT_EQ(word(r, 4), 1u);
    EXPECT_EQ(word(r, 8), 0u);
    return word(r, 12);
  }

  // Members are destroyed in reverse order, so the server stops while this peer still exists.
  kxpeer::Peer peer;
  std::unique_ptr<XRPC_TCP_Server> server;
};

struct Request_Error {
  const char* what;
  uint32_t call_id;
  uint32_t hash;
  uint32_t status;
};

// The calls are sent without arguments, so each row must be refused before any argument is
// decoded. Rows with several wrong parts show which check answers first.
const Request_Error k_request_errors[] = {
    {"wrong hash", xrpc_call_id(0x7F, 1, 1, false), 0xBAD, INVALID_HASH},
    {"module not served", xrpc_call_id(5, 1, 1, false), 0, INVALID_MODULE},
    {"interface not in the module", xrpc_call_id(0x7F, 3, 1, false), 0, INVALID_INTERFACE},
    {"member not in the interface", xrpc_call_id(0x7F, 1, 9, false), kxpeer::HASH_VMASCLIENT, INVALID_MEMBER},
    {"member 0", xrpc_call_id(TEST_MODULE, 1, 0, false), TEST_HASH, INVALID_MEMBER},
    // The checks run in order: module, interface, hash, member.
    {"module before interface, hash and member", xrpc_call_id(5, 3, 9, false), 0xBAD, INVALID_MODULE},
    {"interface before hash and member", xrpc_call_id(0x7F, 3, 9, false), 0xBAD, INVALID_INTERFACE},
    {"hash before member", xrpc_call_id(0x7F, 1, 9, false), 0xBAD, INVALID_HASH},
};

TEST_F(Server_Test, RequestErrorsGetATwelveByteReplyAndTheConnectionStays) {
  uint32_t xid = 100;
  for (const auto& e : k_request_errors) {
    // The xid rises before each send, so the eight rows use 101 to 108 and a late reply to one row
    // cannot pass for the next.
    ASSERT_TRUE(peer.send_call(++xid, 2, e.call_id, e.hash, nullptr, nullptr)) << e.what;
    Bytes r;
    ASSERT_TRUE(peer.read_record(r, 10000)) << e.what;
    EXPECT_EQ(r, reply_of(xid, e.status)) << e.what;
  }
  EXPECT_EQ(echo(peer, 500, 41), 42u);
}

// Silence is proved by order, without waiting: an unwanted reply would reach the peer ahead of the
// echo's, and echo() would then find the wrong size or xid.
TEST_F(Server_Test, ReplyToOneWayCallIsNeverSent) {
  uint32_t xid = 200;
  for (const auto& e : k_request_errors)
    ASSERT_TRUE(peer.send_call(++xid, 2, e.call_id | XRPC_ONEWAY_FLAG, e.hash, nullptr, nullptr)) << e.what;
  // A non-one-way member called one-way is not answered either.
  uint32_t v = 1;
  ASSERT_TRUE(peer.send_call(++xid, 2, xrpc_call_id(TEST_MODULE, 1, 1, true), TEST_HASH,
                             reinterpret_cast<xdrproc_t>(xdr_u_int), &v));
  // The first record that comes back is the echo's.
  EXPECT_EQ(echo(peer, 900, 6), 7u);
}

TEST_F(Server_Test, TypeZeroAndTypeThreeCallsAreServedWithoutHashCheck) {
  EXPECT_EQ(echo(peer, 1, 10, kxpeer::Framing::xdrrec, 0), 11u);
  // With type 2 the hash 0xBAD would get INVALID_HASH; with type 3 the call is still answered, 20
  // giving 21.
  EXPECT_EQ(echo(peer, 2, 20, kxpeer::Framing::xdrrec, 3, 0xBAD), 21u);
  EXPECT_EQ(echo(peer, 3, 30, kxpeer::Framing::tiny_fragments, 2), 31u);
}

TEST_F(Server_Test, UndecodableOneWayArgumentIsDroppedAndTheNextRequestServed) {
  // sendGreeting whose name claims more bytes than the record holds.
  Bytes record;
  // The name's length is 0x7FFFFFF0 but only four bytes follow it in the 24-byte record.
  for (uint32_t v : {7u, 2u, xrpc_call_id(0x7F, 1, 1, true), kxpeer::HASH_VMASCLIENT, 0x7FFFFFF0u, 0x61626364u})
    for (int s = 24; s >= 0; s -= 8) record.push_back(static_cast<uint8_t>(v >> s));
  ASSERT_TRUE(peer.send_record(record));
  EXPECT_EQ(echo(peer, 8, 1), 2u);
  ASSERT_TRUE(peer.send_greeting("unit", "admin", "CORP", "secret"));
  // The greeting has no reply to wait for, so the servant's log tells when it has arrived. A count
  // of one then shows that the broken call never reached the servant.
  ASSERT_TRUE(servant_log().wait([] { return !servant_log().calls.empty(); }));
  EXPECT_EQ(servant_log().calls.size(), 1u);
  EXPECT_EQ(servant_log().calls[0].rfind("sendGreeting unit ", 0), 0u);
}

// The refused text spans several fragments. Whatever the decoder left unread must be skipped up to
// the record's end, or the next call would be read from the middle of this one.
TEST_F(Server_Test, GarbageArgumentInAMultiFragmentRecordKeepsTheStreamInStep) {
  char* long_text = const_cast<char*>("far too long");
  // xdr_wrapstring takes the address of a char pointer, hence the local variable.
  ASSERT_TRUE(peer.send_call(11, 2, xrpc_call_id(TEST_MODULE, 1, 2, false), TEST_HASH,
                             reinterpret_cast<xdrproc_t>(xdr_wrapstring), &long_text, kxpeer::Framing::tiny_fragments));
  Bytes r;
  ASSERT_TRUE(peer.read_record(r, 10000));
  EXPECT_EQ(r, reply_of(11, GARBAGE_ARG));
  EXPECT_EQ(echo(peer, 12, 99, kxpeer::Framing::tiny_fragments), 100u);
}

// Interface 2 gets no INVALID_INTERFACE reply, unlike interface 3 in the table above: the
// connection itself is closed.
TEST_F(Server_Test, CallOfAnInterfaceWithoutServantEndsTheConnectionWithoutReply) {
  kxpeer::Peer other;
  ASSERT_TRUE(other.connect(server->port()));
  ASSERT_TRUE(peer.send_call(1, 2, xrpc_call_id(0x7F, 2, 1, true), kxpeer::HASH_VMASSERVER, nullptr, nullptr));
  EXPECT_TRUE(peer.wait_closed(10000));
  EXPECT_EQ(echo(other, 2, 5), 6u);
}

TEST_F(Server_Test, ReplyTypeOrUnknownTypeEndsOnlyThatConnection) {
  for (uint32_t type : {1u, 7u}) {
    kxpeer::Peer bad;
    ASSERT_TRUE(bad.connect(server->port()));
    Bytes record;
    for (uint32_t v : {1u, type, 0u, 0u})
      for (int s = 24; s >= 0; s -= 8) record.push_back(static_cast<uint8_t>(v >> s));
    ASSERT_TRUE(bad.send_record(record));
    EXPECT_TRUE(bad.wait_closed(10000)) << type;
    EXPECT_EQ(echo(peer, type, 1), 2u) << type;
  }
}

TEST_F(Server_Test, DropInMidRecordEndsOnlyThatConnectionAndReleasesItsServantOnce) {
  kxpeer::Peer other;
  ASSERT_TRUE(other.connect(server->port()));
  ASSERT_TRUE(peer.send_greeting("unit", "admin", "CORP", "secret"));
  // The servant must exist before the drop, otherwise there would be nothing to release.
  ASSERT_TRUE(servant_log().wait([] { return servant_log().made == 1; }));
  // The header announces a last fragment of 100 bytes, of which six are sent.
  ASSERT_TRUE(peer.send_bytes({0x80, 0, 0, 100, 0, 0, 0, 1, 0, 0}));
  peer.disconnect();
  ASSERT_TRUE(servant_log().wait([] { return servant_log().released == 1; }));
  EXPECT_EQ(echo(other, 3, 3), 4u);
  // The wait above ends at the first release; this pause gives a second one time to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(servant_log().lock);
  EXPECT_EQ(servant_log().released, 1);
}

TEST_F(Server_Test, ServantSeesThePeerEndpointInItsUpcallContext) {
  ASSERT_TRUE(peer.send_greeting("unit", "admin", "CORP", "secret"));
  ASSERT_TRUE(servant_log().wait([] { return !servant_log().calls.empty(); }));
  // Connection threads write the log, so it is read under its lock.
  std::lock_guard<std::mutex> g(servant_log().lock);
  EXPECT_EQ(servant_log().last_transport, XRPC_TRANSPORT_TCP);
  EXPECT_EQ(servant_log().last_peer.address.family, 4);
  EXPECT_EQ(servant_log().last_peer.address.address.ipv4, 0x7F000001u);
  EXPECT_EQ(servant_log().last_peer.port, peer.client_port());
  std::string want = "sendGreeting unit " + std::to_string(peer.server_port()) + " " +
                     std::to_string(peer.file_port()) + " admin CORP";
  EXPECT_EQ(servant_log().calls[0], want);
}

// The calls share one connection, so the log must hold them in the order sent. The 2 after
// updateVoiceMailInfo matches the number of entries passed.
TEST_F(Server_Test, EveryVMAsClientMemberReachesTheServant) {
  std::vector<kxpeer::Mail_Entry> entries{{1, 2, 3, 1}, {4, 5, 1, 0}};
  ASSERT_TRUE(peer.send_register(3, "alice", "CORP\\alice"));
  ASSERT_TRUE(peer.send_mail_info(3, "alice", entries));
  ASSERT_TRUE(peer.send_no_more(3, "alice"));
  ASSERT_TRUE(peer.send_voice_data(3, "alice", 9, 0x25, "/vm/9.wav", "s", "t", 1000));
  ASSERT_TRUE(peer.send_unavailable(3, "alice", 6));
  ASSERT_TRUE(peer.send_ping("unit"));
  ASSERT_TRUE(servant_log().wait([] { return servant_log().calls.size() == 6; }));
  std::lock_guard<std::mutex> g(servant_log().lock);
  EXPECT_EQ(servant_log().calls,
            (std::vector<std::string>{"registerUser 3:alice CORP\\alice", "updateVoiceMailInfo 3:alice 2",
                                      "noMoreVoiceMails 3:alice", "sendVoiceData 3:alice /vm/9.wav",
                                      "userUnavailable 3:alice 6", "ping unit"}));
  EXPECT_EQ(servant_log().made, 1);  // one servant per connection
}

TEST_F(Server_Test, StoppingTheServerWithConnectionsBlockedInReceiveReturns) {
  kxpeer::Peer other;
  ASSERT_TRUE(other.connect(server->port()));
  // An answered echo proves that each connection is accepted and has its thread running before the
  // server is stopped.
  EXPECT_EQ(echo(peer, 1, 1), 2u);
  EXPECT_EQ(echo(other, 1, 1), 2u);
  server.reset();  // both connection threads wait in receive
  EXPECT_TRUE(peer.wait_closed(10000));
  EXPECT_TRUE(other.wait_closed(10000));
}

}  // namespace
