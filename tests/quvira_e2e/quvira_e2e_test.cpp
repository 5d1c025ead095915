// The quvira program as its operator and a KX unit meet it: the command line's exits, and a
// debug run that listens on its configured port, greets the KX test peer, answers a
// registration that no connector serves, writes its trace log and shuts down on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kx_peer_program.h"
#include "loopback_port.h"
#include "program_fixture.h"
#include "test_account.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"

namespace {

using testsupport::ChildProgram;
using testsupport::FreePort;
using testsupport::KxPeerProgram;
using testsupport::Listening;
using quvira_e2e::SetDword;
using quvira_e2e::SetText;

// Widens byte by byte with no decoding, so it suits ASCII text only, such as the account names
// made here from a prefix and a process id.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Opens the key for reading and closes it at once. Every failure to open counts as absent, not
// just a missing key.
bool KeyExists(HKEY root, const std::u16string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

class QuviraProgram : public quvira_e2e::ProgramTest {
 protected:
  // With process id 4321 the local account would be called qve2e4321, so test processes running
  // side by side do not share one.
  QuviraProgram() : ProgramTest("qv-e2e", "qve2e") {}
  // Each search starts where the last match ended, so other log lines may lie between the expected
  // ones, and a text listed twice must occur twice. A line that is not found leaves pos alone, so
  // the lines after it are still checked.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const std::string& l : lines) {
      size_t at = log.find(l, pos);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l;
      if (at != std::string::npos) pos = at + l.size();
    }
  }
};

// Needs no fixture: the built program is only inspected with nm, not run.
TEST(QuviraProgramFile, ReleaseFunctionsOfTheWireTypesAreInItsDynamicSymbolTable) {
  FILE* p = popen((std::string("nm -D --defined-only ") + QUVIRA_PROGRAM).c_str(), "r");
  ASSERT_NE(p, nullptr);
  int frees = 0;
  bool userFree = false;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.find("_Free") != std::string::npos) ++frees;
    if (s.find("KX_User_Free") != std::string::npos) userFree = true;
  }
  pclose(p);
  // A lower bound, so added types do not break the test. KX_User_Free counts towards it too. If nm
  // fails, its output has no matches and both checks fail.
  EXPECT_GE(frees, 98);
  EXPECT_TRUE(userFree);
}

TEST_F(QuviraProgram, DebugWithoutAnInstanceNameExitsWithMinusOne) {
  ChildProgram q(m_program, {"-Debug"}, false);
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(q.Wait(), 255);
  EXPECT_EQ(Log().find("Exit WinMain"), std::string::npos);  // nothing started
}

TEST_F(QuviraProgram, RegServerAsTheLastWordRegistersOnlyTheTypeLibrary) {
  const std::u16string typelib = u"TypeLib\\{4DC34C0C-4644-4A1C-93D0-AC4A9EE95773}\\1.0";
  {
    // Another switch after it: nothing is registered and the program starts as a service,
    // which the missing manager turns into a direct run, ended here by SIGINT.
    ChildProgram q(m_program, {"-RegServer", "-x"}, false);
    // Waits up to 10 seconds (1000 rounds of 10 ms) for the run to get this far before it is
    // interrupted. Running out of time is no failure in itself; the checks below decide.
    for (int i = 0; i < 1000 && Log().find("Register Access failed") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.Signal(SIGINT);
    EXPECT_EQ(q.Wait(), 0);
    // Must come before the /regserver run below, which creates this very key.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, typelib));
    EXPECT_NE(Log().find("StartServiceCtrlDispatcher failed"), std::string::npos);
  }
  // A slash and lower case here, against -RegServer above, so this spelling of the switch is
  // covered as well.
  ChildProgram reg(m_program, {"/regserver"}, false);
  EXPECT_EQ(reg.Wait(), 0);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, typelib));
  // Starts only after the registering run has ended and its key was seen, so the absence checked
  // below is the work of this run.
  ChildProgram unreg(m_program, {"-UnregServer"}, false);
  EXPECT_EQ(unreg.Wait(), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, typelib));
}

TEST_F(QuviraProgram, DebugRunGreetsTheKxPeerAnswersARegistrationAndStopsOnSigterm) {
  const uint16_t port = FreePort();
  const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\e2e";
  SetDword(key, u"Port", port);
  // Deliberately unusable as a class id; the log is checked at the end for not claiming that it
  // was set.
  SetText(key, u"KxClass", u"not a class id");
  std::string password;
  // False has two meanings: no accounts are expected here, or making one failed. Only the second
  // fails the test, with its reason.
  const bool haveAccount = MakeAccount(&password);
  // Where accounts are expected, the accepted greeting is always run.
  if (testsupport::AccountsExpected()) {
    ASSERT_TRUE(haveAccount) << m_localAccount.error();
  }
  // Written before the start, like the port. Without an account the name is "nobody", which still
  // differs from the "somebody" of the refused greeting.
  SetText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", u"CORP\\" + Wide(haveAccount ? m_account : "nobody"));

  auto q = StartDebugRun("e2e", port);
  ASSERT_TRUE(Listening(port));

  {
    // A peer that names another account is refused.
    KxPeerProgram peer(KXPEER_PROGRAM);
    // An ASSERT inside ConnectPeer leaves only that helper; this wrapper is what ends the test
    // when connecting fails.
    ASSERT_NO_FATAL_FAILURE(quvira_e2e::ConnectPeer(peer, port));
    ASSERT_EQ(peer.Command("greet KX0 somebody CORP secret"), "ok");
    ASSERT_EQ(peer.Command("wait 1 10000"), "ok");
    auto calls = peer.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("call respondToGreeting", 0), 0u);
    EXPECT_NE(calls[0].find(" status=1"), std::string::npos) << calls[0];
    peer.Command("quit");
  }
  if (haveAccount) {
    KxPeerProgram peer(KXPEER_PROGRAM);
    ASSERT_NO_FATAL_FAILURE(quvira_e2e::ConnectPeer(peer, port));
    ASSERT_EQ(peer.Command("greet KX1 " + m_account + " CORP " + password), "ok");
    ASSERT_EQ(peer.Command("wait 1 10000"), "ok");
    auto calls = peer.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(" status=0"), std::string::npos) << calls[0];
    const size_t at = calls[0].find("unit=");
    ASSERT_NE(at, std::string::npos);
    // Takes the text between "unit=" (5 characters) and the next space. With at = 30 and the space
    // at 37, the length is 37 - 30 - 5 = 2. If no space follows, the rest of the call is taken.
    const std::string unit = calls[0].substr(at + 5, calls[0].find(' ', at) - at - 5);
    ASSERT_EQ(peer.Command("register " + unit + " user1 CORP%5Cuser1"), "ok");
    // The peer's wait counts calls from the beginning, the greeting's answer included, while Calls
    // gives only those not fetched yet. So the wait is for 2, but the new call is calls[0].
    ASSERT_EQ(peer.Command("wait 2 10000"), "ok");
    calls = peer.Calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("call userUnavailable", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find("user1"), std::string::npos) << calls[0];
    peer.Command("quit");
  } else {
    std::printf("no local account is expected here (%s): the accepted greeting is not run\n",
                testsupport::NoAccountsReason());
  }

  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
  EXPECT_FALSE(Listening(port));
  const std::string log = Log();
  EXPECT_EQ(log.find("KxClass set to"), std::string::npos);
  ExpectInOrder(log, {"Application Started.", "-Debug e2e", "Initializing objects for e2e",
                      "Port to " + std::to_string(port), "MAPIInitialize called", "Register Access failed: 0x80040154",
                      "Service e2e - shutting down profiles", "Exit WinMain", "Application Finished."});
  // Without an account the password is empty, and an empty string is found in any text; a control
  // character is searched for instead.
  EXPECT_EQ(log.find(password.empty() ? std::string("\x01") : password), std::string::npos);  // never logged
}

// One profile on the embedded store: a user with a mailbox is answered available and one without
// unavailable (not found); the store's information store stopped with the mailstore tool makes
// the served user unavailable (Exchange problem) with the loss told to the KX system, and started
// again brings the user back.
TEST_F(QuviraProgram, DebugRunServesAUserOfItsProfileThroughALossOfTheStoresServices) {
  std::string password;
  if (!MakeAccount(&password)) GTEST_SKIP() << "no local account can be made here for the greeting";
  // The command goes through a shell, which is why accounts with a backslash stand in single
  // quotes below. Only standard output is dropped, and anything but exit status 0 gives false.
  auto mailstore = [](const std::string& args) {
    return system((std::string(MAILSTORE_PROGRAM) + " " + args + " >/dev/null").c_str()) == 0;
  };
  ASSERT_TRUE(mailstore("add-server EXSRV1"));
  ASSERT_TRUE(mailstore("add-account --server EXSRV1 --account 'CORP\\qvsvc' --smtp qvsvc@corp.example --admin"));
  ASSERT_TRUE(mailstore("add-account --server EXSRV1 --account 'CORP\\ann' --smtp ann@corp.example --name 'Ann Archer'"));
  ASSERT_TRUE(mailstore("add-profile Voice EXSRV1 'CORP\\qvsvc'"));
  const uint16_t port = FreePort();
  const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\e2e";
  SetDword(key, u"Port", port);
  // Writing a value creates the Voice subkey, and that gives the instance its profile.
  SetDword(key + u"\\Profiles\\Voice", u"Unused", 0);
  SetText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", u"CORP\\" + Wide(m_account));

  auto q = StartDebugRun("e2e", port);
  ASSERT_TRUE(Listening(port));
  KxPeerProgram peer(KXPEER_PROGRAM);
  ASSERT_NO_FATAL_FAILURE(quvira_e2e::ConnectPeer(peer, port));
  ASSERT_EQ(peer.Command("greet KX1 " + m_account + " CORP " + password), "ok");
  // The answer, then the profile's state: logged on (event 11, no text).
  ASSERT_EQ(peer.Command("wait 2 10000"), "ok");
  std::vector<std::string> calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].rfind("call respondToGreeting", 0), 0u) << calls[0];
  ASSERT_NE(calls[0].find(" status=0"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("logMessage"), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find("event=11 text="), std::string::npos) << calls[1];
  const size_t at = calls[0].find("unit=");
  const std::string unit = calls[0].substr(at + 5, calls[0].find(' ', at) - at - 5);

  // Every call seen so far; a call is waited for (up to about a minute) until it has come.
  std::vector<std::string> seen;
  // Looks from index from onwards for one call that both begins with the member's name and
  // contains the detail.
  auto find = [&](const std::string& member, const std::string& detail, size_t from) {
    for (size_t i = from; i < seen.size(); ++i)
      if (seen[i].rfind("call " + member, 0) == 0 && seen[i].find(detail) != std::string::npos) return true;
    return false;
  };
  // Looks before it waits, so a call already fetched costs no time. Each round waits up to a
  // second for one call more than were fetched: with 3 in seen, for the 6th (2 + 3 + 1). A call
  // that never comes is reported with everything seen, and the test goes on.
  auto arrives = [&](const std::string& member, const std::string& detail, size_t from) {
    for (int round = 0; round < 60 && !find(member, detail, from); ++round) {
      // The peer counts every call, the greeting's two included.
      peer.Command("wait " + std::to_string(2 + seen.size() + 1) + " 1000");
      for (const std::string& c : peer.Calls()) seen.push_back(c);
    }
    std::string all;
    for (const std::string& c : seen) all += c + "\n";
    EXPECT_TRUE(find(member, detail, from)) << member << " " << detail << " after call " << from << " in\n" << all;
  };
  ASSERT_EQ(peer.Command("register " + unit + " 201 CORP%5Cann"), "ok");
  ASSERT_EQ(peer.Command("register " + unit + " 202 CORP%5Cnobody"), "ok");
  arrives("userRegistered", "user=201", 0);
  arrives("userUnavailable", "user=202 reason=1", 0);

  // Calls before this index are left out of the checks on the loss. The three that follow share
  // it, so their order among themselves does not matter.
  const size_t beforeLoss = seen.size();
  ASSERT_TRUE(mailstore("service-stop EXSRV1 MSExchangeIS"));
  arrives("logMessage", "event=0 text=Profile Voice: Failed to communicate with MS Exchange", beforeLoss);
  arrives("logMessage", "event=12 text=MS Exchange is unavailable", beforeLoss);
  arrives("userUnavailable", "user=201 reason=5", beforeLoss);

  // Without this mark the userRegistered for 201 from the first registration would satisfy the
  // last check below.
  const size_t beforeReturn = seen.size();
  ASSERT_TRUE(mailstore("service-start EXSRV1 MSExchangeIS"));
  arrives("logMessage", "event=2 text=Profile Voice: Trying to logon", beforeReturn);
  arrives("logMessage", "event=11 text=Profile name = Voice", beforeReturn);
  arrives("userRegistered", "user=201", beforeReturn);
  peer.Command("quit");

  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
  // Read after the program has ended, so that the shutdown lines are in the log.
  ExpectInOrder(Log(), {"Loading Profile Voice succeeded ('Logged on')", "Exchange loss detected",
                        "Exchange back detected", "Profile Voice - shutting down", "Profile Voice - Shut down complete"});
}

}  // namespace
