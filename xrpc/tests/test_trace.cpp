// The trace lines of the throw routines in the group "xrpc", written through the support
// library's trace manager to a file named by the program's trace configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "esl/esl_context.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_server.h"
#include "memory_transport.h"

namespace {

// Two release routines that fail on purpose: this one raises an XRPC_XDR_Error with the text
// "invalid_size", the next throws an int, which only a catch-all handler can stop.
void free_throws_xdr_error(XDR_Stream*, void*) { throw_invalid_size("free_throws_xdr_error", 9); }
void free_throws_other(XDR_Stream*, void*) { throw 7; }

// readlink() adds no terminating NUL, so the string is built from the returned length. A failed
// call returns -1 and gives an empty path.
std::string program_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs `body` with the group's maximum level set by the configuration; returns the log.
// The configuration is the file beside the program, shared by the test processes that run at
// once; a lock beside it keeps them one at a time.
std::string traced(int level, const std::function<void()>& body) {
  std::string ini = program_path() + ".ini";
  // The lock is taken before the configuration is written and held until after it is removed;
  // close() at the end gives it up. Another process waits in flock() meanwhile, so it cannot
  // replace a configuration that is in use.
  int lock = open((program_path() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  EXPECT_GE(lock, 0);
  if (lock >= 0) {
    EXPECT_EQ(flock(lock, LOCK_EX), 0);
  }
  std::string log = ::testing::TempDir() + "xrpc_trace_" + std::to_string(getpid()) + ".log";
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before esl_init() runs.
  std::ofstream(ini) << "[Debug_Manager]\nenabled=1\nlog_device=" << log << "\n[xrpc]\nenabled=1\nmax_level=" << level
                     << "\nprint_gname=1\n";
  // The log is read only after esl_fini(). The body must keep its exceptions to itself: one that
  // got out would skip the shutdown, the removal of both files and the closing of the lock.
  esl_init();
  body();
  esl_fini();
  std::remove(ini.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(log.c_str());
  if (lock >= 0) close(lock);
  return text.str();
}

// The throw routines and XDR_Free.
std::string traced_with_max_level(int level) {
  return traced(level, [] {
    try {
      throw_comm_error("place-a", -10060);
    } catch (const XRPC_Communication_Error&) {
    }
    try {
      throw_comm_error("place-b", 10054);
    } catch (const XRPC_Communication_Error&) {
    }
    // Two words, 1 and 7. The second selects the kind of packet and 7 matches none, so the decode
    // ends in the line "throw_invalid_union(xrpc_header, 7)".
    std::vector<uint8_t> bad{0, 0, 0, 1, 0, 0, 0, 7};
    XDR_Buffer_Stream s(bad.data(), bad.size());
    xrpc_header h{};
    try {
      xrpc_header_full(&s, &h);
    } catch (const XRPC_XDR_Error&) {
    }
    // Nothing leaves XDR_Free; the unguarded form passes the error on.
    int object = 0;
    XDR_Free(&object, free_throws_xdr_error);
    XDR_Free(&object, free_throws_other);
    EXPECT_THROW(XDR_Free_unguarded(&object, free_throws_xdr_error), XRPC_XDR_Error);
  });
}

// place-a passes -10060 and place-b 10054. With the maximum at 1 only place-b shows; a maximum of
// 2 brings place-a as well, printed without its sign as 10060.
TEST(XrpcTrace, NegativeCommunicationCodeIsTracedAtLevelTwoAsPositive) {
  std::string at_one = traced_with_max_level(1);
  EXPECT_NE(at_one.find("throw_comm_error(place-b, 10054)"), std::string::npos) << at_one;
  EXPECT_NE(at_one.find("throw_invalid_union(xrpc_header, 7)"), std::string::npos) << at_one;
  EXPECT_EQ(at_one.find("place-a"), std::string::npos) << at_one;
  EXPECT_NE(at_one.find("xrpc"), std::string::npos);

  std::string at_two = traced_with_max_level(2);
  EXPECT_NE(at_two.find("throw_comm_error(place-a, 10060)"), std::string::npos) << at_two;
}

TEST(XrpcTrace, XdrFreeTracesWhatItCatchesAndLetsNothingOut) {
  std::string log = traced_with_max_level(1);
  EXPECT_NE(log.find("XRPC exception during XDR_Free: 'invalid_size'"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown exception during XDR_Free"), std::string::npos) << log;
}

// A module of two interfaces: "Itf" with a member whose text may hold 2 characters at most, and
// "NoServant", for which no servant can be made.
class Trace_Servant : public XRPC_Interface {
 public:
  // The object deletes itself, so it has to come from new, as it does in make_servant.
  void release() override { delete this; }
};

// The maximum of 2 is what makes the five-character text sent below fail as "invalid_size" inside
// the stub.
void short_text(XDR_Stream* s, void* o) { XDR_string(s, static_cast<char**>(o), 2); }
void take_stub(XRPC_Server_Connection* c, XRPC_Interface*) {
  XRPC_Arg<char*> arg(short_text);
  c->read_args(&arg.value, short_text);
}
XRPC_Interface* make_servant(XRPC_Server_Dispatcher*) { return new Trace_Servant; }
XRPC_Interface* no_servant(XRPC_Server_Dispatcher*) { return nullptr; }

// Entry 0 of both tables is an empty placeholder, so members and interfaces are numbered from 1
// and the sizes include it: 2 means one real member, and the module's 3 means interfaces 1 and 2.
const XRPC_Member_Desc k_members[] = {{nullptr, 0, nullptr}, {take_stub, 1, "take"}};
const XRPC_Interface_Desc k_interfaces[] = {{0, nullptr, nullptr, 0, nullptr},
                                            {2, make_servant, k_members, 0x1234, "Itf"},
                                            {2, no_servant, k_members, 0x5678, "NoServant"}};
const XRPC_Module_Desc k_module = {9, 3, k_interfaces, "Trace_Module"};

// Writes each word as four big-endian bytes and marks the fragment as the last one, so one call
// makes one complete record.
void append_request(std::vector<uint8_t>& wire, std::vector<uint32_t> words) {
  std::vector<uint8_t> data;
  for (uint32_t w : words) append_be32(data, w);
  append_fragment(wire, true, data);
}

// Feeds the records to one dispatcher until it throws.
void dispatch(const std::vector<uint8_t>& wire) {
  Memory_Transport t;
  t.input = wire;
  XRPC_TCP_Stream stream(&t);
  XRPC_Server_Dispatcher dispatcher(&k_module);
  try {
    // The loop has no exit of its own: an XRPC_Error ends it, and an exception of another type
    // would leave this function.
    for (;;) dispatcher.handle_request(&stream);
  } catch (const XRPC_Error&) {
  }
}

TEST(XrpcTrace, DispatcherNamesEachRejectedRequest) {
  std::string log = traced(1, [] {
    // The words are the xid, the packet type, the call id and the hash. A call id splits into
    // module, interface and member: 0x09030001 is module 9, interface 3, member 1, and interface 3
    // lies past the table's last index, 2.
    std::vector<uint8_t> wire;
    append_request(wire, {1, 2, 0x05010001, 0});
    append_request(wire, {2, 2, 0x09030001, 0});
    append_request(wire, {3, 2, 0x09010001, 0xBAD});
    append_request(wire, {4, 2, 0x09010009, 0x1234});
    // Module, interface, hash and member are all right here, so the stub runs. Its argument is the
    // length 5 and "hello" (68 65 6C 6C 6F) padded with three zeros, over the maximum of 2.
    append_request(wire, {5, 2, 0x09010001, 0x1234, 5, 0x68656C6C, 0x6F000000});
    append_request(wire, {6, 1, 0});
    dispatch(wire);
    std::vector<uint8_t> other;
    // Interface 2 with its right hash, 0x5678, gets as far as making the servant, where no_servant
    // returns null.
    append_request(other, {7, 2, 0x09020001, 0x5678});
    dispatch(other);
  });
  // The hexadecimal part after SrvDisp differs between runs, so it is matched as a pattern. Each
  // raw string holds a real line break, which makes the text before it end its log line.
  const char* const lines[] = {
      R"(SrvDisp\.0x[0-9a-f]+ invalid module 5, call_id = 0x5010001
)",
      R"(SrvDisp\.0x[0-9a-f]+ invalid interface 3, call_id = 0x9030001 \(Trace_Module\)
)",
      R"(SrvDisp\.0x[0-9a-f]+ invalid hash 0xbad, expected 0x1234, call_id = 0x9010001 \(Trace_Module::Itf\)
)",
      R"(SrvDisp\.0x[0-9a-f]+ invalid member 9, call_id = 0x9010009 \(Trace_Module::Itf\)
)",
      R"(SrvDisp\.0x[0-9a-f]+ xdr error 'invalid_size' in stub, call_id = 0x9010001 \(Trace_Module::Itf::take\)
)",
      R"(SrvDisp\.0x[0-9a-f]+, invalid packet type 1
)",
      R"(SrvDisp\.0x[0-9a-f]+ empty servant for interface 2, call_id = 0x9020001 \(Trace_Module\)
)",
  };
  // Each pattern is searched for in the whole log, so the order of the lines is not checked.
  for (const char* line : lines) EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
}

TEST(XrpcTrace, ClientNamesSkippedRepliesAndErrorStatuses) {
  std::string what;
  std::string log = traced(1, [&] {
    Memory_Transport t;
    // Both replies are queued before the call. The connection's first call expects xid 1, so the
    // reply with xid 7 is skipped and the second, with status 4, decides the result.
    append_request(t.input, {7, 1, 0});
    append_request(t.input, {1, 1, 4});
    XRPC_TCP_Client_Connection connection(&t);
    try {
      connection.call(0x7F020106, 0xF776EC93, nullptr, XDR_void, nullptr, XDR_void, 0);
    } catch (const XRPC_Error& e) {
      // The text is copied out because the exception is gone by the time the checks run.
      what = e.message.c_str();
    }
  });
  EXPECT_EQ(what, "XRPC reply error: Invalid hash");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(TCPC\.0x[0-9a-f]+, invalid xid 0x7 received, expected 0x1\n)"))) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(TCPC\.0x[0-9a-f]+, XRPC reply error: Invalid hash \(4\), call_id 0x7f020106, hash 0xf776ec93\n)")))
      << log;
}

}  // namespace
