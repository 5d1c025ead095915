// The greeting check against a real registry and a real local account through PAM.
#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"
#include "kxlink/greeting_check.h"
#include "kxlink/text.h"

namespace {

using kxtest::SetAdminAccount;
using kxtest::SetAdminAccountRaw;
using kxtest::Wide;
using kxtest::WideBytes;

// Checks which stored admin account values let a greeting through, and which refusal the others
// get. Each test of this fixture that needs an account value stores it first, then sends a domain,
// login and password through Check, which passes them to CheckGreetingAccount. The refusal code
// shows how far the check got: VL_GRT_WRONG_LOGIN means the value was unusable or the names did
// not match, VL_GRT_WRONG_PASSWORD means the names matched and the logon failed. The later tests
// call the reading, splitting and wiping helpers directly, without a greeting.
class GreetingCheck : public kxtest::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    MakeAccount();
  }
  // Takes the domain before the login. The wide temporaries live until the return expression ends,
  // so their pointers stay valid for the whole call.
  LONG Check(const std::string& domain, const std::string& login, const std::string& password) {
    CSecretW secret(password.c_str());
    return CheckGreetingAccount(AnsiToWide(domain.c_str()).c_str(), AnsiToWide(login.c_str()).c_str(),
                                secret.c_str());
  }
  std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(GreetingCheck, EveryAccountFormAndTypeAcceptsTheRightAccountInAnyCase) {
  struct Form {
    std::u16string account;
    DWORD type;
  };
  const std::u16string u = Wide(user_);
  const Form forms[] = {
      {u"CORP\\" + u, REG_SZ},       {u"corp/" + u, REG_SZ},        {u + u"@Corp", REG_SZ},
      {u"CORP\\" + u, REG_EXPAND_SZ}, {u + u"@CORP", REG_EXPAND_SZ}, {u"CORP/" + u, REG_MULTI_SZ},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(std::string(f.account.begin(), f.account.end()) + " type " + std::to_string(f.type));
    SetAdminAccount(f.account, f.type);
    // Domain and login are both given in a case that can differ from the stored one, so this
    // passes only if neither comparison is case-sensitive.
    EXPECT_EQ(Check("corp", Upper(user_), password_), VL_GRT_OK);
    EXPECT_EQ(Check("CORP", user_, password_ + "x"), VL_GRT_WRONG_PASSWORD);
  }
}

TEST_F(GreetingCheck, MultiStringValueUsesItsFirstString) {
  const std::u16string u = Wide(user_);
  // The embedded null separates two strings of the list. The second would split into OTHER and
  // nobody, so the last check would get past the name comparison if later strings were read too.
  std::u16string both = u"CORP\\" + u + u'\0' + u"OTHER\\nobody";
  // Two terminators: one ends the last string, the other ends the list.
  SetAdminAccountRaw(REG_MULTI_SZ, WideBytes(both, 2));
  EXPECT_EQ(Check("CORP", user_, password_), VL_GRT_OK);
  EXPECT_EQ(Check("OTHER", "nobody", password_), VL_GRT_WRONG_LOGIN);
}

TEST_F(GreetingCheck, WrongDomainOrLoginIsRefusedBeforeAnyLogon) {
  // The password is wrong too: a logon attempt would answer "wrong password".
  SetAdminAccount(u"CORP\\" + Wide(user_));
  EXPECT_EQ(Check("corp2", user_, "bad"), VL_GRT_WRONG_LOGIN);
  EXPECT_EQ(Check("CORP", user_ + "2", "bad"), VL_GRT_WRONG_LOGIN);
  EXPECT_EQ(Check("", "", "bad"), VL_GRT_WRONG_LOGIN);
  // login@domain given the other way round.
  SetAdminAccount(Wide(user_) + u"@CORP");
  EXPECT_EQ(Check(user_, "CORP", password_), VL_GRT_WRONG_LOGIN);
}

TEST_F(GreetingCheck, AccountWithoutSeparatorRefusesEveryGreeting) {
  // Without a separator there is no split at all, so an empty domain or an empty login in the
  // greeting has nothing to match.
  SetAdminAccount(Wide(user_));
  EXPECT_EQ(Check("", user_, password_), VL_GRT_WRONG_LOGIN);
  EXPECT_EQ(Check(user_, "", password_), VL_GRT_WRONG_LOGIN);
}

TEST_F(GreetingCheck, UnreadableAccountValuesAreRefusedAsWrongLogin) {
  const std::u16string good = u"CORP\\" + Wide(user_);
  std::vector<BYTE> unterminated = WideBytes(good, 0);
  std::vector<BYTE> odd = WideBytes(good);
  // One extra byte leaves a size that is not a whole number of two-byte characters.
  odd.push_back(0);
  const DWORD dword = 1;
  const BYTE* pd = reinterpret_cast<const BYTE*>(&dword);
  struct Bad {
    const char* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  const Bad cases[] = {
      {"unterminated", REG_SZ, unterminated},
      {"odd byte count", REG_SZ, odd},
      {"multi-string with one terminator", REG_MULTI_SZ, WideBytes(good, 1)},
      {"dword", REG_DWORD, std::vector<BYTE>(pd, pd + sizeof dword)},
      {"binary", REG_BINARY, WideBytes(good)},
      {"longer than 259 characters", REG_SZ, WideBytes(good + std::u16string(260, u'x'))},
      {"empty", REG_SZ, {}},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    SetAdminAccountRaw(c.type, c.bytes);
    EXPECT_EQ(Check("CORP", user_, password_), VL_GRT_WRONG_LOGIN);
  }
}

TEST_F(GreetingCheck, MissingKeyOrValueIsRefusedAsWrongLogin) {
  // Runs before this test creates the product key; the second check below finds the key present
  // but without the value.
  EXPECT_EQ(Check("CORP", user_, password_), VL_GRT_WRONG_LOGIN);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Check("CORP", user_, password_), VL_GRT_WRONG_LOGIN);
}

class AdminAccountValue : public kxtest::AccountTest {};

TEST_F(AdminAccountValue, ReadsUpTo259CharactersAndEmptyAsEmpty) {
  std::u16string account;
  // Two characters for the domain and separator plus 257 for the login make exactly 259; the value
  // with one more "l" has 260 and must fail.
  std::u16string longest = u"D\\" + std::u16string(257, u'l');
  SetAdminAccount(longest);
  ASSERT_TRUE(ReadAdminAccount(&account));
  EXPECT_EQ(account, longest);
  SetAdminAccount(longest + u"l");
  EXPECT_FALSE(ReadAdminAccount(&account));
  // Zero bytes read successfully as an empty string. A greeting is still refused for such a value,
  // because splitting an empty account fails.
  SetAdminAccountRaw(REG_EXPAND_SZ, {});
  ASSERT_TRUE(ReadAdminAccount(&account));
  EXPECT_EQ(account, u"");
}

// Separators are tried by kind, not by position: "@", then "\", then "/". The first one of the
// chosen kind cuts the text, so "a\b\c" gives domain "a" and login "b\c". An empty domain, as in
// "\admin", still counts as a successful split.
TEST(AdminAccountSplit, FirstSeparatorDecidesAndAtComesFirst) {
  struct Case {
    std::u16string account, domain, login;
    bool ok;
  };
  const Case cases[] = {
      {u"CORP\\admin", u"CORP", u"admin", true},  {u"CORP/admin", u"CORP", u"admin", true},
      {u"admin@corp.example", u"corp.example", u"admin", true},
      {u"A\\b@c", u"c", u"A\\b", true},  // "@" wins over "\"
      {u"a/b\\c", u"a/b", u"c", true},    // "\" wins over "/"
      {u"a\\b\\c", u"a", u"b\\c", true},  {u"\\admin", u"", u"admin", true},
      {u"admin", u"", u"", false},        {u"", u"", u"", false},
  };
  for (const Case& c : cases) {
    std::u16string d, l;
    SCOPED_TRACE(std::string(c.account.begin(), c.account.end()));
    ASSERT_EQ(SplitAdminAccount(c.account, &d, &l), c.ok);
    // The outputs are compared only after a successful split; nothing is expected of them after a
    // failed one.
    if (c.ok) {
      EXPECT_EQ(d, c.domain);
      EXPECT_EQ(l, c.login);
    }
  }
}

TEST(SecretText, WipedCopyIsEmptyAndNarrowTextIsZeroed) {
  CSecretW secret("s3cret");
  EXPECT_EQ(std::u16string(secret.c_str()), u"s3cret");
  secret.Wipe();
  EXPECT_EQ(std::u16string(secret.c_str()), u"");
  // An array rather than a pointer to a literal: the wipe writes in place, and the loop below then
  // visits all seven bytes, terminator included, instead of stopping at the first zero.
  char narrow[] = "s3cret";
  WipeNarrow(narrow);
  for (char c : narrow) EXPECT_EQ(c, 0);
}

}  // namespace
