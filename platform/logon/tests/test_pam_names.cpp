// How account names, logon types and PAM results are mapped, case by case.
#include "pam_names.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include "logon/logon.h"

namespace {

using logon::detail::PamUserName;

// The tables here pin down the mapping helpers in logon::detail that sit between Win32-style logon
// calls and PAM. Account names go in as UTF-16 user and domain and must come out as one UTF-8 PAM
// user name or a refusal; logon types select a PAM service, and PAM results become Win32 error
// codes. The tests share no state, so they can run in any order.
struct NameCase {
  const char16_t* user;
  const char16_t* domain;  // null: no domain given
  const char* expected;    // null: refused
};

// The host is passed in full, yet its first label alone also counts as local. "buildhost2" must
// stay foreign, so comparing only a prefix would break a case.
TEST(PamNames, DomainsNameLocalOrOtherAccounts) {
  const NameCase cases[] = {
      {u"alice", u".", "alice"},
      {u"alice", u"buildhost", "alice"},
      {u"alice", u"BUILDHOST", "alice"},
      {u"alice", u"BuildHost.example.org", "alice"},
      {u"alice", u"CORPLOCAL", "alice"},  // the configured local domain, case ignored
      {u"alice", u"", "alice"},
      {u"alice", nullptr, "alice"},
      {u"alice", u"CORP", "CORP\\alice"},
      {u"alice", u"buildhost2", "buildhost2\\alice"},
      {u"alice@corp.example", nullptr, "alice@corp.example"},
      {u"alice@corp.example", u"CORP", "alice@corp.example"},
      {u"\u00e9mile", u"C\u00d6RP", "C\xc3\x96RP\\\xc3\xa9mile"},
      {u"", u".", nullptr},
      {u"bad\xD800", u".", nullptr},
  };
  for (const NameCase& c : cases) {
    std::string out;
    std::u16string_view domain = c.domain ? c.domain : u"";
    // A null domain becomes an empty view above, so the separate flag is what still tells "none
    // given" from "given but empty".
    bool ok = PamUserName(c.user, domain, c.domain != nullptr, "buildhost.example.org", "corplocal", &out);
    SCOPED_TRACE(c.expected ? c.expected : "(refused)");
    EXPECT_EQ(ok, c.expected != nullptr);
    // After a refusal only the return value is checked; the content of out is left open.
    if (c.expected) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(PamNames, EachSupportedLogonTypeHasItsOwnService) {
  EXPECT_STREQ(logon::detail::PamServiceFor(LOGON32_LOGON_SERVICE), "veltrane-service");
  EXPECT_STREQ(logon::detail::PamServiceFor(LOGON32_LOGON_INTERACTIVE), "veltrane-interactive");
  EXPECT_EQ(logon::detail::PamServiceFor(LOGON32_LOGON_NETWORK), nullptr);
  EXPECT_EQ(logon::detail::PamServiceFor(LOGON32_LOGON_BATCH), nullptr);
}

TEST(PamNames, PamResultsBecomeWin32Codes) {
  const struct {
    int pam;
    DWORD auth, account;
  } cases[] = {
      {PAM_AUTH_ERR, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {PAM_USER_UNKNOWN, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {PAM_MAXTRIES, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {PAM_AUTHINFO_UNAVAIL, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {PAM_ACCT_EXPIRED, ERROR_ACCOUNT_EXPIRED, ERROR_ACCOUNT_EXPIRED},
      {PAM_NEW_AUTHTOK_REQD, ERROR_PASSWORD_EXPIRED, ERROR_PASSWORD_EXPIRED},
      {PAM_PERM_DENIED, ERROR_LOGON_TYPE_NOT_GRANTED, ERROR_LOGON_TYPE_NOT_GRANTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pam);
    EXPECT_EQ(logon::detail::ErrorFromPamAuthenticate(c.pam), c.auth);
    EXPECT_EQ(logon::detail::ErrorFromPamAccount(c.pam), c.account);
  }
  EXPECT_EQ(ERROR_LOGON_FAILURE, 1326);
  EXPECT_EQ(ERROR_ACCOUNT_EXPIRED, 1793);
  EXPECT_EQ(ERROR_LOGON_TYPE_NOT_GRANTED, 1385);
}

TEST(PamNames, Utf8ConversionIsExactAndRefusesBrokenText) {
  std::string out;
  ASSERT_TRUE(logon::detail::WideToUtf8(u"a\u00e4\u20ac\U0001F600", &out));
  EXPECT_EQ(out, "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80");
  // The explicit length 3 keeps the embedded NUL in the view; without it the view would end after
  // "a" and be valid text.
  EXPECT_FALSE(logon::detail::WideToUtf8(std::u16string_view(u"a\0b", 3), &out));
  EXPECT_FALSE(logon::detail::WideToUtf8(u"\xDC00", &out));
}

}  // namespace
