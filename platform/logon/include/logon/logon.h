// LogonUserW: checks an account's password through PAM and hands out a token for the account.
// Local accounts are named by the domain ".", the host name or the configured local domain
// (VELTRANE_LOCAL_DOMAIN); any other domain reaches PAM as "DOMAIN\user", and a user name with
// "@" reaches it whole, as winbind and SSSD stacks expect. Each logon type has its own PAM service
// ("veltrane-service", "veltrane-interactive"). The password is handed to PAM only and wiped after.
// Checking another account's password needs root (the PAM modules read the shadow database).
// The PAM steps of logons on several threads run one after another (PAM's audit records are not
// thread-safe); the failure delay of a wrong password is served after them, on the platform's
// clock, so it holds up only the caller who gave that password.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/errors.h"
#include "win32/types.h"

#define LOGON32_LOGON_INTERACTIVE 2u
#define LOGON32_LOGON_NETWORK 3u
#define LOGON32_LOGON_BATCH 4u
#define LOGON32_LOGON_SERVICE 5u
#define LOGON32_PROVIDER_DEFAULT 0u

// Supported: LOGON32_LOGON_SERVICE and LOGON32_LOGON_INTERACTIVE with LOGON32_PROVIDER_DEFAULT.
// On failure returns FALSE with the last error set: ERROR_LOGON_FAILURE for an unknown account or
// a wrong password, ERROR_ACCOUNT_EXPIRED, ERROR_PASSWORD_EXPIRED, ERROR_LOGON_TYPE_NOT_GRANTED
// when the account may not log on this way, ERROR_INVALID_PARAMETER for bad arguments.
// The token is closed with CloseHandle.
BOOL LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
                DWORD dwLogonProvider, PHANDLE phToken);

namespace logon {

// The account a logon token stands for.
struct TokenUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // the account's name as the system knows it
};

// The account of a token from LogonUserW; false with ERROR_INVALID_HANDLE for any other handle.
bool QueryTokenUser(HANDLE hToken, TokenUser* out);

}  // namespace logon
