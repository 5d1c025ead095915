// Profiles made and checked as the profile administration does it, and the connector's logon.
#include "registry/registry.h"
#include "store_fixture.h"

using namespace mapi_test;

TEST_F(StoreTest, ConfiguredProfilePutsHomeServerAndUserInGlobalSection) {
  ASSERT_EQ(MakeProfile("QV Profile", "EXSRV1", "CORP\\qvsvc"), S_OK);
  auto session = Logon(u"QV Profile");
  ASSERT_TRUE(session);
  IMsgServiceAdmin* svc = nullptr;
  ASSERT_EQ(session->AdminServices(0, &svc), S_OK);
  Ptr<IMsgServiceAdmin> hold_svc(svc);
  IProfSect* sect = nullptr;
  ASSERT_EQ(svc->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &sect), S_OK);
  Ptr<IProfSect> hold_sect(sect);
  // KEEP_OPEN_READONLY leaves the section usable after the save, which the two property reads
  // below depend on.
  EXPECT_EQ(sect->SaveChanges(KEEP_OPEN_READONLY), S_OK);
  LPSPropValue home = nullptr, user = nullptr;
  ASSERT_EQ(HrGetOneProp(sect, PR_PROFILE_HOME_SERVER, &home), S_OK);
  ASSERT_EQ(HrGetOneProp(sect, PR_PROFILE_USER, &user), S_OK);
  // Value is a union, so lpszA may be read only when the tag's type is PT_STRING8.
  EXPECT_EQ(PROP_TYPE(home->ulPropTag), PT_STRING8);
  EXPECT_STREQ(home->Value.lpszA, "EXSRV1");
  EXPECT_STREQ(user->Value.lpszA, "qvsvc@corp.example");
  MAPIFreeBuffer(home);
  MAPIFreeBuffer(user);
}

// Here the server is given in lower case and the mailbox as an address, where other tests pass
// EXSRV1 and a domain account; both forms must give a profile that logs on.
TEST_F(StoreTest, LogonOpensDefaultStoreOutboxAndAddressBook) {
  ASSERT_EQ(MakeProfile("P", "exsrv1", "qvsvc@corp.example"), S_OK);
  auto session = Logon(u"P");
  ASSERT_TRUE(session);
  IMAPITable* stores = nullptr;
  ASSERT_EQ(session->GetMsgStoresTable(0, &stores), S_OK);
  Ptr<IMAPITable> hold_stores(stores);
  // Entry ID is the one column asked for, so it is lpProps[0] in the row. The restriction below
  // filters on PR_DEFAULT_STORE, which needn't be among the columns.
  SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
  SPropValue yes{};
  yes.ulPropTag = PR_DEFAULT_STORE;
  yes.Value.b = TRUE;
  SRestriction res{};
  res.rt = RES_PROPERTY;
  res.res.resProperty.relop = RELOP_EQ;
  res.res.resProperty.ulPropTag = PR_DEFAULT_STORE;
  res.res.resProperty.lpProp = &yes;
  LPSRowSet rows = nullptr;
  ASSERT_EQ(HrQueryAllRows(stores, reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, &rows), S_OK);
  // Exactly one store may be marked as default; with none, aRow[0] below would not exist.
  ASSERT_EQ(rows->cRows, 1u);
  IMsgStore* mdb = nullptr;
  ASSERT_EQ(session->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                                  reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                                  MDB_NO_DIALOG | MAPI_BEST_ACCESS, &mdb),
            S_OK);
  // The entry ID passed to OpenMsgStore points into these rows, so they are freed only after that
  // call.
  FreeProws(rows);
  Ptr<IMsgStore> store(mdb);
  ULONG type = 0;
  IUnknown* root = nullptr;
  // An entry ID of zero length stands for the root folder of the store.
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, &root), S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  root->Release();
  std::string outbox = GetBinaryProp(store.get(), PR_IPM_OUTBOX_ENTRYID);
  ASSERT_FALSE(outbox.empty());
  IUnknown* folder = nullptr;
  // The outbox is opened through the session, not the store it was read from, so its entry ID
  // alone has to lead to the right store.
  ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(outbox.size()), reinterpret_cast<LPENTRYID>(outbox.data()), nullptr,
                               MAPI_MODIFY, &type, &folder),
            S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  folder->Release();
  IAddrBook* ab = nullptr;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab), S_OK);
  ab->Release();
  EXPECT_EQ(session->Logoff(0, MAPI_LOGOFF_SHARED, 0), S_OK);
}

TEST_F(StoreTest, ProfileAdministrationFailuresHaveMapiResults) {
  struct Case {
    const char* server;
    const char* mailbox;
    HRESULT expected;
  } cases[] = {
      {"EXSRV1", "nobody", MAPI_E_NOT_FOUND},
      {"NOSUCHSERVER", "CORP\\ann", MAPI_E_NOT_FOUND},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbers the profiles in the order of the cases: bad0 has the unknown mailbox, bad1 the
    // unknown server.
    std::string name = "bad" + std::to_string(n++);
    EXPECT_EQ(MakeProfile(name.c_str(), c.server, c.mailbox), c.expected) << c.server << " " << c.mailbox;
  }
  IMAPISession* s = nullptr;
  // A profile whose configuration failed still exists by name, so logging on to bad0 reports it as
  // unconfigured, while a name that was never created fails as a logon.
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"bad0"), nullptr, kLogonFlags, &s), MAPI_E_UNCONFIGURED);
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"missing"), nullptr, kLogonFlags, &s), MAPI_E_LOGON_FAILED);
  EXPECT_EQ(s, nullptr);
}

TEST_F(StoreTest, ProfilesAreCreatedOnceRenamedAndDeleted) {
  IProfAdmin* admin = nullptr;
  ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
  Ptr<IProfAdmin> hold(admin);
  // The calls below leave out MAPI_UNICODE, so the names are read as narrow strings despite the
  // LPTSTR type.
  auto a = [](const char* s) { return reinterpret_cast<LPTSTR>(const_cast<char*>(s)); };
  EXPECT_EQ(admin->CreateProfile(a("One_tempz"), nullptr, 0, 0), S_OK);
  // Names that differ only in case are the same profile, so the second creation is refused; the
  // deletion of "one" further down relies on the same rule.
  EXPECT_EQ(admin->CreateProfile(a("one_TEMPZ"), nullptr, 0, 0), MAPI_E_NO_ACCESS);
  EXPECT_EQ(admin->RenameProfile(a("One_tempz"), nullptr, a("One"), 0, 0), S_OK);
  EXPECT_EQ(admin->DeleteProfile(a("One_tempz"), 0), MAPI_E_NOT_FOUND);
  EXPECT_EQ(admin->DeleteProfile(a("one"), 0), S_OK);
  IMsgServiceAdmin* svc = nullptr;
  EXPECT_EQ(admin->AdminServices(a("One"), nullptr, 0, 0, &svc), MAPI_E_NOT_FOUND);
}

TEST_F(StoreTest, LogonNeedsMapiInitialize) {
  ASSERT_EQ(MakeProfile("P", "EXSRV1", "CORP\\qvsvc"), S_OK);
  // The profile had to be made before this call. Since P exists, the failed logon below can come
  // only from the missing initialization.
  MAPIUninitialize();
  IMAPISession* s = nullptr;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"P"), nullptr, kLogonFlags, &s), MAPI_E_NOT_INITIALIZED);
  // Restores the initialization taken away above, so the test ends in the state it started in.
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
}

TEST_F(StoreTest, ProfilesLiveInTheRegistryOfTheRunningAccount) {
  ASSERT_EQ(MakeProfile("Reg Profile", "EXSRV1", "CORP\\qvsvc"), S_OK);
  HKEY key = nullptr;
  // The profile was made as "Reg Profile" and is opened here as "reg profile"; registry key names
  // ignore case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\TARVIX\\Veltrane\\MAPI\\Profiles\\reg profile", 0, KEY_READ,
                          &key),
            ERROR_SUCCESS);
  HKEY services = nullptr;
  EXPECT_EQ(RegOpenKeyExW(key, u"Services", 0, KEY_READ, &services), ERROR_SUCCESS);
  RegCloseKey(services);
  RegCloseKey(key);
  // A name that would reach another key is refused.
  IProfAdmin* admin = nullptr;
  ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
  EXPECT_EQ(admin->CreateProfile(reinterpret_cast<LPTSTR>(const_cast<char*>("..\\Other")), nullptr, 0, 0),
            MAPI_E_INVALID_PARAMETER);
  admin->Release();
}

TEST_F(StoreTest, ReconfiguredProfileRenamedFromItsTemporaryNameLogsOnToTheNewMailbox) {
  // As a reconfiguration does it: a temporary profile for the new mailbox, the old one
  // deleted, the temporary one renamed to the old name.
  ASSERT_EQ(MakeProfile("Shared", "EXSRV1", "CORP\\qvsvc"), S_OK);
  ASSERT_EQ(MakeProfile("Shared_tempz", "EXSRV1", "CORP\\ann"), S_OK);
  IProfAdmin* admin = nullptr;
  ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
  Ptr<IProfAdmin> hold(admin);
  auto a = [](const char* s) { return reinterpret_cast<LPTSTR>(const_cast<char*>(s)); };
  // Deleting first frees the name that the rename then takes.
  ASSERT_EQ(admin->DeleteProfile(a("Shared"), 0), S_OK);
  ASSERT_EQ(admin->RenameProfile(a("Shared_tempz"), nullptr, a("Shared"), 0, 0), S_OK);
  auto session = Logon(u"Shared");
  ASSERT_TRUE(session);
  IMsgServiceAdmin* svc = nullptr;
  ASSERT_EQ(session->AdminServices(0, &svc), S_OK);
  Ptr<IMsgServiceAdmin> hold_svc(svc);
  IProfSect* sect = nullptr;
  ASSERT_EQ(svc->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &sect), S_OK);
  Ptr<IProfSect> hold_sect(sect);
  LPSPropValue user = nullptr;
  ASSERT_EQ(HrGetOneProp(sect, PR_PROFILE_USER, &user), S_OK);
  // The address is ann's, not qvsvc's, which shows that the section came from the temporary
  // profile and nothing of the deleted one remained.
  EXPECT_STREQ(user->Value.lpszA, "ann@corp.example");
  MAPIFreeBuffer(user);
  IMAPITable* table = nullptr;
  ASSERT_EQ(svc->GetMsgServiceTable(0, &table), S_OK);
  Ptr<IMAPITable> hold_table(table);
  ULONG rows = 0;
  ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
  EXPECT_EQ(rows, 1u);  // the one message service came along
  IMAPISession* s = nullptr;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"Shared_tempz"), nullptr, kLogonFlags, &s), MAPI_E_LOGON_FAILED);
}

TEST_F(StoreTest, ProfileNameOf255CharactersIsKeptAndLogsOn) {
  // A registry key name may have at most 255 characters, and a profile's name is the name of its
  // key, so this is the longest that fits.
  std::string name(255, 'p');
  name[0] = 'Q';
  ASSERT_EQ(MakeProfile(name.c_str(), "EXSRV1", "CORP\\qvsvc"), S_OK);
  // Copying char by char into UTF-16 is correct because the name is plain ASCII.
  std::u16string wide(name.begin(), name.end());
  EXPECT_TRUE(Logon(wide.c_str()));
}
