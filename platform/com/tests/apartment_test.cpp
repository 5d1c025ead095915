/*
 * Checks three parts of the COM runtime's state: a thread's count of initialisations, the security
 * settings of the process, and the identity of the caller being served. The security record
 * outlives a single test, so the test that sets it resets it before and after. The other tests
 * undo their own changes, by matching CoUninitialize calls, by reverting or by leaving a scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "com/combase.h"
#include "com/security.h"

namespace {

TEST(Apartment, InitialisationCountsAndRefusesAnotherModel) {
  std::thread t([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // The refused call must not be counted: two CoUninitialize calls balance the two that
    // succeeded, S_FALSE included, and the S_OK after them shows the count is back at zero.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  t.join();
}

TEST(Apartment, SecurityIsRecordedOncePerProcess) {
  com::ResetProcessStateForTesting();
  com::SecurityDescriptor sd{0, 0,
                             {{com::Principal::LocalSystem, 0, COM_RIGHTS_EXECUTE},
                              {com::Principal::Administrators, 0, COM_RIGHTS_EXECUTE},
                              {com::Principal::AuthenticatedUsers, 0, COM_RIGHTS_EXECUTE}}};
  ASSERT_EQ(CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 EOAC_NONE, nullptr),
            S_OK);
  // Both levels differ from the first call's, so the checks below would show if the late call had
  // overwritten them.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                                 EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  com::ProcessSecurity s = com::GetProcessSecurity();
  EXPECT_TRUE(s.initialized);
  ASSERT_TRUE(s.hasDescriptor);
  ASSERT_EQ(s.descriptor.access.size(), 3u);
  EXPECT_EQ(s.descriptor.access[2].principal, com::Principal::AuthenticatedUsers);
  EXPECT_EQ(s.authnLevel, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT));
  EXPECT_EQ(s.impLevel, static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE));
  EXPECT_EQ(s.cAuthSvc, -1);
  com::ResetProcessStateForTesting();
}

TEST(Apartment, ImpersonationTakesTheServedCallersIdentity) {
  EXPECT_FALSE(com::IsImpersonating());
  EXPECT_EQ(CoImpersonateClient(), S_OK);
  EXPECT_TRUE(com::IsImpersonating());
  EXPECT_EQ(CoRevertToSelf(), S_OK);
  EXPECT_FALSE(com::IsImpersonating());
  {
    com::ScopedCallContext call(com::CallerIdentity{1234, 99, 42});
    EXPECT_EQ(com::CurrentCaller().uid, 1234u);
  }
  // Outside the scope the caller is this process itself.
  EXPECT_EQ(com::CurrentCaller().pid, getpid());
}

}  // namespace
