// MAPI profile administration through CAdminCOM, against the embedded store and the real user
// directory: argument checks, profiles made, checked and put into service, each failure undone,
// reconfiguration through the temporary profile and its rename, and removal while requests wait.
#include "exchange/admin.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/ptr.h"
#include "exchange_test_globals.h"
#include "host/userdatastg.h"
#include "kx_socket_stub.h"
#include "mapi/embedded_store.h"
#include "mapi/init.h"
#include "mapi/mapi.h"
#include "registry/registry.h"
#include "win32/codepage.h"

namespace {

// A BSTR for the length of a test.
class Text {
 public:
  explicit Text(const std::u16string& s) : m_b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Text() { SysFreeString(m_b); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_b; }

 private:
  BSTR m_b;
};

// Each user of the KX side that the directory tells something, with the reason.
class RecordingLink : public testsupport::KxSocketStub {
 public:
  RecordingLink() { Start(); }
  ~RecordingLink() override { Stop(); }
  void OnEvent(CEvent* p) override {
    std::lock_guard<std::mutex> lock(m_mu);
    if (p->m_nType == VLBE_USER_UNAVAILABLE) m_unavailable.emplace_back(p->UserName(), p->Reason());
    if (p->m_nType == VLBE_NONE) p->Signal(S_OK);
  }
  std::vector<std::pair<std::u16string, LONG>> Unavailable() {
    // Everything put before has been handled once a waitable marker has passed.
    CEvent* pMark = new CEvent(VLBE_NONE, true);
    Put(pMark, true, false);
    pMark->Wait(INFINITE);
    pMark->Release();
    std::lock_guard<std::mutex> lock(m_mu);
    return m_unavailable;
  }

 private:
  std::mutex m_mu;
  std::vector<std::pair<std::u16string, LONG>> m_unavailable;
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapi::embedded::CloseStore();
    ASSERT_EQ(mapi::embedded::OpenStore(extest::MakeTempDir("store")), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\qvsvc", u"Voice Service", u"qvsvc@corp.example", u"EXSRV1", true}),
              S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", u"ann@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\bob", u"Bob Baker", u"bob@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(CAdminCOM::CreateInstance(nullptr, IID_IqAdminInternal, m_admin.ReleaseAndGetVoid()), S_OK);
  }
  void TearDown() override {
    mapi::embedded::ClearFaults();
    m_admin.Reset();
    g_UserDataStg.Shutdown();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    for (const std::u16string& name : Profiles()) DeleteProfile(name);
    MAPIUninitialize();
    mapi::embedded::CloseStore();
  }

  // The profiles of the running account, in the store's order.
  static std::vector<std::u16string> Profiles() {
    std::vector<std::u16string> out;
    MAPIInitialize(nullptr);
    com::ComPtr<IProfAdmin> spAdmin;
    com::ComPtr<IMAPITable> spTable;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, cols) = {1, {PR_DISPLAY_NAME_W}};
    if (MAPIAdminProfiles(0, &spAdmin) == S_OK && spAdmin->GetProfileTable(0, &spTable) == S_OK &&
        HrQueryAllRows(spTable.Get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows) == S_OK) {
      for (ULONG i = 0; i < rows->cRows; ++i) out.emplace_back(rows->aRow[i].lpProps[0].Value.lpszW);
      FreeProws(rows);
    }
    MAPIUninitialize();
    return out;
  }
  static void DeleteProfile(const std::u16string& name) {
    com::ComPtr<IProfAdmin> spAdmin;
    if (MAPIAdminProfiles(0, &spAdmin) != S_OK) return;
    std::u16string wide = name;
    spAdmin->DeleteProfile(reinterpret_cast<LPTSTR>(wide.data()), MAPI_UNICODE);
  }
  // The mailbox a profile logs on to, as its check reads it; the failure as text otherwise.
  static std::string ProfileUser(const std::u16string& name) {
    MAPIInitialize(nullptr);
    std::string out;
    com::ComPtr<IMAPISession> spSession;
    com::ComPtr<IMsgServiceAdmin> spSvc;
    com::ComPtr<IProfSect> spSect;
    LPSPropValue pUser = nullptr;
    HRESULT hr = MAPILogonEx(0, const_cast<LPTSTR>(name.c_str()), nullptr, 0x8000803A, &spSession);
    if (hr != S_OK) {
      out = "no logon";
    } else if (spSession->AdminServices(0, &spSvc) == S_OK &&
               spSvc->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &spSect) == S_OK &&
               HrGetOneProp(spSect.Get(), PR_PROFILE_USER, &pUser) == S_OK) {
      out = pUser->Value.lpszA;
      MAPIFreeBuffer(pUser);
    }
    spSect.Reset();
    spSvc.Reset();
    spSession.Reset();
    MAPIUninitialize();
    return out;
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  static void Fault(const char* call, HRESULT hr, ULONG count = 1) {
    mapi::embedded::Fault f;
    f.call = call;
    f.result = hr;
    f.count = count;
    mapi::embedded::InjectFault(f);
  }
  HRESULT Create(const std::u16string& name, const std::u16string& mailbox = u"CORP\\qvsvc") {
    Text n(name), s(u"EXSRV1"), m(mailbox);
    return m_admin->CreateProfile(n, s, m);
  }
  HRESULT Reconfigure(const std::u16string& name, const std::u16string& mailbox) {
    Text n(name), s(u"EXSRV1"), m(mailbox);
    return m_admin->SetOptions(n, s, m);
  }
  HRESULT Remove(const std::u16string& name) {
    Text n(name);
    return m_admin->RemoveProfile(n);
  }

  com::ComPtr<IqAdminInternal> m_admin;
};

TEST_F(AdminTest, ArgumentsAreCheckedBeforeMapiIsTouched) {
  // An injected MAPIInitialize failure would answer any call that got that far.
  Fault("MAPI::MAPIInitialize", MAPI_E_CALL_FAILED, 0);
  Text good(u"P"), empty(u""), tooLong(std::u16string(256, u'p')), nested(u"a\\b"), control(u"a\tb"),
      c1(u"a\u0085b");
  struct Case {
    BSTR name, server, mailbox;
    HRESULT expected;
  } cases[] = {
      {nullptr, good, good, E_POINTER}, {good, nullptr, good, E_POINTER}, {good, good, nullptr, E_POINTER},
      {empty, good, good, E_INVALIDARG}, {good, empty, good, E_INVALIDARG}, {good, good, empty, E_INVALIDARG},
      {nullptr, empty, empty, E_POINTER}, {tooLong, good, good, E_INVALIDARG}, {nested, good, good, E_INVALIDARG},
      {control, good, good, E_INVALIDARG}, {c1, good, good, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_admin->CreateProfile(c.name, c.server, c.mailbox), c.expected);
    EXPECT_EQ(m_admin->SetOptions(c.name, c.server, c.mailbox), c.expected);
  }
  EXPECT_EQ(m_admin->RemoveProfile(nullptr), E_POINTER);
  // Past the checks the fault answers: RemoveProfile checks for a null name only.
  EXPECT_EQ(m_admin->RemoveProfile(nested), MAPI_E_CALL_FAILED);
  EXPECT_EQ(m_admin->CreateProfile(good, good, good), MAPI_E_CALL_FAILED);
  mapi::embedded::ClearFaults();

  com::ComPtr<ISupportErrorInfo> spInfo;
  ASSERT_EQ(m_admin.As(&spInfo), S_OK);
  EXPECT_EQ(spInfo->InterfaceSupportsErrorInfo(IID_IqAdminInternal), S_OK);
  EXPECT_EQ(spInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST_F(AdminTest, ANewProfileIsCheckedAndServedAndANameServedAlreadyIsRefused) {
  const std::u16string longest(255, u'L');
  size_t mark = extest::TraceMark();
  ASSERT_EQ(Create(longest), S_OK);
  ASSERT_EQ(Create(u"Voice"), S_OK);
  EXPECT_TRUE(g_UserDataStg.HasProfile(longest.c_str()));
  EXPECT_TRUE(g_UserDataStg.HasProfile(u"Voice"));
  EXPECT_EQ(ProfileUser(u"Voice"), "qvsvc@corp.example");
  std::vector<std::string> lines = extest::TraceSince(mark);
  EXPECT_EQ(Count(lines, "Profile Voice created successfully."), 1u);
  EXPECT_EQ(Count(lines, "ConfigureMsgService(EXSRV1\\CORP\\qvsvc)..."), 2u);

  // The same name in other letters: refused, and MAPI is left as it was.
  mark = extest::TraceMark();
  EXPECT_EQ(Create(u"VOICE", u"CORP\\ann"), E_INVALIDARG);
  EXPECT_EQ(Count(extest::TraceSince(mark), "MSG_PROFILE_ALREADY_EXISTS VOICE"), 1u);
  EXPECT_EQ(ProfileUser(u"Voice"), "qvsvc@corp.example");
  EXPECT_EQ(Profiles().size(), 2u);
}

struct FailureCase {
  const char* call;
  const char* trace;
};

class ProfileFailure : public AdminTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProfileFailure, LeavesNeitherProfileNorConnector) {
  const HRESULT kInjected = MAPI_E_NETWORK_ERROR;
  Fault(GetParam().call, kInjected);
  size_t mark = extest::TraceMark();
  EXPECT_EQ(Create(u"Failing"), kInjected);
  EXPECT_EQ(Count(extest::TraceSince(mark), GetParam().trace), 1u);
  EXPECT_TRUE(Profiles().empty());
  EXPECT_FALSE(g_UserDataStg.HasProfile(u"Failing"));
  // Nothing is left to stand in the way of the next try.
  mapi::embedded::ClearFaults();
  EXPECT_EQ(Create(u"Failing"), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ProfileFailure,
    ::testing::Values(FailureCase{"MAPI::MAPIAdminProfiles", "MAPIAdminProfiles failed (0x80040115)"},
                      FailureCase{"IProfAdmin::CreateProfile", "MSG_CREATEPROFILE_FAILED Failing"},
                      FailureCase{"IProfAdmin::AdminServices", "MSG_MAPIADMINSERVICES_FAILED 0x80040115"},
                      FailureCase{"IMsgServiceAdmin::CreateMsgService", "MSG_MAPICREATEEMSSERVICE_FAILED 0x80040115"},
                      FailureCase{"IMsgServiceAdmin::GetMsgServiceTable",
                                  "MSG_MAPIGETMSGSERVICETABLE_FAILED 0x80040115"},
                      FailureCase{"IMAPITable::QueryRows", "MSG_MAPIGETMSGSERVICETABLEROWS_FAILED 0x80040115"},
                      FailureCase{"IMsgServiceAdmin::ConfigureMsgService",
                                  "MSG_MAPICONFIGUREMSGSERVICE_FAILED 0x80040115"},
                      FailureCase{"MAPI::MAPILogonEx", "MSG_CPC_MAPILOGON_FAILED Failing"},
                      FailureCase{"IMAPISession::AdminServices", "MSG_CPC_MAPIADMINSERVICES_FAILED Failing"},
                      FailureCase{"IMsgServiceAdmin::OpenProfileSection",
                                  "MSG_CPC_MAPIOPENPROFILESECTION_FAILED Failing"},
                      FailureCase{"IProfSect::SaveChanges", "MSG_CPC_MAPISAVEPROFILESECTION_FAILED Failing"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name;
      for (const char* p = info.param.call; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST_F(AdminTest, AProfileWhoseConnectorCannotLogOnIsTakenOutAgain) {
  // The check's logon passes; the connector's opening of its stores does not.
  Fault("IMAPISession::GetMsgStoresTable", MAPI_E_NETWORK_ERROR, 0);
  EXPECT_EQ(Create(u"Unloaded"), E_FAIL);
  EXPECT_TRUE(Profiles().empty());
  EXPECT_FALSE(g_UserDataStg.HasProfile(u"Unloaded"));
  mapi::embedded::ClearFaults();
  EXPECT_EQ(Create(u"Unloaded"), S_OK);
  EXPECT_TRUE(g_UserDataStg.HasProfile(u"Unloaded"));
}

TEST_F(AdminTest, SetOptionsReplacesTheProfileThroughATemporaryOneAndItsRename) {
  ASSERT_EQ(Create(u"Shared", u"CORP\\ann"), S_OK);
  size_t mark = extest::TraceMark();
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\bob"), S_OK);
  std::vector<std::string> lines = extest::TraceSince(mark);
  EXPECT_EQ(Count(lines, "CreateProfile(Shared_tempz)..."), 1u);
  EXPECT_EQ(Count(lines, "RenameProfile..."), 1u);
  EXPECT_EQ(Count(lines, "Profile Shared configured successfully."), 1u);
  EXPECT_EQ(Profiles(), std::vector<std::u16string>{u"Shared"});
  EXPECT_EQ(ProfileUser(u"Shared"), "bob@corp.example");
  EXPECT_TRUE(g_UserDataStg.HasProfile(u"Shared"));

  // A name no connector serves: refused without a trace line.
  mark = extest::TraceMark();
  EXPECT_EQ(Reconfigure(u"Other", u"CORP\\bob"), E_INVALIDARG);
  EXPECT_TRUE(extest::TraceSince(mark).empty());
  // A failure before the old profile is deleted leaves it untouched and no temporary one.
  Fault("IMsgServiceAdmin::ConfigureMsgService", MAPI_E_NETWORK_ERROR);
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\ann"), MAPI_E_NETWORK_ERROR);
  EXPECT_EQ(Profiles(), std::vector<std::u16string>{u"Shared"});
  EXPECT_EQ(ProfileUser(u"Shared"), "bob@corp.example");
}

TEST_F(AdminTest, AFailedRenameKeepsTheTemporaryProfileAndTheNextSetOptionsFinishesIt) {
  ASSERT_EQ(Create(u"Shared", u"CORP\\ann"), S_OK);
  // One failure: the second try renames.
  Fault("IProfAdmin::RenameProfile", MAPI_E_NO_ACCESS, 1);
  size_t mark = extest::TraceMark();
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\bob"), S_OK);
  EXPECT_EQ(Count(extest::TraceSince(mark), "MSG_RENAME_PROFILE_FAILED Shared_tempz"), 1u);
  EXPECT_EQ(ProfileUser(u"Shared"), "bob@corp.example");

  // Two: the failure is answered, and the temporary profile holds the only configuration.
  Fault("IProfAdmin::RenameProfile", MAPI_E_NO_ACCESS, 2);
  mark = extest::TraceMark();
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\ann"), MAPI_E_NO_ACCESS);
  EXPECT_EQ(Count(extest::TraceSince(mark), "MSG_RENAME_PROFILE_FAILED Shared_tempz"), 2u);
  EXPECT_EQ(Profiles(), std::vector<std::u16string>{u"Shared_tempz"});
  EXPECT_EQ(ProfileUser(u"Shared_tempz"), "ann@corp.example");

  // The next reconfiguration finishes the rename, then does its own work.
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\qvsvc"), S_OK);
  EXPECT_EQ(Profiles(), std::vector<std::u16string>{u"Shared"});
  EXPECT_EQ(ProfileUser(u"Shared"), "qvsvc@corp.example");
}

TEST_F(AdminTest, AStaleTemporaryProfileDoesNotBlockTheNextReconfiguration) {
  ASSERT_EQ(Create(u"Shared", u"CORP\\ann"), S_OK);
  // Left by a reconfiguration that ended before it deleted the old profile.
  ASSERT_EQ(Create(u"Shared_tempz", u"CORP\\qvsvc"), S_OK);
  ASSERT_EQ(Remove(u"Shared_tempz"), S_OK);
  ASSERT_EQ(Create(u"Shared_tempz", u"CORP\\qvsvc"), S_OK);
  g_UserDataStg.RemoveProfile(u"Shared_tempz");  // the profile stays, no connector serves it
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\bob"), S_OK);
  EXPECT_EQ(Profiles(), std::vector<std::u16string>{u"Shared"});
  EXPECT_EQ(ProfileUser(u"Shared"), "bob@corp.example");

  // A profile of the temporary name that a connector serves is no leftover: it stays, and the
  // reconfiguration fails without touching either.
  ASSERT_EQ(Create(u"Shared_tempz", u"CORP\\qvsvc"), S_OK);
  EXPECT_EQ(Reconfigure(u"Shared", u"CORP\\ann"), MAPI_E_NO_ACCESS);
  EXPECT_EQ(ProfileUser(u"Shared"), "bob@corp.example");
  EXPECT_EQ(ProfileUser(u"Shared_tempz"), "qvsvc@corp.example");
  EXPECT_TRUE(g_UserDataStg.HasProfile(u"Shared_tempz"));
}

TEST_F(AdminTest, RemoveDeletesTheProfileAndPassesItsNameUnchanged) {
  ASSERT_EQ(Create(u"Gone"), S_OK);
  EXPECT_EQ(Remove(u"gone"), S_OK);
  EXPECT_TRUE(Profiles().empty());
  EXPECT_FALSE(g_UserDataStg.HasProfile(u"Gone"));
  // No such profile, an empty name, a name with a backslash: MAPI's answers, traced.
  size_t mark = extest::TraceMark();
  EXPECT_EQ(Remove(u"Gone"), MAPI_E_NOT_FOUND);
  EXPECT_EQ(Remove(u""), MAPI_E_NOT_FOUND);
  EXPECT_EQ(Remove(u"a\\b"), MAPI_E_NOT_FOUND);
  EXPECT_EQ(Count(extest::TraceSince(mark), "MSG_MAPIDELETEPROFILE_FAILED"), 3u);
  // A profile that no connector serves is deleted all the same.
  ASSERT_EQ(Create(u"Unserved"), S_OK);
  g_UserDataStg.RemoveProfile(u"Unserved");
  EXPECT_EQ(Remove(u"Unserved"), S_OK);
  EXPECT_TRUE(Profiles().empty());
  // When the profile cannot be deleted, its connector stays.
  ASSERT_EQ(Create(u"Kept"), S_OK);
  Fault("IProfAdmin::DeleteProfile", MAPI_E_NO_ACCESS);
  EXPECT_EQ(Remove(u"Kept"), MAPI_E_NO_ACCESS);
  EXPECT_TRUE(g_UserDataStg.HasProfile(u"Kept"));
}

TEST_F(AdminTest, RemoveWithRequestsQueuedAnswersEveryOneAndTellsTheUsers) {
  ASSERT_EQ(Create(u"Busy"), S_OK);
  CExConnectorPtr spConnector;
  ASSERT_TRUE(g_UserDataStg.GetNextConnector(spConnector, nullptr));
  CExConnector* pConnector = spConnector.Get();
  RecordingLink* pLink = new RecordingLink;
  g_UserDataStg.AddSocket(pLink);
  g_UserDataStg.SetAssoc(u"201", u"ann@corp.example", pLink, pConnector);

  // The worker is held at its first job, so the requests after it wait in the queue.
  EnterCriticalSection(&pConnector->m_csProcessing);
  size_t mark = extest::TraceMark();
  constexpr int kRequests = 3;
  std::vector<LONG> reasons(kRequests, -1);
  std::vector<std::thread> askers;
  for (int i = 0; i < kRequests; ++i) {
    askers.emplace_back([&, i] {
      std::u16string domain = u"CORP\\bob", display, account;
      LONG nReason = 0;
      bool bServed = pConnector->HasAccessToUser(u"202", domain, nReason, display, account);
      reasons[i] = bServed ? 0 : nReason;
    });
  }
  auto waitForTrace = [&](const std::string& text, size_t n) {
    while (Count(extest::TraceSince(mark), text) < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  waitForTrace("StrType=VLBE_HAS_ACCESS", kRequests);
  std::thread remover([&] { EXPECT_EQ(Remove(u"Busy"), S_OK); });
  waitForTrace("VLBE_REMOVE_PROFILE", 1);
  LeaveCriticalSection(&pConnector->m_csProcessing);
  remover.join();
  for (auto& t : askers) t.join();

  // Every request was answered; those that still waited, as removed.
  EXPECT_GE(std::count(reasons.begin(), reasons.end(), UUR_PROFILE_REMOVED), kRequests - 1);
  for (LONG r : reasons) EXPECT_TRUE(r == 0 || r == UUR_PROFILE_REMOVED) << r;
  EXPECT_EQ(pLink->Unavailable(), (std::vector<std::pair<std::u16string, LONG>>{{u"201", UUR_PROFILE_REMOVED}}));
  EXPECT_FALSE(g_UserDataStg.HasProfile(u"Busy"));
  EXPECT_TRUE(Profiles().empty());
  spConnector = nullptr;
  g_UserDataStg.RemoveSocket(pLink);
  pLink->Release();
}

// Two instances under two accounts, each in a process of its own: each makes a profile of the
// same name through its own administration object, and each keeps its own. Real local accounts
// and a group (useradd, groupadd; the test needs root, as CI runs it).
class AdminAccountsTest : public AdminTest {
 protected:
  static bool RunTool(const std::string& command) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and run as them";
    const std::string tag = std::to_string(getpid());
    m_group = "qvag" + tag;
    ASSERT_TRUE(RunTool("groupadd " + m_group));
    m_madeGroup = true;
    struct group* g = getgrnam(m_group.c_str());
    ASSERT_NE(g, nullptr);
    m_mailGid = g->gr_gid;
    // The accounts reach the platform root and the store, which root makes for the group.
    ASSERT_EQ(chmod(extest::Root().c_str(), 0755), 0);
    for (const char* prefix : {"qvaa", "qvab"}) {
      std::string name = prefix + tag;
      ASSERT_TRUE(RunTool("useradd -M -N -G " + m_group + " " + name));
      m_names.push_back(name);
      struct passwd* pw = getpwnam(name.c_str());
      ASSERT_NE(pw, nullptr);
      m_ids.emplace_back(pw->pw_uid, pw->pw_gid);
      ASSERT_EQ(registry::CreateUserStore(pw->pw_uid), ERROR_SUCCESS);
    }
    setenv("VELTRANE_MAIL_GROUP", m_group.c_str(), 1);
    mapi::embedded::CloseStore();
    m_store = extest::MakeTempDir("accounts-store");
    ASSERT_EQ(mapi::embedded::OpenStore(m_store), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", u"ann@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\bob", u"Bob Baker", u"bob@corp.example", u"EXSRV1", false}), S_OK);
    // This process keeps no store open across the forks below.
    mapi::embedded::CloseStore();
  }
  void TearDown() override {
    mapi::embedded::CloseStore();
    unsetenv("VELTRANE_MAIL_GROUP");
    for (const auto& name : m_names) RunTool("userdel " + name);
    if (m_madeGroup) RunTool("groupdel " + m_group);
  }
  // Runs fn in a child process as the account, in the store's group, with the store open.
  template <class Fn>
  int As(size_t account, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
      gid_t groups[] = {m_mailGid};
      if (setgroups(1, groups) != 0 || setgid(m_ids[account].second) != 0 || setuid(m_ids[account].first) != 0)
        _exit(201);
      if (mapi::embedded::OpenStore(m_store) != S_OK) _exit(202);
      int code = fn();
      g_UserDataStg.Shutdown();
      mapi::embedded::CloseStore();
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 203;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 204;
  }
  static int CreateShared(const char16_t* mailbox, const char* expected) {
    com::ComPtr<IqAdminInternal> spAdmin;
    if (CAdminCOM::CreateInstance(nullptr, IID_IqAdminInternal, spAdmin.ReleaseAndGetVoid()) != S_OK) return 1;
    Text name(u"Shared"), server(u"EXSRV1"), box(mailbox);
    if (spAdmin->CreateProfile(name, server, box) != S_OK) return 2;
    if (!g_UserDataStg.HasProfile(u"Shared")) return 3;
    return ProfileUser(u"Shared") == expected ? 0 : 4;
  }

  std::string m_group, m_store;
  gid_t m_mailGid = 0;
  bool m_madeGroup = false;
  std::vector<std::string> m_names;
  std::vector<std::pair<uid_t, gid_t>> m_ids;
};

TEST_F(AdminAccountsTest, TwoAccountsEachHoldAProfileOfTheSameName) {
  EXPECT_EQ(As(0, [] { return CreateShared(u"CORP\\ann", "ann@corp.example"); }), 0);
  EXPECT_EQ(As(1, [] { return CreateShared(u"CORP\\bob", "bob@corp.example"); }), 0);
  EXPECT_EQ(As(0, [] { return ProfileUser(u"Shared") == "ann@corp.example" && Profiles().size() == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(As(1, [] { return ProfileUser(u"Shared") == "bob@corp.example" && Profiles().size() == 1 ? 0 : 1; }), 0);
  // Root's own profiles are others again.
  EXPECT_TRUE(Profiles().empty());
}

}  // namespace
