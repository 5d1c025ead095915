// Name resolution in the address book as the access check uses it: "=" and the domain user name.
#include <sys/wait.h>

#include <utility>

#include "store_fixture.h"

using namespace mapi_test;

namespace {

using testsupport::OneEntryList;

// The first match wins, and the whole tag is compared, type included, so a property that came back
// as PT_ERROR is not found under its usual tag. The result points into the entry and ends with the
// list that holds it.
const SPropValue* Find(const ADRENTRY& e, ULONG tag) {
  for (ULONG i = 0; i < e.cValues; ++i)
    if (e.rgPropVals[i].ulPropTag == tag) return &e.rgPropVals[i];
  return nullptr;
}

}  // namespace

// Adds a second server with a second "ann" to the base accounts, so CORP\ann and EU\ann share a
// user name and a bare "ann" has two owners. The tests look names up through ab_, the address book
// of a session on profile P, which logs on as CORP\qvsvc.
class ResolveTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The server has to come before its account: AddAccount refuses an unknown server with
    // MAPI_E_NOT_FOUND, as the NOSUCH case below shows.
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"EU\\ann", u"Ann Other", u"ann@eu.example", u"EXSRV2", false}), S_OK);
    ASSERT_EQ(MakeProfile("P", "EXSRV1", "CORP\\qvsvc"), S_OK);
    session_ = Logon(u"P");
    IAddrBook* ab = nullptr;
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab), S_OK);
    ab_.reset(ab);
  }
  void TearDown() override {
    // The address book goes before the session it was opened from, and both go before the base
    // class uninitializes MAPI and closes the store.
    ab_.reset();
    session_.reset();
    StoreTest::TearDown();
  }
  // The result of resolving one text, and the e-mail address it resolved to.
  std::pair<HRESULT, std::u16string> Resolve(const std::u16string& text) {
    LPADRLIST list = OneEntryList(text);
    HRESULT hr = ab_->ResolveName(0, MAPI_UNICODE, nullptr, list);
    const SPropValue* email = Find(list->aEntries[0], PR_EMAIL_ADDRESS_W);
    // The address is copied out because the value lies in the list freed on the next line. For a
    // failed lookup it stays empty, so an ambiguous name compares as {MAPI_E_AMBIGUOUS_RECIP, ""}.
    std::u16string address = hr == S_OK && email ? email->Value.lpszW : u"";
    FreePadrlist(list);
    return {hr, address};
  }
  // A new logon on the profile, with its address book.
  void LogonAgain() {
    ab_.reset();
    session_ = Logon(u"P");
    IAddrBook* ab = nullptr;
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab), S_OK);
    ab_.reset(ab);
  }
  Ptr<IMAPISession> session_;
  Ptr<IAddrBook> ab_;
};

TEST_F(ResolveTest, EqualsAccountResolvesExactlyWithoutRegardToCase) {
  struct Case {
    std::u16string text;
    HRESULT expected;
    std::u16string email;
  } cases[] = {
      {u"=corp\\BOB", S_OK, u"bob@corp.example"},
      {u"=CORP\\ann", S_OK, u"ann@corp.example"},
      {u"=Bob@Corp.Example", S_OK, u"bob@corp.example"},
      {u"=ann", MAPI_E_AMBIGUOUS_RECIP, u""},
      {u"=corp\\bo", MAPI_E_NOT_FOUND, u""},
      {u"=nobody", MAPI_E_NOT_FOUND, u""},
  };
  for (const auto& c : cases) {
    LPADRLIST list = OneEntryList(c.text);
    EXPECT_EQ(ab_->ResolveName(0, MAPI_UNICODE, nullptr, list), c.expected) << win32::ToUtf8(c.text);
    const ADRENTRY& e = list->aEntries[0];
    if (c.expected == S_OK) {
      const SPropValue* email = Find(e, PR_EMAIL_ADDRESS_W);
      // A missing address has to stop the test here, since the next line reads through the
      // pointer.
      ASSERT_NE(email, nullptr);
      EXPECT_EQ(std::u16string(email->Value.lpszW), c.email);
      ASSERT_NE(Find(e, PR_ENTRYID), nullptr);
      EXPECT_EQ(std::u16string(Find(e, PR_ADDRTYPE_W)->Value.lpszW), u"SMTP");
      EXPECT_NE(std::u16string(Find(e, PR_DISPLAY_NAME_W)->Value.lpszW), c.text);  // replaced
      EXPECT_EQ(Find(e, PR_RECIPIENT_TYPE)->Value.l, static_cast<LONG>(MAPI_TO));  // kept
    } else {
      EXPECT_EQ(e.cValues, 2u);  // left as it was
      EXPECT_EQ(Find(e, PR_ENTRYID), nullptr);
    }
    FreePadrlist(list);
  }
}

TEST_F(ResolveTest, MailUserOfResolvedEntryCarriesTheAccount) {
  LPADRLIST list = OneEntryList(u"=CORP\\bob");
  ASSERT_EQ(ab_->ResolveName(0, MAPI_UNICODE, nullptr, list), S_OK);
  const SPropValue* eid = Find(list->aEntries[0], PR_ENTRYID);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  ASSERT_EQ(ab_->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), &IID_IMailUser, 0, &type,
                           &unk),
            S_OK);
  EXPECT_EQ(type, MAPI_MAILUSER);
  Ptr<IMailUser> user(static_cast<IMailUser*>(unk));
  LPSPropValue account = nullptr;
  ASSERT_EQ(HrGetOneProp(user.get(), PR_ACCOUNT_W, &account), S_OK);
  EXPECT_EQ(std::u16string(account->Value.lpszW), u"CORP\\bob");
  MAPIFreeBuffer(account);
  // eid points into this list, so the list can be freed only after OpenEntry has used the id.
  FreePadrlist(list);
}

// No account in the fixture has this address, so what the opened entry reports must come from the
// one-off entry id itself.
TEST_F(ResolveTest, OneOffEntryOpensWithItsNameAndAddress) {
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  ASSERT_EQ(ab_->CreateOneOff(const_cast<LPTSTR>(u"Do not reply"), const_cast<LPTSTR>(u"SMTP"),
                              const_cast<LPTSTR>(u"noreply@corp.example"), MAPI_UNICODE, &cb, &eid),
            S_OK);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  ASSERT_EQ(ab_->OpenEntry(cb, eid, nullptr, 0, &type, &unk), S_OK);
  Ptr<IMailUser> user(static_cast<IMailUser*>(unk));
  LPSPropValue addr = nullptr;
  ASSERT_EQ(HrGetOneProp(user.get(), PR_EMAIL_ADDRESS_W, &addr), S_OK);
  EXPECT_EQ(std::u16string(addr->Value.lpszW), u"noreply@corp.example");
  MAPIFreeBuffer(addr);
  MAPIFreeBuffer(eid);
}

TEST_F(ResolveTest, InjectedErrorTagTakesThePlaceOfAResolvedValue) {
  // The call still returns S_OK; only the one property is swapped for an error, and only for one
  // call.
  mapi::embedded::InjectFault({"IAddrBook::ResolveName", S_OK, PR_EMAIL_ADDRESS_W, MAPI_E_NOT_FOUND, 1});
  LPADRLIST list = OneEntryList(u"=CORP\\bob");
  ASSERT_EQ(ab_->ResolveName(0, MAPI_UNICODE, nullptr, list), S_OK);
  const ADRENTRY& e = list->aEntries[0];
  EXPECT_EQ(Find(e, PR_EMAIL_ADDRESS_W), nullptr);
  const SPropValue* err = Find(e, CHANGE_PROP_TYPE(PR_EMAIL_ADDRESS_W, PT_ERROR));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Value.err, MAPI_E_NOT_FOUND);
  EXPECT_NE(Find(e, PR_ENTRYID), nullptr);  // the rest is resolved as usual
  FreePadrlist(list);
}

// Without "=" a text also names every account whose display name starts with it.
TEST_F(ResolveTest, TextWithoutEqualsAlsoMatchesTheStartOfDisplayNames) {
  // Prefixes ignore case. "ANN A" fits Ann Archer but not Ann Other, so it resolves, while "Ann"
  // fits both. "Baker" occurs only inside "Bob Baker" and so finds nothing.
  const std::pair<std::u16string, std::pair<HRESULT, std::u16string>> cases[] = {
      {u"bob b", {S_OK, u"bob@corp.example"}},
      {u"ANN A", {S_OK, u"ann@corp.example"}},
      {u"Voice Service", {S_OK, u"qvsvc@corp.example"}},
      {u"eu\\ANN", {S_OK, u"ann@eu.example"}},      // the exact names count too
      {u"Ann", {MAPI_E_AMBIGUOUS_RECIP, u""}},       // Ann Archer, Ann Other
      {u"", {MAPI_E_AMBIGUOUS_RECIP, u""}},          // every display name starts with it
      {u"Bob Bakers", {MAPI_E_NOT_FOUND, u""}},
      {u"Baker", {MAPI_E_NOT_FOUND, u""}},           // the start only
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Resolve(text), expected) << win32::ToUtf8(text);
}

// Accounts are found by name however they came into the store: added here, refused as
// duplicates, added by another process while this one has the store open, or read at a reopen.
TEST_F(ResolveTest, AccountsAreFoundByNameAsTheStoreChanges) {
  using mapi::embedded::AddAccount;
  EXPECT_EQ(AddAccount({u"CORP\\bobby", u"Bobby", u"BOB@Corp.Example", u"EXSRV1", false}), MAPI_E_COLLISION);
  EXPECT_EQ(AddAccount({u"corp\\BOB", u"Bob Two", u"bob2@corp.example", u"EXSRV1", false}), MAPI_E_COLLISION);
  EXPECT_EQ(AddAccount({u"CORP\\dan", u"Dan", u"dan@corp.example", u"NOSUCH", false}), MAPI_E_NOT_FOUND);
  EXPECT_EQ(Resolve(u"=bob2@corp.example").first, MAPI_E_NOT_FOUND);  // nothing of a refused one is left
  ASSERT_EQ(AddAccount({u"EU\\bob", u"Bob East", u"bob@eu.example", u"EXSRV2", false}), S_OK);
  EXPECT_EQ(Resolve(u"=EU\\Bob"), std::make_pair(S_OK, std::u16string(u"bob@eu.example")));
  EXPECT_EQ(Resolve(u"=bob").first, MAPI_E_AMBIGUOUS_RECIP);  // CORP\bob and EU\bob
  EXPECT_EQ(Resolve(u"bob e"), std::make_pair(S_OK, std::u16string(u"bob@eu.example")));

  // Another process adds an account while this one holds the store open.
  ab_.reset();
  session_.reset();
  // StoreProcess forks, and no store may be open at that moment, so the order is close, fork,
  // reopen.
  mapi::embedded::CloseStore();
  StoreProcess other([] { return AddAccount({u"CORP\\cyd", u"Cyd Carter", u"cyd@corp.example", u"EXSRV1", false}); });
  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  // An ASSERT inside LogonAgain returns only from that helper; this wrapper makes the test stop
  // too.
  ASSERT_NO_FATAL_FAILURE(LogonAgain());
  // The child is still waiting for Run, so the name is unknown. Asking now means the later success
  // shows that a store already open picks up the other process's account.
  EXPECT_EQ(Resolve(u"=cyd").first, MAPI_E_NOT_FOUND);
  ASSERT_TRUE(other.Run());
  EXPECT_EQ(Resolve(u"=cyd"), std::make_pair(S_OK, std::u16string(u"cyd@corp.example")));
  EXPECT_EQ(Resolve(u"cyd c"), std::make_pair(S_OK, std::u16string(u"cyd@corp.example")));
  EXPECT_EQ(AddAccount({u"CORP\\Cyd", u"Cyd Again", u"cyd2@corp.example", u"EXSRV1", false}), MAPI_E_COLLISION);

  // And after the store is opened again.
  ab_.reset();
  session_.reset();
  mapi::embedded::CloseStore();
  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  ASSERT_NO_FATAL_FAILURE(LogonAgain());
  // One account added by the other process, one added here and one from the fixture, each looked
  // up after the reopen.
  for (const char16_t* name : {u"=CORP\\cyd", u"=bob@eu.example", u"=ann@corp.example"})
    EXPECT_EQ(Resolve(name).first, S_OK) << win32::ToUtf8(name);
  std::vector<std::u16string> smtp;
  for (const auto& a : mapi::embedded::ListAccounts()) smtp.push_back(a.smtp_address);
  // Accounts are listed in the order they were added, whichever process added them, and the
  // refused ones do not appear.
  EXPECT_EQ(smtp, (std::vector<std::u16string>{u"qvsvc@corp.example", u"ann@corp.example", u"bob@corp.example",
                                               u"ann@eu.example", u"bob@eu.example", u"cyd@corp.example"}));
}
