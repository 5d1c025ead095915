// The acting identity of a thread and the administrators group, with real local accounts and
// groups (made with groupadd/useradd; the test needs root, as CI runs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "win32/identity.h"

namespace {

// Makes a group and three accounts with the system's own tools, checks which of them count as
// administrators, and removes them again. The group to look for is passed through an environment
// variable. A separate test covers the acting identity, which one thread can set and clear for
// itself.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class AdminGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
    // The process id keeps names apart when two runs share a machine.
    const std::string tag = std::to_string(getpid());
    m_group = "qvadm" + tag;
    m_member = "qvmem" + tag;
    m_primary = "qvpri" + tag;
    m_other = "qvoth" + tag;
    ASSERT_EQ(Sh("groupadd " + m_group), 0);
    ASSERT_EQ(Sh("useradd -M -N -G " + m_group + " " + m_member), 0);
    ASSERT_EQ(Sh("useradd -M -N -g " + m_group + " " + m_primary), 0);
    ASSERT_EQ(Sh("useradd -M -N " + m_other), 0);
    setenv("VELTRANE_ADMIN_GROUP", m_group.c_str(), 1);
  }
  void TearDown() override {
    // Still empty when SetUp skipped, so there is nothing to remove.
    if (m_group.empty()) return;
    unsetenv("VELTRANE_ADMIN_GROUP");
    // Accounts go first: groupdel refuses a group that is still some account's primary group.
    for (const auto& u : {m_member, m_primary, m_other}) Sh("userdel " + u);
    Sh("groupdel " + m_group);
  }
  static uid_t Uid(const std::string& name) {
    std::string cmd = "id -u " + name;
    FILE* p = popen(cmd.c_str(), "r");
    unsigned v = 0;
    if (p) {
      if (fscanf(p, "%u", &v) != 1) v = 0;
      pclose(p);
    }
    return static_cast<uid_t>(v);
  }
  std::string m_group, m_member, m_primary, m_other;
};

TEST_F(AdminGroup, RootAndMembersOfTheGroupAreAdministrators) {
  EXPECT_TRUE(win32::IsAdministrator(0));
  EXPECT_TRUE(win32::IsAdministrator(Uid(m_member)));   // supplementary member
  EXPECT_TRUE(win32::IsAdministrator(Uid(m_primary)));  // primary group
  EXPECT_FALSE(win32::IsAdministrator(Uid(m_other)));
  EXPECT_FALSE(win32::IsAdministrator(4000000000u));  // no such account
}

TEST_F(AdminGroup, AMissingGroupLeavesOnlyRoot) {
  // The real group and its member still exist; only the name looked up has changed.
  setenv("VELTRANE_ADMIN_GROUP", "qv-no-such-group", 1);
  EXPECT_TRUE(win32::IsAdministrator(0));
  EXPECT_FALSE(win32::IsAdministrator(Uid(m_member)));
}

TEST(ActingIdentity, IsTheProcessUnlessSetAndBelongsToOneThread) {
  EXPECT_FALSE(win32::IsActingForOther());
  EXPECT_EQ(win32::ActingIdentity().uid, geteuid());
  EXPECT_EQ(win32::ActingIdentity().pid, getpid());

  const win32::Identity caller{1234, 5678, 42};
  win32::SetThreadActingIdentity(&caller);
  EXPECT_TRUE(win32::IsActingForOther());
  EXPECT_EQ(win32::ActingIdentity().uid, 1234u);
  EXPECT_EQ(win32::ActingIdentity().gid, 5678u);
  EXPECT_EQ(win32::ActingIdentity().pid, 42);
  // Starts with a value other than root's id, so the check shows that the thread stored its own.
  uid_t seenElsewhere = 1;
  std::thread([&] { seenElsewhere = win32::ActingIdentity().uid; }).join();
  EXPECT_EQ(seenElsewhere, geteuid());

  // Null returns this thread to the process identity, so later code on it is unaffected.
  win32::SetThreadActingIdentity(nullptr);
  EXPECT_FALSE(win32::IsActingForOther());
  EXPECT_EQ(win32::ActingIdentity().uid, geteuid());
}

}  // namespace
