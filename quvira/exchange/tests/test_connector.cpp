// The connector against the embedded store on the test clock, through the real user directory:
// logon and each of its failures, maintenance mode, the access check and its reasons, a user
// registered again, and the loss and return of the mail server's services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange/autodelete.h"
#include "exchange/connector.h"
#include "exchange/mailbox.h"
#include "exchange/views.h"
#include "exchange_test_globals.h"
#include "host/module.h"
#include "host/userdatastg.h"
#include "mailstore_fixture.h"
#include "mapi/embedded_store.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/testclock.h"

namespace {

using namespace extest;
using mapi::embedded::Fault;

// Polls (in real time) until pred holds; tests never assert on how long that took.
template <class P>
bool Eventually(P pred) {
  // The limit is about ten seconds, 2000 rounds of 5 ms, with one last look afterwards. The
  // predicate may run many times, so one that empties a queue has to collect what it takes.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The matches keep their order, so at(0) on the result is the earliest trace line; with no match
// it throws and fails the test.
std::vector<std::string> Contains(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

class ConnectorTest : public MailStoreTest {
 protected:
  void SetUp() override {
    // The test clock has to run before a connector exists, because its worker sleeps on that
    // clock.
    win32::testclock::Enable(1000);
    // _Module is shared by the whole test process and a test may switch maintenance mode on, so
    // the flags are set here and the mode is reset in TearDown.
    _Module.m_bAdminMode = FALSE;
    _Module.m_bService = FALSE;
    MailStoreTest::SetUp();
    // A second "ann" in another domain makes "ann" alone ambiguous.
    ASSERT_EQ(mapi::embedded::AddAccount({u"OTHER\\ann", u"Ann Other", u"ann@other.example", u"EXSRV1", false}), S_OK);
    m_wprofile = win32::FromUtf8(m_profile);
  }
  void TearDown() override {
    // The directory goes first because its shutdown stops the connectors. Then the test's own
    // reference is dropped, the store is taken down, and the clock is disabled last, as the worker
    // sleeps on it until it ends.
    g_UserDataStg.Shutdown();
    if (m_pConnector) m_pConnector->Release();
    m_pConnector = nullptr;
    MailStoreTest::TearDown();
    _Module.m_bAdminMode = FALSE;
    win32::testclock::Disable();
  }

  // A connector made and started as LoadProfile does, kept alive by the test.
  bool Load() {
    // The pointer stays set when Initialize fails, so that a test can read the state of a failed
    // logon. It is overwritten without a release, so a test that loads again must release the
    // earlier connector first.
    m_pConnector = new CExConnector(m_wprofile.c_str());
    return m_pConnector->Initialize();
  }
  // The registration of the KX link: an access check and, on success, the user's record.
  bool Register(const std::u16string& kxUser, const std::u16string& domainUser, LONG& reason,
                std::u16string* pEmail = nullptr) {
    std::u16string user = domainUser, name, account;
    bool ok = m_pConnector->HasAccessToUser(kxUser.c_str(), user, reason, name, account);
    if (ok) g_UserDataStg.SetAssoc(kxUser.c_str(), user.c_str(), m_link, m_pConnector);
    if (pEmail) *pEmail = user;
    return ok;
  }
  // Lets the worker reach its wait (it and the freeze watches sleep on the test clock), then
  // moves the clock on.
  void AdvanceWhenIdle(DWORD ms) {
    // A thread that began its wait after the step would measure from the new time and miss it, so
    // the clock stands until four threads sleep. A failed assertion leaves only this helper: the
    // clock is then not moved, but the calling test goes on.
    ASSERT_TRUE(win32::testclock::WaitForSleepers(4));
    win32::testclock::Advance(ms);
  }
  // Returns once the worker has finished what it was doing: a request it answers at once (an
  // access check of nobody) has passed its queue. It also ends the worker's current wait.
  void Barrier() {
    // This event is waited for, so the test keeps using it after Put and releases it itself.
    // Events put with false as the second argument are not touched again by the tests.
    CEvent* pEvent = new CEvent(VLBE_HAS_ACCESS, true);
    // The name resolves to no account, so the request leaves the user lists as they are; it does
    // become the connector's last job.
    pEvent->m_strDomainUserName = u"=nobody";
    m_pConnector->Put(pEvent, true, false);
    pEvent->Wait(INFINITE);
    pEvent->Release();
  }
  // The job text once no job is in process, with how long it took.
  std::u16string LastJob(LONG* pnHowLong = nullptr) {
    std::u16string text;
    EXPECT_TRUE(Eventually([&] {
      VARIANT_BOOL inProcess = VARIANT_TRUE;
      LONG howLong = -1;
      BSTR job = nullptr;
      // The text is read only after success, when job has been filled; each successful poll
      // returns a string that must be freed.
      if (m_pConnector->GetProcessing(&inProcess, &howLong, &job) != S_OK) return false;
      text = job;
      SysFreeString(job);
      if (pnHowLong) *pnHowLong = howLong;
      // Waiting for the job to end matters because a requester can be woken while its job is still
      // marked as in process.
      return inProcess == VARIANT_FALSE && howLong >= 0;
    }));
    return text;
  }
  // Drain empties the link, so messages of other types are thrown away here. A test that also
  // needs those has to drain the link itself.
  std::vector<Sent> LogMessages() {
    std::vector<Sent> out;
    for (const Sent& s : m_link->Drain())
      if (s.type == VLBE_LOGMSG) out.push_back(s);
    return out;
  }

  std::u16string m_wprofile;
  CExConnector* m_pConnector = nullptr;
};

TEST_F(ConnectorTest, LogsOnRegistersAndServesAUser) {
  ASSERT_TRUE(Load());
  EXPECT_TRUE(m_pConnector->IsLoggedOn());
  EXPECT_EQ(m_pConnector->GetState(), u"Logged on");
  EXPECT_EQ(m_pConnector->m_strHomeServer, u"EXSRV1");
  EXPECT_EQ(m_pConnector->m_strServerDN, u"/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB");
  EXPECT_EQ(m_pConnector->m_strSenderName, u"Do not reply on this message");
  ASSERT_TRUE(m_pConnector->m_pReplyTo);
  EXPECT_EQ(m_pConnector->m_pReplyTo->cEntries, 1u);
  // The flat list holds a single entry, a four-byte length followed by the identifier: an
  // identifier of 20 bytes would give 24.
  EXPECT_EQ(m_pConnector->m_pReplyTo->cbEntries, m_pConnector->m_eidOneOff.cb + 4);
  // 0xFFFFFFFF stands for "no advise connection", so any other value shows that the sink for the
  // connector's own inbox is in place.
  EXPECT_NE(m_pConnector->m_ulAutoDeleteCnx, 0xFFFFFFFFu);
  CExConnectorPtr registered;
  // A null predecessor asks for the first connector, which must be the one just loaded.
  ASSERT_TRUE(g_UserDataStg.GetNextConnector(registered, nullptr));
  EXPECT_EQ(registered.Get(), m_pConnector);

  std::u16string email, name, account, user = u"CORP\\ann";
  // The reason starts at a value of the test's own, so the check below proves that a successful
  // answer leaves it alone.
  LONG reason = -1;
  ASSERT_TRUE(m_pConnector->HasAccessToUser(u"201", user, reason, name, account));
  EXPECT_EQ(user, u"ann@corp.example");
  EXPECT_EQ(name, u"Ann Archer");
  EXPECT_EQ(account, u"CORP\\ann");
  EXPECT_EQ(reason, -1);

  // The requester wakes as the check answers; the job ends just after.
  EXPECT_EQ(LastJob(), u"Registering 'CORP\\ann'");
}

// One logon step to break: the store call that fails, the result it gives, and the state text
// expected from it. The last eight characters of the state are the result in hex, which the test
// reuses for the log line.
struct LogonFailure {
  const char* call;
  HRESULT result;
  const char16_t* state;
};

TEST_F(ConnectorTest, EachLogonStepFailingGivesItsStateStaysRegisteredAndIsRetriedByTheWatch) {
  const LogonFailure cases[] = {
      {"MAPI::MAPILogonEx", MAPI_E_LOGON_FAILED, u"MAPILogonEx failed: 0x80040111"},
      {"IMAPISession::AdminServices", MAPI_E_NO_ACCESS, u"Getting Server DN failed: 0x80070005"},
      {"IMAPISession::GetMsgStoresTable", MAPI_E_CALL_FAILED, u"OpenDefaultStore failed: 0x80004005"},
      {"IMsgStore::OpenEntry", MAPI_E_NOT_FOUND, u"Opening root folder failed: 0x8004010F"},
      {"IMAPISession::OpenAddressBook", MAPI_E_CALL_FAILED, u"Open address book failed: 0x80004005"},
      {"IAddrBook::CreateOneOff", MAPI_E_NOT_ENOUGH_MEMORY, u"Creating off address failed: 0x8007000E"},
      {"IMsgStore::GetProps", MAPI_E_NOT_FOUND, u"Resolving itself failed: 0x8004010F"},
  };
  for (const LogonFailure& c : cases) {
    SCOPED_TRACE(c.call);
    // The logon at start and the watch's first retry fail; the next retry is 2 minutes away.
    mapi::embedded::InjectFault({c.call, c.result, 0, 0, 2});
    ASSERT_FALSE(Load());
    // The error has to be read directly after Load, before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.result));
    CExConnectorPtr registered;
    // A failed logon must leave the connector in the directory, since the same object logs on
    // later without being loaded again.
    ASSERT_TRUE(g_UserDataStg.GetNextConnector(registered, nullptr));
    EXPECT_EQ(registered.Get(), m_pConnector);
    registered = nullptr;
    std::vector<Sent> logs;
    // Every poll empties the link, and the two lines may arrive in different polls, so they are
    // gathered in logs instead of being counted per call.
    ASSERT_TRUE(Eventually([&] {
      for (const Sent& sent : LogMessages()) logs.push_back(sent);
      return logs.size() >= 2;
    }));
    // The sequence number tells the log texts apart: 2 goes with an attempt, 0 with a failure and
    // 11 with a successful logon.
    EXPECT_EQ(logs[0].sequence, 2);
    EXPECT_EQ(logs[0].userData, u"Profile " + m_wprofile + u": Trying to logon");
    EXPECT_EQ(logs[1].sequence, 0);
    // The log line repeats the result from the state: "MAPILogonEx failed: 0x80040111" ends in
    // 80040111, which gives "Logon failed (0x80040111)".
    const std::u16string state = c.state;
    EXPECT_EQ(logs[1].userData, u"Profile " + m_wprofile + u": Logon failed (0x" + state.substr(state.size() - 8) +
                                    u"). Will retry in 2 minutes.");
    EXPECT_EQ(m_pConnector->GetState(), c.state);
    EXPECT_FALSE(m_pConnector->IsLoggedOn());

    // The injected fault was good for two failures and both are used up, so the attempt at the end
    // of this wait succeeds.
    AdvanceWhenIdle(CExConnector::kLogonRetryWait);
    ASSERT_TRUE(Eventually([&] { return m_pConnector->IsLoggedOn(); }));
    // The logged-on flag can be seen before the worker has finished its logon job, so the barrier
    // comes before the state and the log lines are read.
    Barrier();
    EXPECT_EQ(m_pConnector->GetState(), u"Logged on");
    logs = LogMessages();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].sequence, 2);
    EXPECT_EQ(logs[1].sequence, 11);
    EXPECT_EQ(logs[1].userData, u"Profile name = " + m_wprofile);
    // Each round must end without a connector in the directory, or the next one would find this
    // connector instead of its own.
    g_UserDataStg.Shutdown();
    m_pConnector->Release();
    m_pConnector = nullptr;
  }
}

TEST_F(ConnectorTest, ADefaultStoreIdThatIsAnErrorValueFailsTheLogon) {
  // Here QueryRows itself succeeds and only the entry id column of its row holds an error value,
  // so testing the call's result alone would miss it. The logon reports the general E_FAIL,
  // 0x80004005, and not the column's MAPI_E_NOT_FOUND.
  mapi::embedded::InjectFault({"IMAPITable::QueryRows", S_OK, PR_ENTRYID, MAPI_E_NOT_FOUND, 2});
  ASSERT_FALSE(Load());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(m_pConnector->GetState(), u"OpenDefaultStore failed: 0x80004005");
}

TEST_F(ConnectorTest, MaintenanceModeLogsOnWithoutASession) {
  _Module.m_bAdminMode = TRUE;
  // LoadProfile is used instead of Load, so the test has no connector of its own and reaches this
  // one through the directory.
  EXPECT_EQ(LoadProfile(m_wprofile.c_str()), S_OK);
  CExConnectorPtr registered;
  ASSERT_TRUE(g_UserDataStg.GetNextConnector(registered, nullptr));
  EXPECT_EQ(registered->GetState(), u"Not logged in due to an administrative maintenance");
  // Maintenance mode counts as logged on although there is no session, so code that needs the
  // session cannot rely on IsLoggedOn alone.
  EXPECT_TRUE(registered->IsLoggedOn());
  EXPECT_FALSE(registered->m_pSession);
  // No address book: a user is not found.
  std::u16string user = u"CORP\\ann", name, account;
  LONG reason = 0;
  EXPECT_FALSE(registered->HasAccessToUser(u"201", user, reason, name, account));
  EXPECT_EQ(reason, UUR_NOT_FOUND);
}

TEST_F(ConnectorTest, InitConnectorsLoadsEveryRegisteredProfileAndNoKeyIsNoConnector) {
  std::u16string service = u"quviratest";
  std::copy(service.begin(), service.end() + 1, _Module.m_szServiceName);
  // A service without a profiles key is a normal case: the call succeeds and registers nothing.
  EXPECT_EQ(InitConnectors(), S_OK);
  CExConnectorPtr none;
  EXPECT_FALSE(g_UserDataStg.GetNextConnector(none, nullptr));

  // The profile's name is the name of the key. No values are written below it, so the key's
  // existence alone is enough to have the profile loaded.
  std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\quviratest\\Profiles\\" + m_wprofile;
  HKEY hKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(hKey);
  EXPECT_EQ(InitConnectors(), S_OK);
  CExConnectorPtr one;
  ASSERT_TRUE(g_UserDataStg.GetNextConnector(one, nullptr));
  EXPECT_EQ(one->m_strProfile, m_wprofile);
  EXPECT_EQ(one->GetState(), u"Logged on");
  // The registry outlives the connector, so the test service's branch is removed for the tests
  // that follow.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\Services\\quviratest");
}

// One access check that must be refused. A fault with an empty call name means that nothing is
// injected and the refusal comes from the user name itself.
struct AccessCase {
  const char* label;
  const char16_t* user;
  Fault fault;
  LONG reason;
};

TEST_F(ConnectorTest, AccessCheckAnswersEachReasonAndLeavesTheReasonOfAConnectorThatIsNotLoggedOn) {
  ASSERT_TRUE(Load());
  const AccessCase cases[] = {
      {"unknown", u"CORP\\nobody", {}, UUR_NOT_FOUND},
      {"ambiguous", u"ann", {}, UUR_TOO_MANY_ACCOUNTS},
      {"resolve error", u"CORP\\ann", {"IAddrBook::ResolveName", MAPI_E_CALL_FAILED}, UUR_NOT_FOUND},
      {"address as an error value", u"CORP\\ann",
       {"IAddrBook::ResolveName", MAPI_W_ERRORS_RETURNED, PR_EMAIL_ADDRESS_W, MAPI_E_NOT_FOUND}, UUR_NOT_FOUND},
      {"store not opened", u"CORP\\ann", {"IExchangeManageStore::CreateStoreEntryID", MAPI_E_CALL_FAILED},
       UUR_LOGIN_PROBLEM},
      {"folders not opened", u"CORP\\ann", {"IMsgStore::GetReceiveFolder", MAPI_E_NOT_FOUND},
       UUR_MAILBOX_INIT_PROPBLEM},
      {"folder ids as error values", u"CORP\\ann",
       {"IMsgStore::GetProps", MAPI_W_ERRORS_RETURNED, PR_IPM_WASTEBASKET_ENTRYID, MAPI_E_NOT_FOUND},
       UUR_MAILBOX_INIT_PROPBLEM},
      {"own mailbox", u"CORP\\qvsvc", {}, UUR_MAILBOX_INIT_PROPBLEM},
      {"own mailbox, letter case", u"qvSVC@CORP.example", {}, UUR_MAILBOX_INIT_PROPBLEM},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.fault.call.empty()) mapi::embedded::InjectFault(c.fault);
    // The start value is none of the reasons, so a check that failed without giving one would show
    // up in the comparison.
    LONG reason = -1;
    EXPECT_FALSE(Register(u"201", c.user, reason));
    EXPECT_EQ(reason, c.reason);
    // A fault that was not used up must not reach the next row.
    mapi::embedded::ClearFaults();
  }
  // A refused user leaves no mailbox behind, not even when the check failed late, after the store
  // was opened.
  EXPECT_TRUE(m_pConnector->m_availusers.empty());

  // While the profile is removed every check is answered at once, as removed.
  m_pConnector->m_bRemoving = true;
  LONG removed = -1;
  EXPECT_FALSE(Register(u"201", u"CORP\\ann", removed));
  EXPECT_EQ(removed, UUR_PROFILE_REMOVED);
  // The flag is taken back so that the check below is refused for the missing logon and not for
  // the removal.
  m_pConnector->m_bRemoving = false;

  // A connector that is not logged on answers at once and keeps the reason another one gave.
  m_pConnector->m_bLoggedOn = false;
  // A caller may ask several connectors in turn, so the reason is preset as if an earlier one had
  // answered. The value must survive, because a connector that is not logged on knows nothing
  // about the user.
  LONG reason = UUR_TOO_MANY_ACCOUNTS;
  EXPECT_FALSE(Register(u"201", u"CORP\\ann", reason));
  EXPECT_EQ(reason, UUR_TOO_MANY_ACCOUNTS);
}

TEST_F(ConnectorTest, AccountFallsBackToTheSevenBitNameAndAddressesMatchInAnyCase) {
  ASSERT_TRUE(Load());
  // With the mail user's properties unreadable, the account can no longer be "CORP\ann" and the
  // check still succeeds, giving the short name "ann".
  mapi::embedded::InjectFault({"IMailUser::GetProps", MAPI_E_NOT_FOUND, 0, 0, 0});
  std::u16string user = u"CORP\\ann", name, account;
  LONG reason = 0;
  ASSERT_TRUE(m_pConnector->HasAccessToUser(u"201", user, reason, name, account));
  EXPECT_EQ(account, u"ann");
  mapi::embedded::ClearFaults();
  ASSERT_EQ(m_pConnector->m_availusers.size(), 1u);
  EXPECT_EQ(m_pConnector->m_availusers.count(u"ANN@corp.EXAMPLE"), 1u);
  // Only A-Z fold: a letter outside them does not.
  EXPECT_FALSE(LessNoCase(u"\u00C4", u"\u00E4") == LessNoCase(u"\u00E4", u"\u00C4"));
}

TEST_F(ConnectorTest, AUserRegisteredAgainStartsOverWithoutASecondStore) {
  ASSERT_TRUE(Load());
  LONG reason = 0;
  std::u16string email;
  ASSERT_TRUE(Register(u"201", u"CORP\\ann", reason, &email));
  // The raw pointers to the mailbox and its store are kept to show, after the second check, that
  // both objects are still the same and nothing was reopened.
  CMailbox* pMailbox = m_pConnector->m_availusers.at(email);
  IMsgStore* pStore = pMailbox->m_pStore.Get();
  // Records listed by the KX system, as the worker would note them.
  ASSERT_NE(pMailbox->AddRecord(7, 1, false, nullptr), nullptr);
  ASSERT_NE(pMailbox->AddRecord(8, 1, true, u"exists"), nullptr);
  // Every container gets an entry, so that the checks at the end can tell an emptied one from one
  // that was empty from the start.
  pMailbox->m_setDeleted.insert(9);
  // Pending work is the exception: this entry must still be there after the reset, although the
  // record it was made from has been dropped.
  pMailbox->m_lstPending.emplace_back(*pMailbox->m_records.front(), PENDING_MOVE);
  // The end of the KX list synchronises the mailbox and advises its sink.
  CEvent* pEnd = new CNoMoreVoiceMailsEvent(u"201");
  pEnd->m_strDomainUserName = email;
  // Nobody waits for this event. The barrier behind it in the queue shows that the worker is done
  // with it.
  m_pConnector->Put(pEnd, false, false);
  Barrier();
  EXPECT_TRUE(pMailbox->m_bSynchronized);
  EXPECT_NE(pMailbox->m_ulCnxNum, 0xFFFFFFFFu);

  // The different letter case has to lead to the mailbox that is already open, not to a second one
  // under another key.
  std::u16string user = u"corp\\ANN", name, account;
  ASSERT_TRUE(m_pConnector->HasAccessToUser(u"201", user, reason, name, account));
  EXPECT_EQ(user, email);
  EXPECT_EQ(name, u"Ann Archer");
  EXPECT_EQ(account, u"CORP\\ann");
  ASSERT_EQ(m_pConnector->m_availusers.size(), 1u);
  EXPECT_EQ(m_pConnector->m_availusers.at(email), pMailbox);
  EXPECT_EQ(pMailbox->m_pStore.Get(), pStore);
  EXPECT_TRUE(pMailbox->m_records.empty());
  EXPECT_TRUE(pMailbox->m_mapAll.empty());
  EXPECT_TRUE(pMailbox->m_setDeleted.empty());
  EXPECT_EQ(pMailbox->m_lstPending.size(), 1u);
  // The mailbox is back at its state before the KX list: not synchronised and without a sink, as
  // it was until that list ended the first time.
  EXPECT_FALSE(pMailbox->m_bSynchronized);
  EXPECT_EQ(pMailbox->m_ulCnxNum, 0xFFFFFFFFu);
}

TEST_F(ConnectorTest, LossAndReturnOfTheServicesSetsUsersAsideAndBringsThemBack) {
  ASSERT_TRUE(Load());
  LONG reason = 0;
  std::u16string email;
  ASSERT_TRUE(Register(u"201", u"CORP\\ann", reason, &email));
  // The logon messages are thrown away, so the three counted below all belong to the loss.
  m_link->Drain();

  size_t mark = TraceMark();
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  // The worker looks at the services when its queue wait runs out, so moving the clock by that
  // wait triggers the check.
  AdvanceWhenIdle(CEventQueue::kDefaultWait);
  ASSERT_TRUE(Eventually([&] { return !m_pConnector->IsLoggedOn(); }));
  EXPECT_EQ(m_pConnector->GetState(), u"Unable to get MS Exchange service state on EXSRV1 or it is not running");
  std::vector<Sent> sent = m_link->Drain();
  // The order matters: the two log lines come first, then one message per registered user, here
  // only user 201.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, VLBE_LOGMSG);
  EXPECT_EQ(sent[0].sequence, 0);
  EXPECT_EQ(sent[0].userData, u"Profile " + m_wprofile + u": Failed to communicate with MS Exchange. Logging off.");
  EXPECT_EQ(sent[1].type, VLBE_LOGMSG);
  EXPECT_EQ(sent[1].sequence, 12);
  EXPECT_EQ(sent[1].userData, u"MS Exchange is unavailable");
  EXPECT_EQ(sent[2].type, VLBE_USER_UNAVAILABLE);
  EXPECT_EQ(sent[2].user, u"201");
  EXPECT_EQ(sent[2].mailId, 0);
  // The mailbox is set aside under the same address and not dropped, which is what lets it return
  // without the KX system registering the user again.
  EXPECT_EQ(m_pConnector->m_unavailusers.count(email), 1u);
  EXPECT_EQ(Contains(TraceSince(mark), "MSG_MSEX_SERVICES_UNAVAILABLE").at(0),
            "MSG_MSEX_SERVICES_UNAVAILABLE server=EXSRV1, svcs = MSExchangeIS");

  // Both down: both named; the watch checks every 5 s meanwhile.
  // Stopped while the worker waits between its checks, so that its next one sees both down.
  ASSERT_TRUE(win32::testclock::WaitForSleepers(4));
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeSA"), S_OK);
  // A fresh mark leaves out the trace line of the first loss, which would otherwise satisfy the
  // wait below at once.
  mark = TraceMark();
  win32::testclock::Advance(CExConnector::kServicesRetryWait);
  // The connector is already logged off and its flag does not change again, so the trace line is
  // what shows that the next check has run.
  ASSERT_TRUE(Eventually([&] { return !Contains(TraceSince(mark), "MSG_MSEX_SERVICES_UNAVAILABLE").empty(); }));
  EXPECT_EQ(Contains(TraceSince(mark), "MSG_MSEX_SERVICES_UNAVAILABLE").at(0),
            "MSG_MSEX_SERVICES_UNAVAILABLE server=EXSRV1, svcs = MSExchangeIS, MSExchangeSA");

  ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeSA"), S_OK);
  ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  AdvanceWhenIdle(CExConnector::kServicesRetryWait);
  ASSERT_TRUE(Eventually([&] { return m_pConnector->IsLoggedOn(); }));
  // The user's message is sent after the logon has been announced, so the barrier lets the worker
  // finish before the link is read.
  Barrier();
  sent = m_link->Drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sequence, 2);
  EXPECT_EQ(sent[0].userData, u"Profile " + m_wprofile + u": Trying to logon");
  EXPECT_EQ(sent[1].sequence, 11);
  // The user is announced last, after the successful logon in sent[1]; a mailbox can only be
  // reopened through the new session.
  EXPECT_EQ(sent[2].type, VLBE_USER_AVAILABLE);
  EXPECT_EQ(sent[2].user, u"201");
  EXPECT_EQ(m_pConnector->m_availusers.count(email), 1u);
  EXPECT_TRUE(m_pConnector->m_unavailusers.empty());
}

TEST_F(ConnectorTest, AFailedReturnWaitsTwoMinutesAndAMailboxThatCannotReopenStaysAside) {
  ASSERT_TRUE(Load());
  LONG reason = 0;
  std::u16string email;
  ASSERT_TRUE(Register(u"201", u"CORP\\ann", reason, &email));
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  AdvanceWhenIdle(CEventQueue::kDefaultWait);
  ASSERT_TRUE(Eventually([&] { return !m_pConnector->IsLoggedOn(); }));
  // Messages about the loss are removed here, so that logs[0] and logs[1] below are the attempt
  // and its failure.
  m_link->Drain();

  // The services return but the logon fails: text 116 with its result, then 2 minutes' wait.
  // Both while the worker waits between its checks, so that its next one finds them together.
  ASSERT_TRUE(win32::testclock::WaitForSleepers(4));
  mapi::embedded::InjectFault({"MAPI::MAPILogonEx", MAPI_E_LOGON_FAILED, 0, 0, 1});
  ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  win32::testclock::Advance(CExConnector::kServicesRetryWait);
  std::vector<Sent> logs;
  ASSERT_TRUE(Eventually([&] {
    for (const Sent& s : LogMessages()) logs.push_back(s);
    return logs.size() >= 2;
  }));
  EXPECT_EQ(logs[1].sequence, 0);
  EXPECT_EQ(logs[1].userData, u"Profile " + m_wprofile + u": Logon failed (0x80040111). Will retry in 2 minutes.");
  // The next attempt is 2 minutes away; meanwhile the user's mailbox cannot be reopened.
  mapi::embedded::InjectFault({"IExchangeManageStore::CreateStoreEntryID", MAPI_E_CALL_FAILED, 0, 0, 0});
  // The wait is split to pin down its length: one millisecond short of it the connector must still
  // be logged off, and the last millisecond brings the attempt.
  AdvanceWhenIdle(CExConnector::kLogonRetryWait - 1);
  EXPECT_FALSE(m_pConnector->IsLoggedOn());
  AdvanceWhenIdle(1);
  ASSERT_TRUE(Eventually([&] { return m_pConnector->IsLoggedOn(); }));
  Barrier();
  // The logon as a whole succeeded. One mailbox that cannot be reopened does not undo it, but the
  // user stays set aside and is not announced as available.
  EXPECT_EQ(m_pConnector->m_unavailusers.count(email), 1u);
  EXPECT_TRUE(m_pConnector->m_availusers.empty());
  for (const Sent& s : m_link->Drain()) EXPECT_NE(s.type, VLBE_USER_AVAILABLE);

  // The KX system unregistering the user drops the set-aside mailbox.
  mapi::embedded::ClearFaults();
  // The same event type that tells the KX system about a lost user serves in this direction as its
  // request to unregister one.
  CEvent* pEvent = new CEvent(VLBE_USER_UNAVAILABLE, false);
  pEvent->m_strDomainUserName = email;
  m_pConnector->Put(pEvent, false, false);
  Barrier();
  EXPECT_TRUE(m_pConnector->m_unavailusers.empty());
}

}  // namespace

namespace {

// Starts with user 201 registered but not synchronised, so the tests can send KX list events and
// look directly into the mailbox's containers.
class MailboxRecordsTest : public ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    ASSERT_TRUE(Load());
    LONG reason = 0;
    ASSERT_TRUE(Register(u"201", u"CORP\\ann", reason, &m_email));
    // The pointer is not owned; it is valid as long as the connector keeps the mailbox.
    m_pMailbox = m_pConnector->m_availusers.at(m_email);
  }
  // Only queues the event and returns, so the containers must not be read until Records or Barrier
  // has let the worker catch up.
  void Info(LONG mailId, LONG sequence, LONG state, const WCHAR* userData = nullptr) {
    CEvent* pEvent = new CVoiceMailInfoEvent(u"201", mailId, sequence, state, userData);
    pEvent->m_strDomainUserName = m_email;
    m_pConnector->Put(pEvent, false, false);
  }
  // The records in list order as "id:sequence:read:userdata", after the worker has handled
  // everything queued; checks the containers' invariants on the way.
  std::vector<std::string> Records() {
    // The barrier also keeps the test from walking the list while the worker is still changing it.
    Barrier();
    std::vector<std::string> out;
    EXPECT_EQ(m_pMailbox->m_records.size(), m_pMailbox->m_mapAll.size());
    for (auto it = m_pMailbox->m_records.begin(); it != m_pMailbox->m_records.end(); ++it) {
      VoiceMailRecord* r = *it;
      // Each record stores its own places in the list and the map, which lets it be removed
      // without a search. Both must lead back to the same record or a removal would hit another
      // one.
      EXPECT_TRUE(r->m_itList == it);
      EXPECT_EQ(r->m_itMap->second, r);
      // Every record is expected in its first state, so this helper fits only the time before the
      // synchronisation.
      EXPECT_EQ(r->m_nState, VRS_LISTED);
      EXPECT_EQ(m_pMailbox->m_setDeleted.count(r->m_nMailId), 0u);
      out.push_back(std::to_string(r->m_nMailId) + ":" + std::to_string(r->m_nSequence) + ":" +
                    (r->m_bRead ? "read" : "unread") + ":" + win32::ToUtf8(r->m_strUserData));
    }
    return out;
  }
  std::u16string m_email;
  CMailbox* m_pMailbox = nullptr;
};

TEST_F(MailboxRecordsTest, TheKxListBeforeSynchronisationOnlyNotesRecords) {
  Info(5, 1, VMS_UNREAD);
  // The user's address in other letter case reaches the same mailbox.
  CEvent* pUpper = new CVoiceMailInfoEvent(u"201", 6, 1, VMS_READ, u"exists");
  pUpper->m_strDomainUserName = u"ANN@Corp.Example";
  m_pConnector->Put(pUpper, false, false);
  Info(7, 1, VMS_DELETED);  // unknown: still a record
  Info(8, 1, VMS_UNDEFINED);
  EXPECT_EQ(Records(), (std::vector<std::string>{"5:1:unread:", "6:1:read:exists", "7:1:unread:", "8:1:unread:"}));

  // Known records follow the later events: 5 becomes read with sequence 2, and 6 becomes unread
  // but keeps its "exists", as an event without user data does not clear it.
  Info(5, 2, VMS_READ);
  Info(6, 3, VMS_UNREAD);
  Info(8, 4, VMS_UNDEFINED);  // changes nothing, not even the sequence
  Info(7, 5, VMS_DELETED);    // known: dropped
  EXPECT_EQ(Records(), (std::vector<std::string>{"5:2:read:", "6:3:unread:exists", "8:1:unread:"}));
  // Until the KX list has ended, nothing may be requested or submitted, because the mailbox has
  // not yet been compared with it.
  EXPECT_TRUE(m_pMailbox->m_mapRequested.empty());
  EXPECT_TRUE(m_pMailbox->m_mapSubmitted.empty());

  // Dropping a record takes it out of every container and its read-check count off the mailbox's.
  VoiceMailRecord* pRecord = m_pMailbox->FindRecord(5);
  ASSERT_NE(pRecord, nullptr);
  // The mailbox's counter is the sum over its records, so dropping a record with 2 failures from a
  // total of 3 must leave 1.
  pRecord->m_nReadCheckFailures = 2;
  m_pMailbox->m_nReadCheckFailures = 3;
  m_pMailbox->m_mapRequested.emplace(5, pRecord);
  m_pMailbox->DropRecord(pRecord);
  EXPECT_EQ(m_pMailbox->m_nReadCheckFailures, 1);
  EXPECT_TRUE(m_pMailbox->m_mapRequested.empty());
  EXPECT_EQ(m_pMailbox->FindRecord(5), nullptr);
  EXPECT_EQ(Records(), (std::vector<std::string>{"6:3:unread:exists", "8:1:unread:"}));
  // Clears the link, so the two messages counted below come from the synchronisation.
  m_link->Drain();

  // The end of the list starts the synchronisation with the empty mailbox: the voice mail that
  // never had a message is asked for, the one whose message is gone is reported deleted.
  CEvent* pEnd = new CNoMoreVoiceMailsEvent(u"201");
  pEnd->m_strDomainUserName = m_email;
  m_pConnector->Put(pEnd, false, false);
  Barrier();
  EXPECT_TRUE(m_pMailbox->m_bSynchronized);
  // Record 6 carried user data, the sign that it once had a message, so its absence from the
  // mailbox means deletion. Record 8 had none and needs its voice data first.
  EXPECT_EQ(m_pMailbox->FindRecord(6), nullptr);
  EXPECT_EQ(m_pMailbox->m_setDeleted.count(6), 1u);
  ASSERT_NE(m_pMailbox->FindRecord(8), nullptr);
  EXPECT_EQ(m_pMailbox->FindRecord(8)->m_nState, VRS_DATA_REQUESTED);
  std::vector<Sent> sent = m_link->Drain();
  // The messages follow the order of the record list: 6 first, then 8.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, VLBE_VOICEMAIL_INFO);
  EXPECT_EQ(sent[0].mailId, 6);
  EXPECT_EQ(sent[0].state, VMS_DELETED);
  EXPECT_EQ(sent[1].type, VLBE_PROVIDE_VOICE_DATA);
  EXPECT_EQ(sent[1].mailId, 8);
}

TEST_F(MailboxRecordsTest, JobRecordNamesTheMailboxAndEventsForUnknownUsersAreDropped) {
  CEvent* pData = new CVoiceDataEvent(u"201", 17, u"", FILETIME{}, u"", 0, 0, MT_VOICEMAIL, 0, nullptr);
  pData->m_strDomainUserName = m_email;
  m_pConnector->Put(pData, false, false);
  Info(3, 1, VMS_UNREAD);
  // Called for its barrier and its container checks; the returned lines are not needed.
  Records();
  // The barrier itself was the last job: an access check.
  EXPECT_EQ(LastJob(), u"Registering '=nobody'");

  // A mailbox event names the mailbox's display name and the mail id; an event for a user
  // without a mailbox leaves the job of the one before.
  size_t mark = TraceMark();
  Info(21, 1, VMS_UNREAD);
  CEvent* pOther = new CVoiceMailInfoEvent(u"202", 4, 1, VMS_UNREAD, nullptr);
  pOther->m_strDomainUserName = u"bob@corp.example";
  m_pConnector->Put(pOther, false, false);
  // The trace is used for waiting because a barrier would itself become the last job and hide the
  // one under test.
  ASSERT_TRUE(Eventually([&] { return Contains(TraceSince(mark), "User not found").size() == 1; }));
  EXPECT_EQ(LastJob(), u"Updating voice mail #21 for 'Ann Archer'");

  LONG howLong = 0;
  BSTR job = nullptr;
  EXPECT_EQ(m_pConnector->GetProcessing(nullptr, &howLong, &job), E_POINTER);
}

// Messages created in a folder of a store: their entry ids.
std::string EntryIdOf(IMAPIProp* pProp) {
  LPSPropValue v = nullptr;
  // An empty string tells the caller that the property could not be read.
  if (HrGetOneProp(pProp, PR_ENTRYID, &v) != S_OK) return {};
  // The bytes belong to the property's MAPI block, so they are copied into the string before that
  // block is freed.
  std::string out = Bin(v->Value.bin);
  MAPIFreeBuffer(v);
  return out;
}
std::vector<std::string> CreateMessages(IMAPIFolder* pFolder, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    LPMESSAGE pMessage = nullptr;
    EXPECT_EQ(pFolder->CreateMessage(nullptr, 0, &pMessage), S_OK);
    Ptr<IMessage> message(pMessage);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<LPWSTR>(u"hello");
    EXPECT_EQ(HrSetOneProp(pMessage, &subject), S_OK);
    // The message is saved before its entry id is read, since a new message may have no entry id
    // until then.
    EXPECT_EQ(pMessage->SaveChanges(0), S_OK);
    // The ids are returned in order of creation, which lets a test pick one message by its index.
    out.push_back(EntryIdOf(pMessage));
  }
  return out;
}

TEST_F(ConnectorTest, AutoDeleteSinkDeletesEveryNewMessageOfABatchPastOneThatFails) {
  Ptr<IMsgStore> own = OpenMailbox("qvsvc@corp.example");
  ASSERT_TRUE(own);
  std::string inbox = InboxId(own.get());
  Ptr<IMAPIFolder> folder = OpenFolder(inbox, own.get());
  ASSERT_TRUE(folder);
  std::vector<std::string> ids = CreateMessages(folder.get(), 3);
  // This parent id opens no folder, so the second notification fails; the third shows that the
  // sink carries on after it.
  std::string bogus = "not a folder";
  NOTIFICATION batch[5]{};
  for (int i = 0; i < 3; ++i) {
    batch[i].ulEventType = fnevNewMail;
    batch[i].info.newmail.cbEntryID = Cb(ids[i]);
    batch[i].info.newmail.lpEntryID = Eid(ids[i]);
    batch[i].info.newmail.cbParentID = Cb(i == 1 ? bogus : inbox);
    batch[i].info.newmail.lpParentID = Eid(i == 1 ? bogus : inbox);
  }
  batch[3].ulEventType = fnevObjectCreated;  // ignored
  // This entry names the surviving message with its correct folder. If the sink acted on created
  // objects as well, that message would be deleted and the last check would fail.
  batch[3].info.obj.cbEntryID = Cb(ids[1]);
  batch[3].info.obj.lpEntryID = Eid(ids[1]);
  batch[3].info.obj.cbParentID = Cb(inbox);
  batch[3].info.obj.lpParentID = Eid(inbox);
  batch[4] = batch[0];  // already gone: its failure is not reported

  auto* pSink = new CAutoDeleteSink(own.get());
  IMAPIAdviseSink* pAsSink = nullptr;
  ASSERT_EQ(pSink->QueryInterface(IID_IMAPIAdviseSink, reinterpret_cast<void**>(&pAsSink)), S_OK);
  // The refused call also clears pAsSink, but the reference from the first call still counts. That
  // is why two releases through pSink follow, returning 1 and then 0.
  EXPECT_EQ(pSink->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&pAsSink)), E_NOINTERFACE);
  EXPECT_EQ(pAsSink, nullptr);
  EXPECT_EQ(pSink->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(pSink->OnNotify(5, batch), 0u);
  EXPECT_EQ(pSink->Release(), 1u);
  EXPECT_EQ(pSink->Release(), 0u);
  // Of the three messages only the one with the bad parent id remains, so the first and the third
  // were deleted.
  EXPECT_EQ(MessageIds(folder.get()), std::vector<std::string>{ids[1]});
}

TEST_F(ConnectorTest, MailToTheConnectorsOwnMailboxIsDeletedWhileTheWorkerIsBusy) {
  ASSERT_TRUE(Load());
  LONG reason = 0;
  ASSERT_TRUE(Register(u"201", u"CORP\\ann", reason));
  LPADRLIST pSelf = Resolve(u"CORP\\qvsvc");
  ASSERT_NE(pSelf, nullptr);
  // Mail arrives from other threads while the worker handles requests.
  std::vector<std::thread> senders;
  // Three threads with four messages each make twelve new mails, arriving while the barriers below
  // keep the worker occupied.
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        LPMESSAGE pMessage = nullptr;
        // A failed assertion inside the lambda ends only this thread's work; the test still joins
        // it and then reports the failure.
        ASSERT_EQ(m_outbox->CreateMessage(nullptr, 0, &pMessage), S_OK);
        Ptr<IMessage> message(pMessage);
        ASSERT_EQ(pMessage->ModifyRecipients(MODRECIP_ADD, pSelf), S_OK);
        // The message is kept open for writing because it is submitted after this save.
        ASSERT_EQ(pMessage->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(pMessage->SubmitMessage(0), S_OK);
      }
    });
  }
  for (int i = 0; i < 6; ++i) Barrier();
  for (std::thread& t : senders) t.join();
  // Deletion happens in the sink's notifications, so those still outstanding are delivered before
  // the inbox is read.
  mapi::embedded::FlushNotifications();
  Ptr<IMAPIFolder> inbox = OpenFolder(InboxId(m_ownStore.get()), m_ownStore.get());
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(MessageIds(inbox.get()).empty());
  // The threads shared this recipient list, so it is freed only after they have all been joined.
  FreePadrlist(pSelf);
}

}  // namespace

namespace {

// A property of a dispatch object by name, through GetIDsOfNames and Invoke.
HRESULT GetByName(IDispatch* pDisp, const char16_t* name, VARIANT* pResult, DISPID* pId = nullptr) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = pDisp->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  // The id is handed out before the result is tested, so a caller gets DISPID_UNKNOWN for a name
  // that is not found.
  if (pId) *pId = id;
  if (FAILED(hr)) return hr;
  DISPPARAMS none{};
  // VariantInit does not release an old value, so the caller must pass a variant that owns
  // nothing.
  VariantInit(pResult);
  return pDisp->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, pResult, nullptr, nullptr);
}

std::u16string TextByName(IDispatch* pDisp, const char16_t* name) {
  com::Variant v;
  EXPECT_EQ(GetByName(pDisp, name, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  // A wrong type or a null string becomes an empty text. The expectations above do not stop the
  // test, so the value must not be read blindly.
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
}

TEST_F(ConnectorTest, ViewShowsProfileStateAndJobThroughIDispatch) {
  ASSERT_TRUE(Load());
  EXPECT_EQ(LastJob(), u"Logging in");
  com::ComPtr<IDispatch> spView;
  ASSERT_EQ(CreateExConnectorCOM(m_pConnector, IID_IDispatch, spView.ReleaseAndGetVoid()), S_OK);
  // The output helper releases the view made just before, so after this refused call a new one has
  // to be created.
  EXPECT_EQ(CreateExConnectorCOM(nullptr, IID_IDispatch, spView.ReleaseAndGetVoid()), E_POINTER);
  ASSERT_EQ(CreateExConnectorCOM(m_pConnector, IID_IDispatch, spView.ReleaseAndGetVoid()), S_OK);

  EXPECT_EQ(TextByName(spView.Get(), u"Profile"), m_wprofile);
  // The name is written in lower case here to show that names are looked up without regard to
  // letter case.
  EXPECT_EQ(TextByName(spView.Get(), u"state"), u"Logged on");
  DISPID id = 0;
  com::Variant v;
  ASSERT_EQ(GetByName(spView.Get(), u"LastProcessing", &v, &id), S_OK);
  // The id is part of the interface's contract: a client may have it compiled in, so it must stay
  // 3.
  EXPECT_EQ(id, 3);
  ASSERT_EQ(v.vt, VT_DISPATCH);
  EXPECT_EQ(TextByName(v.pdispVal, u"Job"), u"Logging in");
  com::Variant inProcess, howLong;
  ASSERT_EQ(GetByName(v.pdispVal, u"InProcess", &inProcess), S_OK);
  EXPECT_EQ(inProcess.vt, VT_BOOL);
  EXPECT_EQ(inProcess.boolVal, VARIANT_FALSE);
  ASSERT_EQ(GetByName(v.pdispVal, u"HowLong", &howLong), S_OK);
  EXPECT_EQ(howLong.vt, VT_I4);
  EXPECT_GE(howLong.lVal, 0);
  // The extended interface is reached through its slots only.
  com::Variant none;
  EXPECT_EQ(GetByName(spView.Get(), u"GetProcessing", &none), DISP_E_UNKNOWNNAME);
  com::ComPtr<IqExConnectorEx> spEx;
  ASSERT_EQ(spView.As(&spEx), S_OK);
  VARIANT_BOOL bIn = VARIANT_TRUE;
  LONG nHowLong = -1;
  BSTR job = nullptr;
  // Each output pointer is null in turn while the other two are valid, so every one of them must
  // be tested by the method.
  EXPECT_EQ(spEx->GetProcessing(nullptr, &nHowLong, &job), E_POINTER);
  EXPECT_EQ(spEx->GetProcessing(&bIn, nullptr, &job), E_POINTER);
  EXPECT_EQ(spEx->GetProcessing(&bIn, &nHowLong, nullptr), E_POINTER);
  ASSERT_EQ(spEx->GetProcessing(&bIn, &nHowLong, &job), S_OK);
  EXPECT_EQ(std::u16string(job), u"Logging in");
  SysFreeString(job);
  EXPECT_EQ(spEx->get_Profile(nullptr), E_POINTER);
  EXPECT_EQ(spEx->get_LastProcessing(nullptr), E_POINTER);
}

TEST_F(ConnectorTest, AViewKeepsAStoppedConnectorAliveAndASnapshotNeverChanges) {
  // A connector that has handled no event.
  m_pConnector = new CExConnector(m_wprofile.c_str());
  com::ComPtr<IqExConnector> spFresh;
  // This connector was not initialized and has done no work, so its snapshot must be blank: not in
  // process, zero for the time and an empty job.
  ASSERT_EQ(CreateExConnectorCOM(m_pConnector, IID_IqExConnector, spFresh.ReleaseAndGetVoid()), S_OK);
  com::ComPtr<IqProcessing> spNone;
  ASSERT_EQ(spFresh->get_LastProcessing(&spNone), S_OK);
  VARIANT_BOOL bIn = VARIANT_TRUE;
  LONG nHowLong = -1;
  com::Bstr job;
  ASSERT_EQ(spNone->get_InProcess(&bIn), S_OK);
  ASSERT_EQ(spNone->get_HowLong(&nHowLong), S_OK);
  ASSERT_EQ(spNone->get_Job(&job), S_OK);
  EXPECT_EQ(bIn, VARIANT_FALSE);
  EXPECT_EQ(nHowLong, 0);
  EXPECT_EQ(job.Length(), 0u);
  // The view holds a reference on the connector, so it is dropped before the test gives up its
  // own.
  spFresh.Reset();
  m_pConnector->Release();
  m_pConnector = nullptr;

  ASSERT_TRUE(Load());
  // The lock count is compared with this starting value, as other objects in the process may hold
  // locks too.
  LONG locks = com::Module::Current().GetLockCount();
  com::ComPtr<IqExConnector> spView;
  ASSERT_EQ(CreateExConnectorCOM(m_pConnector, IID_IqExConnector, spView.ReleaseAndGetVoid()), S_OK);
  EXPECT_EQ(com::Module::Current().GetLockCount(), locks + 1);
  com::ComPtr<IqProcessing> spSnapshot;
  // The snapshot is taken while the connector runs and read after it has stopped, so it must carry
  // its own copy of the job.
  ASSERT_EQ(spView->get_LastProcessing(&spSnapshot), S_OK);
  // The directory stops the connector and the test drops its own reference: the view holds it.
  g_UserDataStg.Shutdown();
  m_pConnector->Release();
  m_pConnector = nullptr;
  com::Bstr profile, state;
  ASSERT_EQ(spView->get_Profile(&profile), S_OK);
  EXPECT_EQ(std::u16string(profile.Get()), m_wprofile);
  ASSERT_EQ(spView->get_State(&state), S_OK);
  // Stopping the connector does not rewrite its state, so the view goes on showing the last one.
  EXPECT_EQ(std::u16string(state.Get()), u"Logged on");
  ASSERT_EQ(spSnapshot->get_Job(&job), S_OK);
  EXPECT_EQ(std::u16string(job.Get()), u"Logging in");
  spView.Reset();
  EXPECT_EQ(com::Module::Current().GetLockCount(), locks + 1);  // the snapshot is an object too
  spSnapshot.Reset();
  EXPECT_EQ(com::Module::Current().GetLockCount(), locks);
}

}  // namespace

namespace {

// One logon attempt and its expected result; a fault with an empty call name means that the store
// answers normally.
struct MailboxLogonCase {
  const char* label;
  const char16_t* mailbox;  // null: the public store
  Fault fault;
  HRESULT expected;
};

TEST_F(ConnectorTest, MailboxLogonOpensUsersAndThePublicStoreAndMapsItsFailures) {
  ASSERT_TRUE(Load());
  const std::u16string dn = m_pConnector->m_strServerDN;
  IMAPISession* pSession = m_pConnector->m_pSession.Get();
  IMsgStore* pAny = m_ownStore.get();
  // Only MAPI_E_NOT_FOUND from opening the store has a result of its own. The rest become E_FAIL,
  // including the warning: it is a success code to the FAILED macro, so testing with that macro
  // alone would let it through.
  const MailboxLogonCase cases[] = {
      {"user", u"ann@corp.example", {}, S_OK},
      {"public store", nullptr, {}, S_OK},
      {"public store, empty name", u"", {}, S_OK},
      {"not found", u"ann@corp.example", {"IMAPISession::OpenMsgStore", MAPI_E_NOT_FOUND}, static_cast<HRESULT>(0x800B0001)},
      {"other failure", u"ann@corp.example", {"IMAPISession::OpenMsgStore", MAPI_E_CALL_FAILED}, E_FAIL},
      {"warning", u"ann@corp.example", {"IMAPISession::OpenMsgStore", MAPI_W_ERRORS_RETURNED}, E_FAIL},
      {"no entry id", u"ann@corp.example", {"IExchangeManageStore::CreateStoreEntryID", MAPI_E_CALL_FAILED}, E_FAIL},
  };
  for (const MailboxLogonCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.fault.call.empty()) mapi::embedded::InjectFault(c.fault);
    com::ComPtr<IMsgStore> spStore;
    EXPECT_EQ(X_HrMailboxLogon(pSession, pAny, dn.c_str(), c.mailbox, &spStore), c.expected);
    // A store must come back exactly when the result is S_OK, so a caller may test either one.
    EXPECT_EQ(static_cast<bool>(spStore), c.expected == S_OK);
    if (spStore) {
      EXPECT_EQ(LogoffStore(spStore.Get()), S_OK);
    }
    mapi::embedded::ClearFaults();
  }
  com::ComPtr<IMsgStore> spNone;
  // The session, the store and the server name are each required and refused when null, whereas a
  // null mailbox name is valid and selects the public store.
  EXPECT_EQ(X_HrMailboxLogon(nullptr, pAny, dn.c_str(), u"ann@corp.example", &spNone), E_INVALIDARG);
  EXPECT_EQ(X_HrMailboxLogon(pSession, nullptr, dn.c_str(), u"ann@corp.example", &spNone), E_INVALIDARG);
  EXPECT_EQ(X_HrMailboxLogon(pSession, pAny, nullptr, u"ann@corp.example", &spNone), E_INVALIDARG);
  // Logging off no store is allowed and does nothing, which spares callers a test of their own.
  EXPECT_EQ(LogoffStore(nullptr), 0);
  Barrier();
}

}  // namespace
