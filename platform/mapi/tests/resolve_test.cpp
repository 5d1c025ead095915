// Name resolution in the address book as the access check uses it: "=" and the domain user name.
#include "store_fixture.h"

using namespace mapi_test;

namespace {

// A one-entry list as MAPI requires it for ResolveName: list and property array each a buffer.
LPADRLIST OneEntry(const std::u16string& name) {
  void* list = nullptr;
  MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &list);
  auto* l = static_cast<LPADRLIST>(list);
  void* props = nullptr;
  MAPIAllocateBuffer(2 * sizeof(SPropValue), &props);
  auto* v = static_cast<LPSPropValue>(props);
  v[0].ulPropTag = PR_DISPLAY_NAME_W;
  void* text = nullptr;
  MAPIAllocateMore(static_cast<ULONG>((name.size() + 1) * 2), props, &text);
  std::memcpy(text, name.c_str(), (name.size() + 1) * 2);
  v[0].Value.lpszW = static_cast<LPWSTR>(text);
  v[1].ulPropTag = PR_RECIPIENT_TYPE;
  v[1].Value.l = MAPI_TO;
  l->cEntries = 1;
  l->aEntries[0].cValues = 2;
  l->aEntries[0].rgPropVals = v;
  return l;
}

const SPropValue* Find(const ADRENTRY& e, ULONG tag) {
  for (ULONG i = 0; i < e.cValues; ++i)
    if (e.rgPropVals[i].ulPropTag == tag) return &e.rgPropVals[i];
  return nullptr;
}

}  // namespace

class ResolveTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"EU\\ann", u"Ann Other", u"ann@eu.example", u"EXSRV2", false}), S_OK);
    ASSERT_EQ(MakeProfile("P", "EXSRV1", "CORP\\qvsvc"), S_OK);
    session_ = Logon(u"P");
    IAddrBook* ab = nullptr;
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab), S_OK);
    ab_.reset(ab);
  }
  void TearDown() override {
    ab_.reset();
    session_.reset();
    StoreTest::TearDown();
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
    LPADRLIST list = OneEntry(c.text);
    EXPECT_EQ(ab_->ResolveName(0, MAPI_UNICODE, nullptr, list), c.expected) << win32::ToUtf8(c.text);
    const ADRENTRY& e = list->aEntries[0];
    if (c.expected == S_OK) {
      const SPropValue* email = Find(e, PR_EMAIL_ADDRESS_W);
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
  LPADRLIST list = OneEntry(u"=CORP\\bob");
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
  FreePadrlist(list);
}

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
  mapi::embedded::InjectFault({"IAddrBook::ResolveName", S_OK, PR_EMAIL_ADDRESS_W, MAPI_E_NOT_FOUND, 1});
  LPADRLIST list = OneEntry(u"=CORP\\bob");
  ASSERT_EQ(ab_->ResolveName(0, MAPI_UNICODE, nullptr, list), S_OK);
  const ADRENTRY& e = list->aEntries[0];
  EXPECT_EQ(Find(e, PR_EMAIL_ADDRESS_W), nullptr);
  const SPropValue* err = Find(e, CHANGE_PROP_TYPE(PR_EMAIL_ADDRESS_W, PT_ERROR));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Value.err, MAPI_E_NOT_FOUND);
  EXPECT_NE(Find(e, PR_ENTRYID), nullptr);  // the rest is resolved as usual
  FreePadrlist(list);
}
