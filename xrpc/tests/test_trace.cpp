// The trace lines of the throw routines in the group "xrpc", written through the support
// library's trace manager to a file named by the program's trace configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "esl/esl_context.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"

namespace {

void free_throws_xdr_error(XDR_Stream*, void*) { throw_invalid_size("free_throws_xdr_error", 9); }
void free_throws_other(XDR_Stream*, void*) { throw 7; }

std::string program_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs the throw routines with the group's maximum level set by the configuration; returns the log.
std::string traced_with_max_level(int level) {
  std::string ini = program_path() + ".ini";
  std::string log = ::testing::TempDir() + "xrpc_trace_" + std::to_string(getpid()) + ".log";
  std::ofstream(ini) << "[Debug_Manager]\nenabled=1\nlog_device=" << log << "\n[xrpc]\nenabled=1\nmax_level=" << level
                     << "\nprint_gname=1\n";
  esl_init();
  try {
    throw_comm_error("place-a", -10060);
  } catch (const XRPC_Communication_Error&) {
  }
  try {
    throw_comm_error("place-b", 10054);
  } catch (const XRPC_Communication_Error&) {
  }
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
  esl_fini();
  std::remove(ini.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(log.c_str());
  return text.str();
}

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

}  // namespace
