// The client calls answering for the mail servers of the embedded mail store: a server's name,
// the empty name and this computer's own name, the two services' states as the store keeps them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mapi/embedded_store.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "temp_platform_root.h"

namespace {

class MailServerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened after the switch to the temporary root, and TearDown undoes the two in
    // reverse order.
    root_ = testsupport::EnterTempPlatformRoot("qv-scm-mail");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);  // the first server is the default one
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
  }
  void TearDown() override {
    mapi::embedded::CloseStore();
    testsupport::LeaveTempPlatformRoot(root_);
  }

  // The state of a service as the connector's probe reads it, or the Win32 error of the step
  // that failed (negated, so 0 < state).
  static long Probe(const std::u16string& machine, const char16_t* service) {
    SC_HANDLE scm = OpenSCManagerW(machine.c_str(), nullptr, GENERIC_READ);
    // Errors come back negated: a manager that cannot be reached gives -RPC_S_SERVER_UNAVAILABLE,
    // while a running service gives the positive SERVICE_RUNNING.
    if (!scm) return -static_cast<long>(GetLastError());
    SC_HANDLE svc = OpenServiceW(scm, service, GENERIC_READ);
    long result;
    if (!svc) {
      // The error is taken here because closing the manager handle below may replace the thread's
      // last error.
      result = -static_cast<long>(GetLastError());
    } else {
      SERVICE_STATUS st{};
      result = QueryServiceStatus(svc, &st) ? static_cast<long>(st.dwCurrentState) : -static_cast<long>(GetLastError());
      EXPECT_TRUE(CloseServiceHandle(svc));
    }
    EXPECT_TRUE(CloseServiceHandle(scm));
    return result;
  }

  static std::u16string Host() {
    char name[256] = {};
    // The buffer is zeroed and its last byte is held back, so the name stays terminated even if it
    // is cut short.
    gethostname(name, sizeof name - 1);
    return win32::FromUtf8(name);
  }

  std::string root_;
};

// Typed as long to compare directly with the signed result of Probe.
constexpr long kRunning = SERVICE_RUNNING, kStopped = SERVICE_STOPPED;

TEST_F(MailServerServices, EachServerAnswersWithItsOwnServicesState) {
  // A different service is stopped on each server, so an answer from the wrong one shows. EXSRV1
  // has SA stopped and IS running, EXSRV2 the reverse; the local names below must give the pattern
  // of EXSRV1.
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV2", u"MSExchangeIS"), S_OK);
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeSA"), S_OK);
  struct Case {
    std::u16string machine;
    const char16_t* service;
    long expected;
  } cases[] = {
      {u"EXSRV1", u"MSExchangeSA", kStopped},
      {u"EXSRV1", u"MSExchangeIS", kRunning},
      {u"exsrv2", u"msexchangeis", kStopped},  // names compare without regard to case
      {u"\\\\EXSRV2", u"MSExchangeSA", kRunning},
      {u"EXSRV1", u"Spooler", -ERROR_SERVICE_DOES_NOT_EXIST},
      {u"NOSUCHHOST", u"MSExchangeIS", -RPC_S_SERVER_UNAVAILABLE},
      // The local names answer for the default server (the first one added).
      {u"", u"MSExchangeSA", kStopped},
      {u"", u"MSExchangeIS", kRunning},
      {Host(), u"MSExchangeSA", kStopped},
  };
  for (auto& c : cases)
    EXPECT_EQ(Probe(c.machine, c.service), c.expected) << win32::ToUtf8(c.machine) << " " << win32::ToUtf8(c.service);
}

TEST_F(MailServerServices, StoppingTheInformationStoreCutsTheServerOffUntilItStarts) {
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  EXPECT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);  // already stopped
  // Reachability and the service query are separate: the server counts as cut off, yet Probe still
  // gets a state from it, STOPPED, instead of an error.
  EXPECT_FALSE(mapi::embedded::IsServerReachable(u"EXSRV1"));
  EXPECT_EQ(Probe(u"EXSRV1", u"MSExchangeIS"), kStopped);
  EXPECT_EQ(Probe(u"EXSRV1", u"MSExchangeSA"), kRunning);
  ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeIS"), S_OK);
  EXPECT_TRUE(mapi::embedded::IsServerReachable(u"EXSRV1"));
  EXPECT_EQ(Probe(u"EXSRV1", u"MSExchangeIS"), kRunning);

  // An unknown server and an unknown service on a known server give the same error, while the
  // plain yes-or-no query just answers false.
  EXPECT_EQ(mapi::embedded::StopServerService(u"NOSUCH", u"MSExchangeIS"), MAPI_E_NOT_FOUND);
  EXPECT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"Spooler"), MAPI_E_NOT_FOUND);
  EXPECT_FALSE(mapi::embedded::IsServerServiceRunning(u"NOSUCH", u"MSExchangeIS"));
}

TEST_F(MailServerServices, AMailServerAnswersQueriesOnly) {
  // Access is judged when a handle is opened: full access to the manager is refused at once, and
  // so is the stop right on a service further down.
  EXPECT_EQ(OpenSCManagerW(u"EXSRV1", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenSCManagerW(u"EXSRV1", u"Other", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
  SC_HANDLE scm = OpenSCManagerW(u"EXSRV1", SERVICES_ACTIVE_DATABASEW, GENERIC_READ);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(OpenServiceW(scm, u"MSExchangeIS", SERVICE_STOP), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // This open succeeds because reading the configuration is a query too, but the handle carries no
  // right to read the status.
  SC_HANDLE svc = OpenServiceW(scm, u"MSExchangeIS", SERVICE_QUERY_CONFIG);
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS st{};
  EXPECT_FALSE(QueryServiceStatus(svc, &st));  // the handle was not opened for status
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A manager handle where a service handle is expected is an invalid handle, not a matter of
  // access.
  EXPECT_FALSE(QueryServiceStatus(scm, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_TRUE(CloseServiceHandle(scm));
  EXPECT_FALSE(CloseServiceHandle(nullptr));
}

TEST_F(MailServerServices, WithoutAMailServerTheLocalNamesHaveNoSuchService) {
  // The store is closed before its directory is removed, and opening it again starts without the
  // two servers that SetUp added. TearDown then closes this second store.
  mapi::embedded::CloseStore();
  std::filesystem::remove_all(root_ + "/mailstore");
  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  EXPECT_EQ(Probe(u"", u"MSExchangeIS"), -ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
