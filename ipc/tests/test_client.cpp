// Client connections and the generated client stubs against the KX test peer over loopback:
// xids, stale replies, error statuses, framing, broken connections, refused and refused-by-rule
// connects, and eight threads sharing one connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "esl/esl_socket.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "server_fixture.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_error.h"
// After the service's headers: the peer's RPC headers keep the definitions made before them.
#include "kxpeer.h"

namespace {

using namespace IPC_File_Transfer_io;
using Bytes = std::vector<uint8_t>;

// Runs the real client connection and generated stubs against a kxpeer::Peer that the fixture
// owns. A typical test selects a fault on the peer, connects, wraps the connection in a stub,
// makes calls, and then checks both the results and the peer's record of what arrived. A stub uses
// the connection through a raw pointer, so the connection has to stay alive as long as the stub is
// used. Strings placed in arguments come from xdr_strdup and are given back with XDR_Free once the
// call is done.
t_ip_endpoint loopback(uint16_t port) {
  t_ip_endpoint e{};
  e.address.family = 4;
  e.address.address.ipv4 = 0x7F000001;
  e.port = port;
  return e;
}

// The pattern starts 7, 38, 69 and repeats only every 256 bytes. Since 1000 is not a multiple of
// 256, a block of that size that is repeated or out of place makes the comparison fail.
Bytes content(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

class Client_Test : public ::testing::Test {
 protected:
  // 2500 bytes in blocks of 1000 take three reads, of 1000, 1000 and 500 bytes, so full blocks and
  // a short last one are both covered.
  void SetUp() override {
    peer.add_file("/vm/1.wav", content(2500));
    peer.set_block_size(1000);
  }
  std::unique_ptr<XRPC_LX_TCP_Client_Connection> connect_file() {
    return std::make_unique<XRPC_LX_TCP_Client_Connection>(loopback(peer.file_port()), 0, 0, -1);
  }
  // The path is a heap copy because XDR_Free will release it; the caller has to do that after the
  // call.
  static t_open open_arg(const char* path) {
    t_open a{};
    a.read = true;
    a.binary = true;
    a.path.path = xdr_strdup(path);
    return a;
  }
  // Reads the whole file: open, get_length, blocks until the length, close.
  static Bytes read_file(IFileRW& rw, const char* path) {
    t_open a = open_arg(path);
    XRPC_Arg<t_open_result> opened(XDR_t_open_result);
    rw.open(&opened.value, &a);
    XDR_Free(&a, XDR_t_open);
    EXPECT_TRUE(opened.value.ok);
    t_file f = opened.value.file;
    XRPC_Arg<t_length> length(XDR_t_length);
    rw.get_length(&length.value, &f);
    Bytes out;
    while (out.size() < static_cast<size_t>(length.value.length)) {
      XRPC_Arg<t_recv_block> block(XDR_t_recv_block);
      rw.recv_block(&block.value, &f);
      // Without this exit a failed or empty block would add nothing to out and the loop would
      // never reach the announced length.
      if (!block.value.ok || block.value.data.len == 0) break;
      out.insert(out.end(), block.value.data.val, block.value.data.val + block.value.data.len);
    }
    EXPECT_TRUE(rw.close(&f));
    return out;
  }

  kxpeer::Peer peer;
};

TEST_F(Client_Test, ReadsAFileThroughOpenLengthBlocksAndClose) {
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  EXPECT_EQ(read_file(rw, "/vm/1.wav"), content(2500));
  auto calls = peer.calls();
  // One open, one get_length, three blocks and one close.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].member, "open");
  EXPECT_EQ(calls[0].detail, "path=/vm/1.wav read=1 binary=1");
  EXPECT_EQ(calls[0].call_id, 0x03030001u);
  EXPECT_EQ(calls[0].hash, 0x0F84BECDu);
  EXPECT_EQ(calls[1].member, "get_length");
  EXPECT_EQ(calls[5].member, "close");
}

TEST_F(Client_Test, XidsCountFromOneAlsoAcrossOneWayCalls) {
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  t_open_async a{};
  a.open.path.path = xdr_strdup("/vm/1.wav");
  rw.open_async(&a);
  XDR_Free(&a, XDR_t_open_async);
  // The handle is made up, since only the xids matter here and the results are not looked at.
  t_file f{1, 77};
  XRPC_Arg<t_length> length(XDR_t_length);
  rw.get_length(&length.value, &f);
  rw.get_length(&length.value, &f);
  // The one-way call has no reply to wait for, but the answered get_length calls were sent after
  // it on the same connection, so the peer has recorded all three by now.
  auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].member, "open_async");
  EXPECT_EQ(calls[0].call_id, 0x03030103u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].xid, i + 1);
}

// A stale reply taken for the real one, or a fragment joined wrongly, would change the bytes that
// read_file returns. Each fault gets a connection of its own.
TEST_F(Client_Test, StaleRepliesAndTinyFragmentsStillGiveTheRightResults) {
  for (kxpeer::Fault fault : {kxpeer::Fault::wrong_xid, kxpeer::Fault::tiny_fragments}) {
    peer.set_fault(fault);
    auto connection = connect_file();
    IFileRW_client_stub rw(connection.get());
    EXPECT_EQ(read_file(rw, "/vm/1.wav"), content(2500));
  }
}

// Statuses 1 to 5 each have their own text, while 9 stands for a status the client does not know.
// All cases use one connection, so each also shows that the error reply before it was consumed
// completely.
TEST_F(Client_Test, ErrorStatusesBecomeTheirTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "XRPC reply error: Invalid module"},    {2, "XRPC reply error: Invalid interface"},
      {3, "XRPC reply error: Invalid member"},    {4, "XRPC reply error: Invalid hash"},
      {5, "XRPC reply error: Garbage argument"},  {9, "XRPC reply error: Invalid status in response"},
  };
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  for (const auto& c : cases) {
    peer.set_fault(kxpeer::Fault::error_status, c.first);
    t_file f{1, 1};
    try {
      rw.close(&f);
      // Reached only if close did not throw. ADD_FAILURE, unlike FAIL, lets the remaining cases
      // run.
      ADD_FAILURE() << c.first;
    } catch (const XRPC_Error& e) {
      EXPECT_STREQ(e.message.c_str(), c.second);
    }
  }
  // The connection is still in step after every error reply.
  peer.set_fault(kxpeer::Fault::none);
  EXPECT_EQ(read_file(rw, "/vm/1.wav"), content(2500));
}

// A result with ok false is an ordinary reply: the stub returns normally, nothing is thrown, and
// the caller has to look at the flag.
TEST_F(Client_Test, FailuresReportedInResultsArePassedOn) {
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  peer.set_fault(kxpeer::Fault::open_fails);
  t_open a = open_arg("/vm/1.wav");
  XRPC_Arg<t_open_result> opened(XDR_t_open_result);
  rw.open(&opened.value, &a);
  EXPECT_FALSE(opened.value.ok);
  peer.set_fault(kxpeer::Fault::none);
  // The same argument is sent again, which is why it is freed only at the end of the test.
  rw.open(&opened.value, &a);
  ASSERT_TRUE(opened.value.ok);
  peer.set_fault(kxpeer::Fault::get_length_fails);
  XRPC_Arg<t_length> length(XDR_t_length);
  rw.get_length(&length.value, &opened.value.file);
  EXPECT_FALSE(length.value.ok);
  // The 1 lets one block through, so the first read succeeds and the second fails.
  peer.set_fault(kxpeer::Fault::block_fails_after, 1);
  XRPC_Arg<t_recv_block> first(XDR_t_recv_block), second(XDR_t_recv_block);
  rw.recv_block(&first.value, &opened.value.file);
  rw.recv_block(&second.value, &opened.value.file);
  EXPECT_TRUE(first.value.ok);
  EXPECT_FALSE(second.value.ok);
  XDR_Free(&a, XDR_t_open);
}

TEST_F(Client_Test, EmptyAndOversizedBlocksArriveAsTheKxSystemSentThem) {
  const struct {
    kxpeer::Fault fault;
    uint32_t extra;
    uint32_t second_length;
  } cases[] = {{kxpeer::Fault::zero_length_block, 0, 0}, {kxpeer::Fault::oversized_block, 300, 1300}};
  // The fault applies after one normal block. With the block size of 1000, an extra of 300 makes
  // the second block 1300 bytes, and the client must pass it on uncut; the empty block must still
  // arrive with ok true.
  for (const auto& c : cases) {
    peer.set_fault(c.fault, 1, c.extra);
    auto connection = connect_file();
    IFileRW_client_stub rw(connection.get());
    t_open a = open_arg("/vm/1.wav");
    XRPC_Arg<t_open_result> opened(XDR_t_open_result);
    rw.open(&opened.value, &a);
    XDR_Free(&a, XDR_t_open);
    XRPC_Arg<t_recv_block> first(XDR_t_recv_block), second(XDR_t_recv_block);
    rw.recv_block(&first.value, &opened.value.file);
    rw.recv_block(&second.value, &opened.value.file);
    EXPECT_EQ(first.value.data.len, 1000u);
    EXPECT_TRUE(second.value.ok);
    EXPECT_EQ(second.value.data.len, c.second_length);
  }
}

// Once a reply breaks off, the client can no longer tell where the next record starts, so the
// connection must refuse further calls instead of reading on.
TEST_F(Client_Test, DropInMidReplyBreaksTheConnectionForGood) {
  peer.set_fault(kxpeer::Fault::drop_mid_record, 0);
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  t_file f{1, 1};
  EXPECT_THROW(rw.close(&f), XRPC_Communication_Error);
  EXPECT_THROW(rw.close(&f), XRPC_Communication_Error);
  EXPECT_EQ(peer.calls().size(), 1u);  // the second call never reached the peer
}

TEST_F(Client_Test, PeerThatHangsUpBreaksTheConnection) {
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  t_file f{1, 1};
  EXPECT_FALSE(rw.close(&f));  // no such handle, but answered
  // The call before this was answered, so the exception that follows comes from the hang-up and
  // not from a connection that never worked.
  peer.hang_up();
  EXPECT_THROW(rw.close(&f), XRPC_Communication_Error);
}

TEST_F(Client_Test, ConnectWhereNothingListensIsRefused) {
  // The port stays bound, never listening, for the whole test: a connection to it is refused,
  // and no other test running at the same time can be given it and listen there.
  ESL_TCP_Socket reserved(0, nullptr);
  const uint16_t port = reserved.local_endpoint().port;
  try {
    XRPC_LX_TCP_Client_Connection c(loopback(port), 0, 0, -1);
    FAIL();
  } catch (const Socket_Error& e) {
    // This is the Winsock number for a refused connection, not the errno value of the local
    // system.
    EXPECT_EQ(e.code, 10061u);
    EXPECT_NE(std::string(e.message.c_str()).find("TCP, open failed"), std::string::npos) << e.message.c_str();
  }
}

// The three endpoints have no family, an all-zero IPv4 host and an IPv6 host. All carry the peer's
// real port, so a connection made in spite of the rule would show up in the peer's count.
TEST_F(Client_Test, EndpointThatIsNotAnIpv4HostIsNotConnectedTo) {
  t_ip_endpoint none{};
  none.port = peer.file_port();
  t_ip_endpoint any = loopback(peer.file_port());
  any.address.address.ipv4 = 0;
  t_ip_endpoint v6{};
  uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  t_ip_address_set_ipv6(v6.address, loop6);
  v6.port = peer.file_port();
  // In Winsock terms 10047 is an unsupported address family and 10049 an address that is not
  // available.
  const std::pair<t_ip_endpoint, DWORD> cases[] = {{none, 10047}, {any, 10049}, {v6, 10047}};
  for (const auto& [e, code] : cases) {
    try {
      XRPC_LX_TCP_Client_Connection c(e, 0, 0, -1);
      ADD_FAILURE() << "connected to family " << e.address.family;
    } catch (const Socket_Error& error) {
      EXPECT_EQ(error.code, code);
      EXPECT_NE(std::string(error.message.c_str()).find("TCP, open failed"), std::string::npos);
    }
  }
  // Gives the peer time to accept a stray connection; without the pause a count of zero could
  // merely be early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer.file_connections(), 0);
}

TEST_F(Client_Test, EightThreadsShareOneConnection) {
  peer.add_file("/vm/big", content(1 << 20));
  auto connection = connect_file();
  IFileRW_client_stub rw(connection.get());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      t_open a = open_arg("/vm/big");
      XRPC_Arg<t_open_result> opened(XDR_t_open_result);
      rw.open(&opened.value, &a);
      XDR_Free(&a, XDR_t_open);
      for (int i = 0; i < 40; ++i) {
        // Sizes run from 10 (t 0, i 0) to 105 (t 7, i 39), and threads at the same step differ by
        // multiples of 8, so a reply handed to the wrong thread can be seen by its length. A
        // thread reads at most 40 times 105 bytes, far less than the file holds, so no block is
        // cut short by its end.
        t_file_size fs{opened.value.file, 10 + t * 8 + i};
        XRPC_Arg<t_recv_block> block(XDR_t_recv_block);
        rw.recv_block_size(&block.value, &fs);
        if (block.value.ok && block.value.data.len == static_cast<uint32_t>(fs.size)) ++good;
      }
      rw.close(&opened.value.file);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 40);
  auto calls = peer.calls();
  // Each of the eight threads makes one open, 40 reads and one close: 42 calls, 336 in all.
  ASSERT_EQ(calls.size(), 8u * 42u);
  // The peer lists calls as they arrive, so this holds only if taking an xid and sending the
  // record are one step. If they were separate, two threads could send their records in swapped
  // order.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].xid, i + 1);
}

TEST_F(Client_Test, VMAsServerCallsReachThePeerWithTheirArguments) {
  XRPC_LX_TCP_Client_Connection connection(loopback(peer.server_port()), 0, 0, -1);
  IPC_MSExchange::VMAsServer_client_stub server(&connection);
  IPC_MSExchange::KX_GreetingResponse greeting{7, 0};
  server.respondToGreeting(&greeting);
  IPC_MSExchange::KX_User user{7, xdr_strdup("alice")};
  server.userRegistered(&user);
  // Only arguments that hold strings need freeing; the greeting consists of numbers alone.
  XDR_Free(&user, IPC_MSExchange::XDR_KX_User);
  IPC_MSExchange::KX_LogMessage log{2, xdr_strdup("retry failed")};
  server.logMessage(&log);
  XDR_Free(&log, IPC_MSExchange::XDR_KX_LogMessage);
  server.wakeUp();
  // Waits until the peer has recorded four calls, since a stub may return while its record is
  // still on the way.
  ASSERT_TRUE(peer.wait_calls(4, 10000));
  auto calls = peer.calls();
  EXPECT_EQ(calls[0].member, "respondToGreeting");
  EXPECT_EQ(calls[0].detail, "unit=7 status=0");
  EXPECT_EQ(calls[0].call_id, 0x7F020102u);
  EXPECT_EQ(calls[0].hash, 0xF776EC93u);
  EXPECT_EQ(calls[1].detail, "unit=7 user=alice");
  EXPECT_EQ(calls[2].detail, "event=2 text=retry failed");
  EXPECT_EQ(calls[3].member, "wakeUp");
  EXPECT_EQ(calls[3].xid, 4u);
}

}  // namespace
