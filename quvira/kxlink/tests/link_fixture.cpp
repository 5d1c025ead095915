/*
 * Sets up the process in which the link tests run and the helpers they share. A global setup
 * object clears leftovers of dead test processes and prepares a temporary root before the log and
 * the other service globals are built. Each test then starts its own server, adds connectors that
 * record what they receive and answer access checks from a table, and greets the service through a
 * test peer. The connectors' workers and the test thread share these records under a lock, with a
 * condition variable to wait on.
 */
#include "link_fixture.h"

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "esl/esl_context.h"
#include "host/event.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "ipc/IPC_MSExchange.h"
#include "kxlink/greeting_check.h"
#include "kxlink/unit_container.h"
#include "registry/registry.h"
#include "machine_settings.h"
#include "test_account.h"
#include "test_program_root.h"
#include "win32/codepage.h"
#include "win32/root.h"
#include "win32/time.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ProgramDir;
using testsupport::RunAccountTool;

// Signal 0 delivers nothing and only probes the process. EPERM would mean that it lives under
// another user, so ESRCH alone counts as ended. The text must be a positive number and nothing
// else, since zero and negative values address process groups.
bool ProcessEnded(const std::string& pid) {
  char* end = nullptr;
  long n = strtol(pid.c_str(), &end, 10);
  return n > 0 && end && *end == '\0' && kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH;
}

// Accounts ("qvkl<pid>", "qvkx<pid>x<n>") and roots ("/tmp/qv-kxlink-<pid>-...") left by test
// processes that ended without cleaning up.
void RemoveStale() {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(passwd, line)) {
    std::string name = line.substr(0, line.find(':'));
    if (name.rfind("qvkl", 0) != 0 && name.rfind("qvkx", 0) != 0) continue;
    std::string rest = name.substr(4);
    // "qvkx123x4" leaves "123x4" and so the process id 123; "qvkl123" has no further x, and the
    // whole rest is taken.
    if (ProcessEnded(rest.substr(0, rest.find('x')))) stale.push_back(name);
  }
  // Deleting accounts needs root; other users still get the directory cleanup below.
  if (geteuid() == 0)
    for (const std::string& name : stale) RunAccountTool("userdel -f " + name);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("qv-kxlink-", 0) != 0) continue;
    // The prefix is 10 characters long: "qv-kxlink-123-ab" yields process id 123.
    std::string rest = name.substr(10);
    if (ProcessEnded(rest.substr(0, rest.find('-')))) fs::remove_all(entry.path(), ec);
  }
}

// Built before the process globals: the platform root, "LogEnabled", the local domain.
struct TestProcessSetup {
  bool staleRemoved = (RemoveStale(), true);  // before this process makes its own
  testsupport::TestProgramRoot files{"qv-kxlink", "vrel-kxlink"};
  kxtest::Account account;
  TestProcessSetup() {
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    testsupport::WriteMachineDword(KX_PRODUCT_KEY, u"LogEnabled", 1);
  }
  ~TestProcessSetup() { local.Remove(); }  // before the root goes
  // Where accounts are expected, a failure to make one is kept in account.error for the tests.
  void MakeAccount() {
    // The account is made at the first request and reused for the rest of the process; after a
    // failure the next request tries again.
    if (account.made || !testsupport::AccountsExpected()) return;
    account.login = "qvkl" + std::to_string(getpid());
    account.password = testsupport::RandomPassword("Kl");
    account.made = local.Make(account.login, account.password);
    account.error = local.error();
  }
  testsupport::LocalAccount local;
};

// Must stay above the service globals: within one source file they are initialised in order, and
// g_LogFileName reads the log name from here. Destruction runs in reverse, so the temporary root
// outlives the trace log.
TestProcessSetup g_setup;

class EslEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Otherwise, writing to a connection that its peer has closed could kill the whole test
    // process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    esl_init();
  }
  void TearDown() override { esl_fini(); }
};
// Registered during static initialisation, ahead of the test run; the framework takes ownership of
// the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EslEnvironment);

}  // namespace

// The test peer decodes with libtirpc on several threads at once, and libtirpc decodes through a
// static buffer of its own: races inside it are the peer's, not the service's.
extern "C" const char* __tsan_default_suppressions() { return "race:libtirpc.so\n"; }

CCriticalSection g_AdminLock;
CUserDataStg g_UserDataStg;
std::u16string g_LogFileName = win32::FromUtf8(g_setup.files.logName());
CTraceLog g_TraceLog(g_LogFileName.c_str());
CServiceModule _Module;

namespace kxtest {

const Account& TestAccount() {
  g_setup.MakeAccount();
  return g_setup.account;
}

// Returns the whole log of the process, including lines from earlier tests, so finding a text does
// not prove that the current test wrote it.
std::string TraceLogText() {
  std::ifstream in(g_setup.files.LogPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetAdminAccountToTestAccount() {
  // The domain matches VELTRANE_LOCAL_DOMAIN as set above; changing one without the other breaks
  // the logon tests.
  std::u16string account = u"CORP\\" + win32::FromUtf8(TestAccount().login);
  testsupport::WriteMachineText(KX_PRODUCT_KEY, u"AdminAccount", account);
}

CTestConnector::CTestConnector(const WCHAR* szProfile, bool bLoggedOn) : CExConnector(szProfile) {
  m_bLoggedOn = bLoggedOn;
}

// Stopped here and not left to the base class: the worker calls OnEvent, which uses members of
// this class that are destroyed right after this body.
CTestConnector::~CTestConnector() { Stop(); }

void CTestConnector::OnEvent(CEvent* pEvent) {
  if (pEvent->m_nType == VLBE_HAS_ACCESS) {
    // The reply starts as a failure and turns into S_OK only when the table accepts the user.
    CEventReply reply(pEvent, E_FAIL);
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Counted before the delay, so WaitAccessChecks can return while the answer is still
      // outstanding.
      ++m_nAccessChecks;
      m_asked.emplace_back(pEvent->m_strUserName, pEvent->m_strDomainUserName);
      m_changed.notify_all();
    }
    // Sleeps without the lock, so the test thread can go on reading records or call SetAnswer; an
    // answer set during the delay is the one used.
    if (int delay = m_nAnswerDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_answers.find(pEvent->m_strUserName);
    if (it != m_answers.end() && it->second.accept) {
      pEvent->m_strDomainUserName = it->second.resolved;
      pEvent->SetNames(u"Display", u"Account");
      reply.m_hr = S_OK;
    } else {
      // A user without an entry in the table is refused as not found.
      pEvent->m_nReason = it != m_answers.end() ? it->second.reason : UUR_NOT_FOUND;
    }
    m_changed.notify_all();
    return;
  }
  SeenEvent e;
  e.type = pEvent->m_nType;
  e.user = pEvent->m_strUserName;
  e.domainUser = pEvent->m_strDomainUserName;
  e.mailId = pEvent->m_nMailId;
  e.sequence = pEvent->m_nSequence;
  e.state = pEvent->m_nState;
  e.hasUserData = pEvent->m_bHasUserData;
  e.userData = pEvent->m_strUserData;
  e.subject = pEvent->m_strName;
  e.text = pEvent->m_strText;
  e.received = FileTimeToU64(pEvent->m_ftReceived);
  e.importance = pEvent->m_nImportance;
  e.sensitivity = pEvent->m_nSensitivity;
  e.msgType = pEvent->m_nMsgType;
  e.reason = pEvent->m_nReason;
  // The bytes are copied, so the record does not depend on the event's buffer.
  if (pEvent->m_pData) e.data.assign(pEvent->m_pData, pEvent->m_pData + pEvent->m_cbData);
  std::lock_guard<std::mutex> g(m_lock);
  m_events.push_back(std::move(e));
  m_changed.notify_all();
}

void CTestConnector::SetAnswer(const std::u16string& user, Answer answer) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answers[user] = std::move(answer);
}

std::vector<SeenEvent> CTestConnector::Events() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_events;
}

bool CTestConnector::WaitEvents(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  // The condition is tested before waiting, so events already recorded count. The number is a
  // total since the connector was made, not the number of new ones.
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= n; });
}

bool CTestConnector::WaitAccessChecks(int n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_nAccessChecks >= n; });
}

std::vector<std::pair<std::u16string, std::u16string>> CTestConnector::AccessAsked() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_asked;
}

int CTestConnector::AccessChecks() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nAccessChecks;
}

void LinkTest::SetUp() {
  // Port 0 leaves the choice to the system; the real port is read back for the peers to connect
  // to.
  m_server = std::make_unique<XRPC_TCP_Server>(0, &IPC_MSExchange_Module, nullptr);
  m_port = m_server->port();
}

void LinkTest::TearDown() {
  // The server goes first, since a late request would create the unit container anew. The units
  // end next, while the directory is still there for their reports about users; the directory is
  // shut down last.
  m_server.reset();
  UnitContainer::DestroyUnitContainer();
  g_UserDataStg.Shutdown();
}

CTestConnector* LinkTest::AddConnector(const WCHAR* szProfile, bool bLoggedOn) {
  CTestConnector* p = new CTestConnector(szProfile, bLoggedOn);
  EXPECT_TRUE(p->Start());
  g_UserDataStg.AddConnector(p);
  p->Release();  // the directory's reference keeps it
  // The caller gets a borrowed pointer and must not release it; it is good only as long as the
  // directory keeps the connector.
  return p;
}

// The skip and assert macros return from this function only, so a test has to check for a skip or
// a fatal failure itself before it goes on.
void LinkTest::RequireAccount() {
  if (!testsupport::AccountsExpected()) GTEST_SKIP() << testsupport::NoAccountsReason();
  ASSERT_TRUE(TestAccount().made) << TestAccount().error;
  SetAdminAccountToTestAccount();
}

int LinkTest::Greet(kxpeer::Peer& peer, const std::string& name) {
  if (!peer.connected() && !peer.connect(m_port)) return -1;
  // Answers pile up in the peer, so the old count is also the index of the new answer; a second
  // greeting on the same peer is not mistaken for the first.
  size_t before = CallsOf(peer, "respondToGreeting").size();
  if (!peer.send_greeting(name, TestAccount().login, "corp", TestAccount().password)) return -1;
  if (!WaitCallsOf(peer, "respondToGreeting", before + 1)) return -1;
  const std::string detail = CallsOf(peer, "respondToGreeting")[before].detail;
  if (detail.find(" status=0") == std::string::npos) return -1;
  // "unit=" is 5 characters long, and stoi stops at the first character that is not a digit:
  // "unit=7 " gives 7.
  const int id = std::stoi(detail.substr(detail.find("unit=") + 5));
  // The answer goes out before the service files the greeted unit under its id: wait for that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Get returns nothing for an id that is merely reserved. If the deadline passes, the id is
  // returned all the same.
  while (!UnitContainer::Instance()->Get(id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return id;
}

std::vector<kxpeer::Received_Call> LinkTest::CallsOf(kxpeer::Peer& peer, const std::string& member) {
  std::vector<kxpeer::Received_Call> out;
  for (auto& c : peer.calls())
    if (c.member == member) out.push_back(c);
  return out;
}

bool LinkTest::WaitCallsOf(kxpeer::Peer& peer, const std::string& member, size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CallsOf(peer, member).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look after the deadline catches a call that came in during the final sleep, and makes a
  // timeout of 0 a single check.
  return CallsOf(peer, member).size() >= n;
}

}  // namespace kxtest
