// The listener under load and faults: a connection whose set-up fails is closed and the listener
// serves on, with a level-0 line; connections beyond the limit are closed at once; a connection
// that stalls inside a record is closed after the record time-out (on the test clock), while one
// that waits between records stays; a detached connection hands back its socket alive.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "esl/esl_exception.h"
#include "esl/esl_socket.h"
#include "server_fixture.h"
#include "win32/testclock.h"
#include "xrpc/xrpc_header.h"
// After the service's headers: the peer's RPC headers keep the definitions made before them.
#include "kxpeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string program_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The server's trace lines go to a log of this process: the trace configuration beside the
// program is written before the library starts (the test environment starts it) and read once
// then; a lock beside it keeps the processes of this program one at a time.
struct Trace_Log {
  Trace_Log() {
    lock = open((program_path() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    path = ::testing::TempDir() + "xrpc_listener_" + std::to_string(getpid()) + ".log";
    std::ofstream(program_path() + ".ini") << "[Debug_Manager]\nenabled=1\nlog_device=" << path
                                           << "\n[xrpc_tcp_srv]\nenabled=1\nmax_level=1\n";
  }
  ~Trace_Log() {
    std::remove(path.c_str());
    if (lock >= 0) close(lock);
  }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t count(const std::string& what) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
  int lock = -1;
  std::string path;
};

Trace_Log g_trace_log;

uint32_t word(const Bytes& b, size_t i) {
  return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
}

// An echo call; true when its reply came with the value plus one.
bool served(kxpeer::Peer& p, uint32_t value) {
  if (!p.send_call(value, 2, xrpc_call_id(TEST_MODULE, 1, 1, false), TEST_HASH, reinterpret_cast<xdrproc_t>(xdr_u_int),
                   &value))
    return false;
  Bytes r;
  return p.read_record(r, 10000) && r.size() == 16 && word(r, 12) == value + 1;
}

// Waits (in real time, bounded) until the server holds n unfinished connections.
bool wait_connections(XRPC_TCP_Server& server, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (server.connection_count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int g_failures_left = 0;
enum class Failure { thread, memory } g_failure = Failure::thread;

void failing_setup(const t_ip_endpoint&) {
  if (g_failures_left == 0) return;
  --g_failures_left;
  if (g_failure == Failure::memory) throw std::bad_alloc();
  throw ESL_Win32_Error("Failed to create ESL_Thread, name = '%s'", "XRPC_TCP_Connection");
}

TEST(Listener, FailedConnectionSetUpClosesThatConnectionAndTheListenerServesOn) {
  struct Case {
    Failure failure;
    const char* line;
  } cases[] = {{Failure::thread, "connection set-up failed, ESL_Exception 'Failed to create ESL_Thread"},
               {Failure::memory, "connection set-up failed, unexpected exception"}};
  xrpc_set_connection_setup_hook_for_tests(failing_setup);
  for (const auto& c : cases) {
    XRPC_TCP_Server server(0, &Test_Module, nullptr);
    g_failure = c.failure;
    g_failures_left = 2;
    kxpeer::Peer first, second, third;
    ASSERT_TRUE(first.connect(server.port()));
    EXPECT_TRUE(first.wait_closed(10000)) << c.line;
    ASSERT_TRUE(second.connect(server.port()));
    EXPECT_TRUE(second.wait_closed(10000)) << c.line;
    ASSERT_TRUE(third.connect(server.port()));
    EXPECT_TRUE(served(third, 41)) << c.line;
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(g_trace_log.count(c.line), 2u) << g_trace_log.text();
  }
  xrpc_set_connection_setup_hook_for_tests(nullptr);
}

TEST(Listener, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  XRPC_Server_Limits limits;
  limits.max_connections = 2;
  XRPC_TCP_Server server(0, limits, &Test_Module, nullptr);
  kxpeer::Peer a, b, c, d, e;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(served(a, 1));
  ASSERT_TRUE(b.connect(server.port()));
  ASSERT_TRUE(served(b, 2));
  ASSERT_TRUE(c.connect(server.port()));
  EXPECT_TRUE(c.wait_closed(10000));
  ASSERT_TRUE(d.connect(server.port()));
  EXPECT_TRUE(d.wait_closed(10000));
  EXPECT_EQ(server.connection_count(), 2u);
  // Reported once while the limit holds.
  EXPECT_EQ(g_trace_log.count("connections are open, the most allowed"), 1u) << g_trace_log.text();
  // A place that frees up is taken by the next connection.
  a.disconnect();
  ASSERT_TRUE(wait_connections(server, 1));
  ASSERT_TRUE(e.connect(server.port()));
  EXPECT_TRUE(served(e, 3));
  EXPECT_TRUE(served(b, 4));
  EXPECT_EQ(server.connection_count(), 2u);
}

class Test_Clock_Scope {
 public:
  Test_Clock_Scope() { win32::testclock::Enable(1000); }
  ~Test_Clock_Scope() { win32::testclock::Disable(); }
};

TEST(Listener, ConnectionStalledInsideARecordIsClosedAfterTheRecordTimeOut) {
  Test_Clock_Scope clock;
  XRPC_Server_Limits limits;
  limits.record_timeout_ms = 60000;
  XRPC_TCP_Server server(0, limits, &Test_Module, nullptr);
  kxpeer::Peer stalled, slow, idle;
  ASSERT_TRUE(idle.connect(server.port()));
  ASSERT_TRUE(served(idle, 10));
  ASSERT_TRUE(stalled.connect(server.port()));
  ASSERT_TRUE(slow.connect(server.port()));
  // An echo call whose record is cut after the header and the hash: its value is still to come.
  const uint32_t call = xrpc_call_id(TEST_MODULE, 1, 1, false);
  Bytes head{0x80, 0, 0, 20, 0, 0, 0, 7, 0, 0, 0, 2};
  for (uint32_t v : {call, TEST_HASH})
    for (int s = 24; s >= 0; s -= 8) head.push_back(static_cast<uint8_t>(v >> s));
  ASSERT_TRUE(stalled.send_bytes(head));
  ASSERT_TRUE(slow.send_bytes(head));
  // Both wait for the rest of their records on the test clock; the idle one waits without limit.
  ASSERT_TRUE(win32::testclock::WaitForSleepers(2));
  win32::testclock::Advance(59000);
  ASSERT_TRUE(slow.send_bytes({0, 0, 0, 5}));  // the slow record completes in time
  Bytes r;
  ASSERT_TRUE(slow.read_record(r, 10000));
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(word(r, 12), 6u);
  ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
  win32::testclock::Advance(1000);
  EXPECT_TRUE(stalled.wait_closed(10000));
  ASSERT_TRUE(wait_connections(server, 2));
  // Between records there is no time-out at all.
  win32::testclock::Advance(600000);
  EXPECT_TRUE(served(idle, 11));
  EXPECT_TRUE(served(slow, 12));
}

TEST(Listener, DetachedConnectionHandsBackItsSocketAlive) {
  XRPC_TCP_Server server(0, &Test_Module, nullptr);
  kxpeer::Peer peer;
  ASSERT_TRUE(peer.connect(server.port()));
  ASSERT_TRUE(served(peer, 1));
  t_ip_endpoint remote{}, local{};
  remote.address.family = local.address.family = 4;
  remote.address.address.ipv4 = local.address.address.ipv4 = 0x7F000001;
  remote.port = peer.client_port();
  local.port = server.port();
  std::unique_ptr<ESL_TCP_Socket> socket(server.detach_connection(remote, local));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(server.detach_connection(remote, local), nullptr);
  // The caller now speaks on the connection in both directions.
  const uint8_t record[] = {0x80, 0, 0, 4, 1, 2, 3, 4};
  socket->send(record, sizeof record, 5000, nullptr);
  Bytes r;
  ASSERT_TRUE(peer.read_record(r, 10000));
  EXPECT_EQ(r, (Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(peer.send_bytes({9, 8, 7}));
  uint8_t got[3] = {};
  socket->recv_exact(got, 3, 5000, nullptr);
  EXPECT_EQ(Bytes(got, got + 3), (Bytes{9, 8, 7}));
}

}  // namespace
