// What the end-to-end tests of the quvira program share: a temporary directory that is the
// platform root and holds a copy of the program of the test's own (so that its trace log,
// vrel.log beside it, is the test's), tracing on, "CORP" as the local domain; settings written
// to the machine's registry; a local account for the KX unit's greeting; the program's debug run
// and the KX test peer connected to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kx_peer_program.h"
#include "quvira_program.h"
#include "temp_platform_root.h"
#include "test_account.h"

namespace quvira_e2e {

using testsupport::SetDword;
using testsupport::SetText;

// The KX test peer, once it has announced its endpoints, connected to the program on port.
inline void ConnectPeer(testsupport::KxPeerProgram& peer, uint16_t port) {
  ASSERT_EQ(peer.Line().rfind("endpoints ", 0), 0u);
  ASSERT_EQ(peer.Command("connect " + std::to_string(port)), "ok");
}

class ProgramTest : public ::testing::Test {
 protected:
  // prefix names the temporary directory, accountPrefix the local account (with this process's id).
  ProgramTest(const char* prefix, const char* accountPrefix) : m_prefix(prefix), m_accountPrefix(accountPrefix) {}

  void SetUp() override {
    m_dir = testsupport::EnterTempPlatformRoot(m_prefix);
    ASSERT_FALSE(m_dir.empty());
    setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
    m_program = m_dir + "/quvira";
    std::filesystem::copy_file(QUVIRA_PROGRAM, m_program);
    SetDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", 1);
  }
  void TearDown() override {
    m_localAccount.Remove();
    if (!m_dir.empty()) testsupport::LeaveTempPlatformRoot(m_dir);
  }
  // The program's trace log so far.
  std::string Log() const { return testsupport::TraceLog(m_dir); }
  // The program's debug run of the instance, once it listens on port (waited for up to a minute,
  // as its start under a sanitizer on a loaded machine can be slow).
  std::unique_ptr<testsupport::ChildProgram> StartDebugRun(const std::string& instance, uint16_t port) {
    return testsupport::StartDebugRun(m_program, instance, port);
  }
  // A local account for the greeting check, where accounts are expected (root and the PAM
  // services); false elsewhere, and false with the reason in m_localAccount when making it failed.
  bool MakeAccount(std::string* pPassword) {
    if (!testsupport::AccountsExpected()) return false;
    m_account = m_accountPrefix + std::to_string(getpid());
    *pPassword = testsupport::RandomPassword("Qv");
    return m_localAccount.Make(m_account, *pPassword);
  }

  std::string m_dir;
  std::string m_program;
  std::string m_account;
  testsupport::LocalAccount m_localAccount;

 private:
  std::string m_prefix, m_accountPrefix;
};

}  // namespace quvira_e2e
