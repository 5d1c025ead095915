// The exception family: messages, shared copies, the Win32 error message, socket error texts.
#include <gtest/gtest.h>

#include <string>

#include "esl/esl_context.h"
#include "esl/esl_exception.h"
#include "esl/esl_socket.h"
#include "win32/errors.h"

namespace {
// Checks how the exception types build their messages and codes, and how socket codes get their
// names. Tests on this fixture run between esl_init and esl_fini, while the name table and Winsock
// start are tested without the library. Errors that come from the thread are set just before the
// exception is constructed, because the constructor picks them up.
class Library : public ::testing::Test {
 protected:
  void SetUp() override { esl_init(); }
  void TearDown() override { esl_fini(); }
};

std::string text(const ESL_Exception& e) { return e.message.chars(); }
}  // namespace

TEST_F(Library, MessageIsFormattedFromFormatAndArguments) {
  const ESL_Exception e("unit %d of %s", 7, "KX");
  EXPECT_EQ(text(e), "unit 7 of KX");
}

TEST_F(Library, CopiedExceptionSharesItsMessage) {
  const ESL_Exception e("shared %u", 1u);
  // The counts are compared with this starting value, so the test does not depend on how many
  // references a new message has.
  const LONG before = e.message.ref_count();
  {
    const ESL_Exception copy = e;
    // Both sides are character pointers, so this compares addresses: the copy must point at the
    // same text, not at an equal one.
    EXPECT_EQ(copy.message.chars(), e.message.chars());
    EXPECT_EQ(e.message.ref_count(), before + 1);
  }
  EXPECT_EQ(e.message.ref_count(), before);
}

TEST_F(Library, DescendantsAreCaughtAsLibraryException) {
  try {
    // The code comes first here, and the constructor appends it with its symbolic name behind the
    // formatted text.
    throw Socket_Error(WSAETIMEDOUT, "TCP, recv timed out");
  } catch (const ESL_Exception& e) {
    EXPECT_EQ(text(e), "TCP, recv timed out, error 10060 (WSAETIMEDOUT)");
  }
}

TEST_F(Library, Win32ErrorCarriesCodeAndSystemTextWithoutLineBreak) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  const ESL_Win32_Error e("Cannot open %s", "quvira.upg");
  EXPECT_EQ(e.code, 2u);
  // The layout is text, code, dash, system text. The comparison is exact, so a line break left at
  // the end of the system text would fail it.
  EXPECT_EQ(text(e), "Cannot open quvira.upg, 2 - The system cannot find the file specified.");
}

TEST_F(Library, Win32ErrorWithoutSystemTextHasShortLayout) {
  SetLastError(4321);
  const ESL_Win32_Error e("plain text");
  EXPECT_EQ(e.code, 4321u);
  // Code 4321 has no system text, so the dash is dropped along with it.
  EXPECT_EQ(text(e), "plain text, 4321");
}

TEST_F(Library, SocketErrorTakesTheThreadsSocketErrorOrTheGivenCode) {
  WSASetLastError(WSAECONNREFUSED);
  const Socket_Error implicit("TCP, %s failed", "connect");
  EXPECT_EQ(implicit.code, 10061u);
  EXPECT_EQ(text(implicit), "TCP, connect failed, error 10061 (WSAECONNREFUSED)");
  // With a leading code the thread's error is not used: 10061 is still set, but the message shows
  // 10100. That code has no name and prints as UNKNOWN.
  const Socket_Error given(10100, "TCP, %s", "odd");
  EXPECT_EQ(text(given), "TCP, odd, error 10100 (UNKNOWN)");
}

TEST(SocketErrorNames, CodesHaveTheirSymbolicNames) {
  const struct {
    DWORD code;
    const char* name;
  } cases[] = {
      {10004, "WSAEINTR"},        {10035, "WSAEWOULDBLOCK"},     {10050, "WSAENETDOWN"},
      {10057, "WSAENOTCONN"},     {10060, "WSAETIMEDOUT"},       {10061, "WSAECONNREFUSED"},
      {10093, "WSANOTINITIALISED"}, {10108, "WSASERVICE_NOT_FOUND"}, {10111, "WSA_E_CANCELLED"},
      {10112, "WSAEREFUSED"},     {10100, "UNKNOWN"},            {10072, "UNKNOWN"},
      {0, "UNKNOWN"},             {10113, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_STREQ(esl_wsa_error_name(c.code), c.name) << c.code;
  // The sweep counts distinct named codes, so a code entered twice in the table would bring the
  // total below 58.
  int named = 0;
  for (DWORD code = 10000; code < 10200; ++code)
    if (std::string(esl_wsa_error_name(code)) != "UNKNOWN") ++named;
  EXPECT_EQ(named, 58);
}

TEST(Winsock, StartupGrantsVersionTwoZeroAndCleanupBalancesIt) {
  ASSERT_TRUE(esl_wsa_startup());
  EXPECT_EQ(esl_wsa_cleanup(), 0u);
  // The second cleanup finds the count at zero. This holds only if nothing else in the program has
  // a start outstanding.
  EXPECT_EQ(esl_wsa_cleanup(), static_cast<DWORD>(WSANOTINITIALISED));
}
