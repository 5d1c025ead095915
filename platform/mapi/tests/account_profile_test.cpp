// Profiles belong to the account a process runs as, and every account of the store's group opens
// the embedded store. Real local accounts and a group (useradd, groupadd; the test needs root, as
// CI runs it), each used by a child process that runs as the account.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "registry/registry.h"
#include "store_fixture.h"
#include "temp_platform_root.h"
#include "test_account.h"

using namespace mapi_test;

namespace {

using testsupport::RunAccountTool;

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The home server's user of a profile's global section, as the profile check reads it; or the
// failure as text.
std::string ProfileUser(const char16_t* profile) {
  IMAPISession* s = nullptr;
  HRESULT hr = MAPILogonEx(0, const_cast<LPTSTR>(profile), nullptr, 0x8000803A, &s);
  if (FAILED(hr)) return "logon " + std::to_string(static_cast<unsigned long>(hr));
  Ptr<IMAPISession> session(s);
  IMsgServiceAdmin* svc = nullptr;
  if (session->AdminServices(0, &svc) != S_OK) return "admin services";
  Ptr<IMsgServiceAdmin> hold_svc(svc);
  IProfSect* sect = nullptr;
  if (svc->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &sect) != S_OK) return "section";
  Ptr<IProfSect> hold_sect(sect);
  LPSPropValue user = nullptr;
  if (HrGetOneProp(sect, PR_PROFILE_USER, &user) != S_OK) return "no user";
  std::string out = user->Value.lpszA;
  MAPIFreeBuffer(user);
  return out;
}

// The names of the profiles the process sees.
std::vector<std::u16string> ProfileNames() {
  std::vector<std::u16string> out;
  IProfAdmin* admin = nullptr;
  if (MAPIAdminProfiles(0, &admin) != S_OK) return out;
  Ptr<IProfAdmin> hold(admin);
  IMAPITable* table = nullptr;
  if (admin->GetProfileTable(0, &table) != S_OK) return out;
  Ptr<IMAPITable> hold_table(table);
  SizedSPropTagArray(1, cols) = {1, {PR_DISPLAY_NAME_W}};
  LPSRowSet rows = nullptr;
  if (HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows) != S_OK) return out;
  for (ULONG i = 0; i < rows->cRows; ++i) out.emplace_back(rows->aRow[i].lpProps[0].Value.lpszW);
  FreeProws(rows);
  return out;
}

class AccountProfileTest : public StoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and run as them";
    root_ = testsupport::EnterTempPlatformRoot("mapi-accounts");
    ASSERT_FALSE(root_.empty());
    const std::string tag = std::to_string(getpid());
    group_ = "qvmg" + tag;
    ASSERT_TRUE(RunAccountTool("groupadd " + group_));
    made_group_ = true;
    setenv("VELTRANE_MAIL_GROUP", group_.c_str(), 1);
    struct group* g = getgrnam(group_.c_str());
    ASSERT_NE(g, nullptr);
    mail_gid_ = g->gr_gid;
    for (const char* prefix : {"qvpa", "qvpb", "qvpc"}) {
      testsupport::PlainAccount& made = made_[accounts_.size()];
      ASSERT_TRUE(made.Make(prefix + tag, group_)) << made.error();
      accounts_.push_back({made.login(), made.uid(), made.gid()});
    }
    // The store is made by root, in a process of its own, so this one holds no store open
    // across the forks below.
    ASSERT_EQ(AsRoot([] {
                if (mapi::embedded::OpenStore() != S_OK || mapi::embedded::AddServer(u"EXSRV1") != S_OK) return 1;
                for (auto info : {mapi::embedded::AccountInfo{u"CORP\\ann", u"Ann", u"ann@corp.example", u"EXSRV1"},
                                  mapi::embedded::AccountInfo{u"CORP\\bob", u"Bob", u"bob@corp.example", u"EXSRV1"}})
                  if (mapi::embedded::AddAccount(info) != S_OK) return 2;
                mapi::embedded::CloseStore();
                return 0;
              }),
              0);
  }
  void TearDown() override {
    for (auto& made : made_) made.Remove();
    if (made_group_) RunAccountTool("groupdel " + group_);
    unsetenv("VELTRANE_MAIL_GROUP");
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }

  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 202;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 203;
  }
  template <class Fn>
  int AsRoot(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return Wait(pid);
  }
  // Runs fn with MAPI initialised in a child process as the account, in the store's group or not.
  template <class Fn>
  int As(const Account& who, Fn fn, bool in_mail_group = true) {
    pid_t pid = fork();
    if (pid == 0) {
      gid_t groups[] = {mail_gid_};
      if (setgroups(in_mail_group ? 1 : 0, groups) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(201);
      if (MAPIInitialize(nullptr) != S_OK) _exit(204);
      _exit(fn());
    }
    return Wait(pid);
  }

  std::string group_;
  gid_t mail_gid_ = 0;
  bool made_group_ = false;
  testsupport::PlainAccount made_[3];
  std::vector<Account> accounts_;
};

TEST_F(AccountProfileTest, TwoAccountsEachHoldAProfileOfTheSameNameAndSeeOnlyTheirOwn) {
  const Account& a = accounts_[0];
  const Account& b = accounts_[1];
  ASSERT_EQ(registry::CreateUserStore(a.uid), ERROR_SUCCESS);
  ASSERT_EQ(registry::CreateUserStore(b.uid), ERROR_SUCCESS);

  EXPECT_EQ(As(a,
               [] {
                 if (MakeProfile("Shared", "EXSRV1", "CORP\\ann") != S_OK) return 1;
                 return ProfileUser(u"Shared") == "ann@corp.example" ? 0 : 2;
               }),
            0);
  // The same name again, in the other account: its own profile, not a collision.
  EXPECT_EQ(As(b,
               [] {
                 if (ProfileUser(u"Shared").rfind("logon ", 0) != 0) return 1;  // a's profile is not b's
                 if (MakeProfile("Shared", "EXSRV1", "CORP\\bob") != S_OK) return 2;
                 if (ProfileUser(u"Shared") != "bob@corp.example") return 3;
                 return ProfileNames() == std::vector<std::u16string>{u"Shared"} ? 0 : 4;
               }),
            0);
  // Each sees its own; removing one leaves the other.
  EXPECT_EQ(As(a,
               [] {
                 if (ProfileUser(u"Shared") != "ann@corp.example") return 1;
                 if (ProfileNames() != std::vector<std::u16string>{u"Shared"}) return 2;
                 IProfAdmin* admin = nullptr;
                 if (MAPIAdminProfiles(0, &admin) != S_OK) return 3;
                 Ptr<IProfAdmin> hold(admin);
                 return admin->DeleteProfile(reinterpret_cast<LPTSTR>(const_cast<char*>("Shared")), 0) == S_OK ? 0 : 4;
               }),
            0);
  EXPECT_EQ(As(b, [] { return ProfileUser(u"Shared") == "bob@corp.example" ? 0 : 1; }), 0);
  EXPECT_EQ(As(a, [] { return ProfileNames().empty() ? 0 : 1; }), 0);
  // Nothing of it lies in the machine's keys.
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane\\MAPI", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(AccountProfileTest, TheStoreIsTheGroupsAndTheProfilesTheAccountsAlone) {
  const Account& a = accounts_[0];
  ASSERT_EQ(registry::CreateUserStore(a.uid), ERROR_SUCCESS);
  ASSERT_EQ(As(a, [] { return MakeProfile("P", "EXSRV1", "CORP\\ann") == S_OK ? 0 : 1; }), 0);

  struct stat st {};
  std::string store = root_ + "/mailstore";
  ASSERT_EQ(lstat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, mail_gid_);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  for (const char* file : {"/store.db", "/store.db-wal", "/store.db-shm"}) {
    ASSERT_EQ(lstat((store + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_gid, mail_gid_) << file;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << file;
  }
  std::string own = root_ + "/users/" + a.name;
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a.uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    ASSERT_EQ(lstat((own + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, a.uid) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(AccountProfileTest, WithoutARegistryStoreOrOutsideTheGroupTheAccountIsRefused) {
  const Account& c = accounts_[2];
  // In the group but without a registry store: the store opens, a profile cannot be made.
  EXPECT_EQ(As(c,
               [] {
                 IProfAdmin* admin = nullptr;
                 if (MAPIAdminProfiles(0, &admin) != S_OK) return 1;
                 Ptr<IProfAdmin> hold(admin);
                 HRESULT hr = admin->CreateProfile(reinterpret_cast<LPTSTR>(const_cast<char*>("P")), nullptr, 0, 0);
                 if (hr != HRESULT_FROM_WIN32(ERROR_CANTOPEN)) return 2;
                 return ProfileNames().empty() ? 0 : 3;
               }),
            0);
  // Outside the group the store does not open at all.
  ASSERT_EQ(registry::CreateUserStore(c.uid), ERROR_SUCCESS);
  EXPECT_EQ(As(
                c,
                [] {
                  IProfAdmin* admin = nullptr;
                  HRESULT hr = MAPIAdminProfiles(0, &admin);
                  if (admin) admin->Release();
                  return FAILED(hr) ? 0 : 1;
                },
                false),
            0);
}

}  // namespace
