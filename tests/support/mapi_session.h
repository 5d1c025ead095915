// MAPI as the connector uses it, for the tests of the store, of the mailbox and of the whole
// road: the profile that profile administration makes, another user's mailbox opened with
// administrative rights, and a recipient resolved by name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mapi/mapi.h"

namespace testsupport {

// Releases an interface at the end of a scope.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// The profile as profile administration makes it: one "MSEMS" service configured with the
// unresolved mailbox ("=" + mailbox) and server.
inline HRESULT MakeProfile(const char* name, const char* server, const char* mailbox) {
  auto t = [](const char* s) { return reinterpret_cast<LPTSTR>(const_cast<char*>(s)); };
  Released<IProfAdmin> admin;
  HRESULT hr = MAPIAdminProfiles(0, &admin.p);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = admin.p->CreateProfile(t(name), nullptr, 0, 0))) return hr;
  Released<IMsgServiceAdmin> svc;
  if (FAILED(hr = admin.p->AdminServices(t(name), nullptr, 0, 0, &svc.p))) return hr;
  if (FAILED(hr = svc.p->CreateMsgService(t("MSEMS"), nullptr, 0, 0))) return hr;
  Released<IMAPITable> table;
  if (FAILED(hr = svc.p->GetMsgServiceTable(0, &table.p))) return hr;
  SizedSPropTagArray(2, cols) = {2, {PR_SERVICE_NAME_A, PR_SERVICE_UID}};
  SPropValue serviceName{};
  serviceName.ulPropTag = PR_SERVICE_NAME_A;
  serviceName.Value.lpszA = const_cast<char*>("MSEMS");
  SRestriction res{};
  res.rt = RES_CONTENT;
  res.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  res.res.resContent.ulPropTag = PR_SERVICE_NAME_A;
  res.res.resContent.lpProp = &serviceName;
  LPSRowSet rows = nullptr;
  if (FAILED(hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, &rows)))
    return hr;
  if (!rows || rows->cRows < 1 || rows->aRow[0].cValues < 2) {
    FreeProws(rows);
    return E_UNEXPECTED;
  }
  std::string unresolved = std::string("=") + mailbox;
  SPropValue vals[3]{};
  vals[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
  vals[0].Value.lpszA = unresolved.data();
  vals[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
  vals[1].Value.lpszA = const_cast<char*>(server);
  vals[2].ulPropTag = PR_PROFILE_CONNECT_FLAGS;
  vals[2].Value.l = 6;
  hr = svc.p->ConfigureMsgService(reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb), 0, 0, 3, vals);
  FreeProws(rows);
  return hr;
}

// As the connector opens another user's mailbox: through the session's first store, a store entry
// id for the private store of the server EXSRV1 and the mailbox, opened with administrative
// rights. Null (and the test failed) when the session has no store.
inline IMsgStore* OpenMailboxAsAdmin(IMAPISession* session, const char* mailbox) {
  Released<IMsgStore> any;
  {
    Released<IMAPITable> table;
    EXPECT_EQ(session->GetMsgStoresTable(0, &table.p), S_OK);
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    if (!rows || rows->cRows < 1) {
      ADD_FAILURE() << "the session has no store";
      FreeProws(rows);
      return nullptr;
    }
    EXPECT_EQ(session->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                                    MDB_NO_DIALOG | MAPI_BEST_ACCESS, &any.p),
              S_OK);
    FreeProws(rows);
  }
  if (!any.p) return nullptr;
  Released<IExchangeManageStore> manage;
  EXPECT_EQ(any.p->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage.p)), S_OK);
  if (!manage.p) return nullptr;
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  std::string serverDN = "/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB";
  EXPECT_EQ(manage.p->CreateStoreEntryID(serverDN.data(), const_cast<char*>(mailbox),
                                         OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &cb, &eid),
            S_OK);
  IMsgStore* store = nullptr;
  EXPECT_EQ(session->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &store), S_OK);
  MAPIFreeBuffer(eid);
  return store;
}

// A one-entry list of the name as MAPI requires it for ResolveName: the list and the property
// array each a buffer (FreePadrlist frees it).
inline LPADRLIST OneEntryList(const std::u16string& name) {
  void* list = nullptr;
  MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &list);
  auto* l = static_cast<LPADRLIST>(list);
  void* props = nullptr;
  MAPIAllocateBuffer(2 * sizeof(SPropValue), &props);
  auto* v = static_cast<LPSPropValue>(props);
  void* text = nullptr;
  MAPIAllocateMore(static_cast<ULONG>((name.size() + 1) * 2), props, &text);
  std::memcpy(text, name.c_str(), (name.size() + 1) * 2);
  v[0].ulPropTag = PR_DISPLAY_NAME_W;
  v[0].Value.lpszW = static_cast<LPWSTR>(text);
  v[1].ulPropTag = PR_RECIPIENT_TYPE;
  v[1].Value.l = MAPI_TO;
  l->cEntries = 1;
  l->aEntries[0].cValues = 2;
  l->aEntries[0].rgPropVals = v;
  return l;
}

// Resolves "=" + who through the session's address book into a one-entry list.
inline LPADRLIST ResolvedRecipient(IMAPISession* session, const std::u16string& who) {
  Released<IAddrBook> ab;
  EXPECT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab.p), S_OK);
  LPADRLIST l = OneEntryList(u"=" + who);
  if (ab.p) {
    EXPECT_EQ(ab.p->ResolveName(0, MAPI_UNICODE, nullptr, l), S_OK);
  }
  return l;
}

}  // namespace testsupport
