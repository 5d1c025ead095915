// Restrictions on contents tables, PT_ERROR columns, injected faults and unreachable servers.
#include "voice_fixture.h"

using namespace mapi_test;

namespace {
SPropValue LongVal(ULONG tag, LONG v) {
  SPropValue p{};
  p.ulPropTag = tag;
  p.Value.l = v;
  return p;
}
// The value points to the caller's text, which must live as long as the value. The cast only
// satisfies the structure's non-const field.
SPropValue TextVal(ULONG tag, const char16_t* s) {
  SPropValue p{};
  p.ulPropTag = tag;
  p.Value.lpszW = const_cast<LPWSTR>(s);
  return p;
}
// The restriction keeps the pointer v, so the value must outlive it. The tag is taken from the
// value itself, so the two cannot disagree.
SRestriction Prop(ULONG relop, SPropValue* v) {
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty.relop = relop;
  r.res.resProperty.ulPropTag = v->ulPropTag;
  r.res.resProperty.lpProp = v;
  return r;
}
// Same lifetime rule as Prop; fuzzy picks full, prefix or substring matching and whether case
// counts.
SRestriction Content(ULONG fuzzy, SPropValue* v) {
  SRestriction r{};
  r.rt = RES_CONTENT;
  r.res.resContent.ulFuzzyLevel = fuzzy;
  r.res.resContent.ulPropTag = v->ulPropTag;
  r.res.resContent.lpProp = v;
  return r;
}
}  // namespace

// Puts three voice messages with mail ids 1, 2 and 3 in the user's inbox. The tests restrict,
// break or change that folder and mostly compare the mail ids that remain, which Ids reads through
// a new table.
class TableTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    const char16_t* subjects[] = {u"Voice mail from 201", u"Fax from 305", u"Voice mail from 207"};
    // The id doubles as the position of the subject: id 2 takes subjects[1], "Fax from 305", and
    // ids 1 and 3 are the two voice mails.
    for (LONG id = 1; id <= 3; ++id)
      ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, id, WavBytes(16), subjects[id - 1]), S_OK);
    inbox_ = Inbox(user_store_.get());
  }
  void TearDown() override {
    inbox_.reset();
    VoiceTest::TearDown();
  }
  // Mail ids of the rows the restriction leaves, in table order.
  std::vector<LONG> Ids(SRestriction* res, HRESULT expected = S_OK) {
    // A new table for each call means that no restriction from an earlier call is still in force.
    IMAPITable* t = nullptr;
    EXPECT_EQ(inbox_->GetContentsTable(MAPI_UNICODE | MAPI_DEFERRED_ERRORS, &t), S_OK);
    Ptr<IMAPITable> hold(t);
    // The mail id is the second column, which is why the rows below are read at lpProps[1].
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, kVoiceMailId}};
    EXPECT_EQ(t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
    // Callers that expect a refusal look only at this result and ignore the ids returned.
    EXPECT_EQ(t->Restrict(res, 0), expected);
    std::vector<LONG> ids;
    for (;;) {
      LPSRowSet rows = nullptr;
      // Rows are fetched two at a time, so the three messages come as two, then one, then an empty
      // set that ends the loop. This also checks that the table keeps its position between calls.
      if (t->QueryRows(2, 0, &rows) != S_OK || rows->cRows == 0) {
        FreeProws(rows);
        break;
      }
      for (ULONG i = 0; i < rows->cRows; ++i) ids.push_back(rows->aRow[i].lpProps[1].Value.l);
      // Each row set is an allocation of its own, the empty one included, and is freed before the
      // next is fetched.
      FreeProws(rows);
    }
    return ids;
  }
  Ptr<IMAPIFolder> inbox_;
};

// Builds one restriction of each kind and compares the mail ids it leaves, in table order.
// Restrictions point to their values and to one another, so all of them are locals that live until
// the loop at the end has run.
TEST_F(TableTest, ContentAndPropertyRestrictionsSelectRowsInStableOrder) {
  SPropValue two = LongVal(kVoiceMailId, 2), one = LongVal(kVoiceMailId, 1);
  SPropValue fax = TextVal(PR_SUBJECT_W, u"FAX FROM"), from = TextVal(PR_SUBJECT_W, u"Voice mail");
  SPropValue voice = TextVal(kVoiceMarker, u"VOICE"), lower = TextVal(kVoiceMarker, u"voice");
  SRestriction eq2 = Prop(RELOP_EQ, &two), gt1 = Prop(RELOP_GT, &one), eq1 = Prop(RELOP_EQ, &one);
  SRestriction sub = Content(FL_SUBSTRING | FL_IGNORECASE, &fax), prefix = Content(FL_PREFIX, &from);
  SRestriction full = Content(FL_FULLSTRING, &voice), case_sensitive = Content(FL_FULLSTRING, &lower);
  // The array holds copies of the two structures, but the copies still point to one and from.
  // Mails 2 and 3 have an id above 1, mails 1 and 3 have the prefix, so the AND leaves 3.
  SRestriction both[2] = {gt1, prefix};
  SRestriction and_res{};
  and_res.rt = RES_AND;
  and_res.res.resAnd = {2, both};
  SRestriction not_res{};
  not_res.rt = RES_NOT;
  // NOT refers to eq1 by address rather than holding a copy of it. Taking mail 1 away leaves 2 and
  // 3.
  not_res.res.resNot.lpRes = &eq1;
  SRestriction unread{};
  unread.rt = RES_BITMASK;
  // BMR_EQZ keeps the rows in which the masked bit is zero. Nothing has been read yet, so all
  // three stay.
  unread.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
  SRestriction exists{};
  exists.rt = RES_EXIST;
  exists.res.resExist.ulPropTag = PR_DELETE_AFTER_SUBMIT;
  // Flags the row computes (every message has its voice file attached), alone and mixed with a
  // stored property: such restrictions are checked on the row, not on the stored properties.
  SRestriction has_attach{}, no_attach{};
  has_attach.rt = no_attach.rt = RES_BITMASK;
  has_attach.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_HASATTACH};
  no_attach.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_HASATTACH};
  // The first branch matches mail 2 and the second matches nothing, because every message has an
  // attachment. The OR therefore leaves just 2.
  SRestriction either[2] = {eq2, no_attach};
  SRestriction or_res{};
  or_res.rt = RES_OR;
  or_res.res.resOr = {2, either};
  SRestriction not_attach{};
  not_attach.rt = RES_NOT;
  not_attach.res.resNot.lpRes = &has_attach;
  // Entry ids hold bytes above 0x7F: a binary prefix compares them as unsigned bytes.
  std::string first = MessageIds(inbox_.get()).at(0);
  SPropValue eid_prefix{}, eid_whole{};
  eid_prefix.ulPropTag = eid_whole.ulPropTag = PR_ENTRYID;
  // Without its last 8 bytes the first id is a prefix of all three messages' ids; the whole id,
  // just below, fits mail 1 alone.
  eid_prefix.Value.bin = {static_cast<ULONG>(first.size() - 8), reinterpret_cast<LPBYTE>(first.data())};
  eid_whole.Value.bin = {static_cast<ULONG>(first.size()), reinterpret_cast<LPBYTE>(first.data())};
  SRestriction same_provider = Content(FL_PREFIX, &eid_prefix), one_entry = Content(FL_FULLSTRING, &eid_whole);
  struct Case {
    const char* what;
    SRestriction* res;
    std::vector<LONG> ids;
  } cases[] = {
      {"none", nullptr, {1, 2, 3}},
      {"property equal", &eq2, {2}},
      {"substring ignoring case", &sub, {2}},
      {"prefix", &prefix, {1, 3}},
      {"full string", &full, {1, 2, 3}},
      {"full string is case-sensitive", &case_sensitive, {}},
      {"and", &and_res, {3}},
      {"not", &not_res, {2, 3}},
      {"bitmask", &unread, {1, 2, 3}},
      {"exist of a removed property", &exists, {}},
      {"bitmask on a computed flag", &has_attach, {1, 2, 3}},
      {"or of a stored property and a computed flag", &or_res, {2}},
      {"not of a computed flag", &not_attach, {}},
      {"binary prefix", &same_provider, {1, 2, 3}},
      {"binary whole", &one_entry, {1}},
  };
  // The label goes into the failure message, as the restriction itself would not print usefully.
  for (auto& c : cases) EXPECT_EQ(Ids(c.res), c.ids) << c.what;
  SRestriction comment{};
  comment.rt = RES_COMMENT;
  // A kind of restriction the table does not support is refused by Restrict itself, not treated as
  // matching everything or nothing.
  Ids(&comment, MAPI_E_TOO_COMPLEX);
  SPropValue no_bytes{};
  no_bytes.ulPropTag = PR_ENTRYID;
  // Claims four bytes but gives no pointer. The table has to refuse this as an invalid parameter
  // instead of reading through null.
  no_bytes.Value.bin = {4, nullptr};
  SRestriction bad_binary = Content(FL_PREFIX, &no_bytes);
  Ids(&bad_binary, MAPI_E_INVALID_PARAMETER);
}

TEST_F(TableTest, MissingColumnComesBackAsPtError) {
  IMAPITable* t = nullptr;
  ASSERT_EQ(inbox_->GetContentsTable(0, &t), S_OK);
  Ptr<IMAPITable> hold(t);
  // The MIME tag belongs to attachments, so a message row has no value for it.
  SizedSPropTagArray(2, cols) = {2, {kVoiceMailId, PR_ATTACH_MIME_TAG_W}};
  ASSERT_EQ(t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
  LPSRowSet rows = nullptr;
  ASSERT_EQ(t->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  // The column keeps its place in the row, with the property id unchanged and the type replaced by
  // PT_ERROR. Code that reads a row must check the tag first, because Value is a union and here
  // holds an error code.
  EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_MIME_TAG_W, PT_ERROR));
  EXPECT_EQ(rows->aRow[0].lpProps[1].Value.err, MAPI_E_NOT_FOUND);
  FreeProws(rows);
}

// Goes through the forms a fault can take. Its fields are the call, the result to return, a
// property to spoil with the error to put there, and the number of calls affected, where 0 means
// until cleared.
TEST_F(TableTest, InjectedFaultsFailWarnOrTurnAColumnIntoAnError) {
  using mapi::embedded::InjectFault;
  std::string eid = MessageIds(inbox_.get()).at(0);
  // The same open is tried twice below, once under the fault and once after it is used up.
  auto open = [&](IUnknown** unk) {
    ULONG type = 0;
    return user_store_->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                  &IID_IMessage, MAPI_BEST_ACCESS, &type, unk);
  };
  // A failure for the next call only.
  InjectFault({"IMsgStore::OpenEntry", MAPI_E_NETWORK_ERROR, 0, 0, 1});
  IUnknown* unk = nullptr;
  EXPECT_EQ(open(&unk), MAPI_E_NETWORK_ERROR);
  // A failed open must leave the out pointer null, or a caller could release something it never
  // received.
  EXPECT_EQ(unk, nullptr);
  ASSERT_EQ(open(&unk), S_OK);
  Ptr<IMessage> msg(static_cast<IMessage*>(unk));
  // A PT_ERROR column in GetProps, with the warning.
  InjectFault({"IMessage::GetProps", S_OK, kVoiceMailId, MAPI_E_NOT_ENOUGH_MEMORY, 1});
  // Used for GetProps and again for the table columns, so in both results the marker is at index 0
  // and the spoiled mail id at index 1.
  SizedSPropTagArray(2, tags) = {2, {kVoiceMarker, kVoiceMailId}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  // The result is a warning, not S_OK, yet the array is delivered and must be freed. The good
  // value beside the bad one stays usable.
  EXPECT_EQ(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(std::u16string(v[0].Value.lpszW), u"VOICE");
  EXPECT_EQ(v[1].ulPropTag, CHANGE_PROP_TYPE(kVoiceMailId, PT_ERROR));
  EXPECT_EQ(v[1].Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
  MAPIFreeBuffer(v);
  // A PT_ERROR column in a table row; QueryRows itself succeeds, as tables do.
  IMAPITable* table = nullptr;
  ASSERT_EQ(inbox_->GetContentsTable(0, &table), S_OK);
  Ptr<IMAPITable> hold_table(table);
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&tags), 0), S_OK);
  // Set after SetColumns, right before the call it is meant for. A count of 1 covers the whole
  // QueryRows call, so the column is an error in all three rows.
  InjectFault({"IMAPITable::QueryRows", S_OK, kVoiceMailId, MAPI_E_NOT_ENOUGH_MEMORY, 1});
  LPSRowSet rows = nullptr;
  ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 3u);
  for (ULONG r = 0; r < rows->cRows; ++r) {
    EXPECT_EQ(std::u16string(rows->aRow[r].lpProps[0].Value.lpszW), u"VOICE");
    EXPECT_EQ(rows->aRow[r].lpProps[1].ulPropTag, CHANGE_PROP_TYPE(kVoiceMailId, PT_ERROR));
    EXPECT_EQ(rows->aRow[r].lpProps[1].Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
  }
  FreeProws(rows);
  // A warning from a call that did its work.
  InjectFault({"IMessage::SetReadFlag", MAPI_W_PARTIAL_COMPLETION, 0, 0, 1});
  EXPECT_EQ(msg->SetReadFlag(0), MAPI_W_PARTIAL_COMPLETION);
  LPSPropValue flags = nullptr;
  // The flag is read back to show that the message really was marked as read, although the call
  // returned a warning.
  ASSERT_EQ(HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, &flags), S_OK);
  EXPECT_TRUE(flags->Value.l & MSGFLAG_READ);
  MAPIFreeBuffer(flags);
  // Every call, until cleared.
  InjectFault({"MAPI::MAPILogonEx", MAPI_E_LOGON_FAILED, 0, 0, 0});
  // Two attempts, because one failure could not tell a lasting fault from one that is used up
  // after a single call.
  for (int i = 0; i < 2; ++i) {
    IMAPISession* s = nullptr;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"Connector"), nullptr, kLogonFlags, &s), MAPI_E_LOGON_FAILED);
  }
  mapi::embedded::ClearFaults();
  EXPECT_TRUE(Logon(u"Connector"));
}

// While the server is away, objects opened earlier fail just as a new logon does. Once it is back,
// the same store and folder pointers work again without being reopened, and no message is lost.
TEST_F(TableTest, UnreachableServerFailsCallsUntilItIsBack) {
  mapi::embedded::SetServerReachable(u"EXSRV1", false);
  LPSPropValue v = nullptr;
  EXPECT_EQ(HrGetOneProp(user_store_.get(), PR_IPM_SUBTREE_ENTRYID, &v), MAPI_E_NETWORK_ERROR);
  IMAPITable* t = nullptr;
  EXPECT_EQ(inbox_->GetContentsTable(0, &t), MAPI_E_NETWORK_ERROR);
  IMAPISession* s = nullptr;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(u"Connector"), nullptr, kLogonFlags, &s), MAPI_E_NETWORK_ERROR);
  EXPECT_FALSE(mapi::embedded::IsServerReachable(u"EXSRV1"));
  mapi::embedded::SetServerReachable(u"EXSRV1", true);
  ASSERT_EQ(HrGetOneProp(user_store_.get(), PR_IPM_SUBTREE_ENTRYID, &v), S_OK);
  MAPIFreeBuffer(v);
  EXPECT_EQ(MessageIds(inbox_.get()).size(), 3u);
}

// Ann can open her own store and build an entry id for Bob's, but opening that id is refused. The
// rights are checked in OpenMsgStore, so a successful CreateStoreEntryID says nothing about
// access.
TEST_F(TableTest, OtherUsersMailboxNeedsAdministrativeRights) {
  ASSERT_EQ(MakeProfile("Ann", "EXSRV1", "CORP\\ann"), S_OK);
  auto session = Logon(u"Ann");
  IMsgStore* any = nullptr;
  std::string own_eid = GetBinaryProp(user_store_.get(), PR_ENTRYID);  // Ann's own store
  ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(own_eid.size()), reinterpret_cast<LPENTRYID>(own_eid.data()),
                                  nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, &any),
            S_OK);
  Ptr<IMsgStore> hold(any);
  IExchangeManageStore* manage = nullptr;
  ASSERT_EQ(any->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage)), S_OK);
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  // A std::string rather than a literal, as CreateStoreEntryID takes non-const character pointers.
  std::string dn = "/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB";
  ASSERT_EQ(manage->CreateStoreEntryID(dn.data(), const_cast<char*>("bob@corp.example"),
                                       OPENSTORE_USE_ADMIN_PRIVILEGE, &cb, &eid),
            S_OK);
  manage->Release();
  IMsgStore* bob = nullptr;
  EXPECT_EQ(session->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &bob), MAPI_E_NO_ACCESS);
  MAPIFreeBuffer(eid);
}

// The server in the entry id and the mailbox's home server both count. Bob through EXSRV1 opens;
// Eve through her own EXSRV2 is denied; Eve looked for on EXSRV1 is not found, as her mailbox is
// not there.
TEST_F(TableTest, AdministrativeRightsReachOnlyMailboxesOfTheirOwnServer) {
  ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
  ASSERT_EQ(mapi::embedded::AddAccount({u"EU\eve", u"Eve East", u"eve@eu.example", u"EXSRV2", false}), S_OK);
  IExchangeManageStore* manage = nullptr;
  ASSERT_EQ(own_store_->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage)), S_OK);
  Ptr<IExchangeManageStore> hold(manage);
  struct Case {
    const char* server_dn;
    const char* mailbox;
    HRESULT expected;
  } cases[] = {
      {"/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB", "bob@corp.example", S_OK},
      {"/CN=Configuration/CN=Servers/CN=EXSRV2/CN=Microsoft Private MDB", "eve@eu.example", MAPI_E_NO_ACCESS},
      {"/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB", "eve@eu.example", MAPI_E_NOT_FOUND},
  };
  for (const auto& c : cases) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    // All three ids can be built, even the one that pairs a mailbox with the wrong server; the
    // difference shows only when they are opened.
    ASSERT_EQ(manage->CreateStoreEntryID(const_cast<char*>(c.server_dn), const_cast<char*>(c.mailbox),
                                         OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &cb, &eid),
              S_OK);
    IMsgStore* store = nullptr;
    EXPECT_EQ(session_->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &store), c.expected) << c.mailbox;
    // Only the first case yields a store; in the others the pointer stays null.
    if (store) store->Release();
    MAPIFreeBuffer(eid);
  }
}

TEST_F(TableTest, ClearedMarkerIsSavedAndReportedWithItsTag) {
  // Index 1 is the second message in table order, mail id 2.
  std::string eid = MessageIds(inbox_.get()).at(1);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  ASSERT_EQ(user_store_->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr,
                                   MAPI_MODIFY, &type, &unk),
            S_OK);
  Ptr<IMessage> msg(static_cast<IMessage*>(unk));
  // Drops the events caused by the set-up, so that the single modification counted below comes
  // from this save.
  sink_->Clear();
  SPropValue empty = TextVal(kVoiceMarker, u"");
  ASSERT_EQ(HrSetOneProp(msg.get(), &empty), S_OK);
  // Setting a property changes only the open message; the store is changed, and the event sent, by
  // the save.
  ASSERT_EQ(msg->SaveChanges(0), S_OK);
  auto mods = sink_->OfType(fnevObjectModified);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].tags, std::vector<ULONG>({kVoiceMarker}));  // not PR_MESSAGE_FLAGS
  SPropValue voice = TextVal(kVoiceMarker, u"VOICE");
  SRestriction full = Content(FL_FULLSTRING, &voice);
  // The empty marker no longer equals "VOICE", so mail 2 drops out and 1 and 3 remain.
  EXPECT_EQ(Ids(&full), std::vector<LONG>({1, 3}));
}

// Leaving the mailbox out, as a null pointer or as an empty string, selects the public store of
// the server named in the DN. Both forms are opened in turn, and their store ids are compared at
// the end.
TEST_F(TableTest, StoreEntryIdWithoutMailboxOpensTheServersPublicStore) {
  IExchangeManageStore* manage = nullptr;
  ASSERT_EQ(own_store_->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage)), S_OK);
  Ptr<IExchangeManageStore> hold(manage);
  std::string dn = "/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB";
  std::vector<std::string> store_ids;
  // The cast gives both list elements the type const char*; a bare nullptr beside a literal would
  // not let the list's type be deduced.
  for (const char* mailbox : {static_cast<const char*>(nullptr), ""}) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    ASSERT_EQ(manage->CreateStoreEntryID(dn.data(), const_cast<char*>(mailbox),
                                         OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP | OPENSTORE_PUBLIC,
                                         &cb, &eid),
              S_OK);
    IMsgStore* raw = nullptr;
    ASSERT_EQ(session_->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &raw), S_OK);
    MAPIFreeBuffer(eid);
    Ptr<IMsgStore> pub(raw);
    LPSPropValue name = nullptr;
    ASSERT_EQ(HrGetOneProp(pub.get(), PR_DISPLAY_NAME_W, &name), S_OK);
    EXPECT_EQ(std::u16string(name->Value.lpszW), u"Public Folders");
    MAPIFreeBuffer(name);
    ULONG type = 0;
    IUnknown* root = nullptr;
    // An entry id of zero length asks for the root folder of the store.
    ASSERT_EQ(pub->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, &root), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    root->Release();
    // The id is read from the opened store, not taken from the one passed in, so the comparison is
    // about what was actually opened.
    store_ids.push_back(GetBinaryProp(pub.get(), PR_ENTRYID));
    ULONG flags = LOGOFF_NO_WAIT;
    EXPECT_EQ(pub->StoreLogoff(&flags), S_OK);
  }
  ULONG same = FALSE;
  auto* first = reinterpret_cast<LPENTRYID>(store_ids[0].data());
  auto* second = reinterpret_cast<LPENTRYID>(store_ids[1].data());
  // Two entry ids can differ in their bytes and still name the same object, so the session is
  // asked instead of comparing the strings.
  ASSERT_EQ(session_->CompareEntryIDs(static_cast<ULONG>(store_ids[0].size()), first,
                                      static_cast<ULONG>(store_ids[1].size()), second, 0, &same),
            S_OK);
  EXPECT_EQ(same, static_cast<ULONG>(TRUE));  // one public store per server
  // The public store is no account: the address book does not list it.
  EXPECT_EQ(mapi::embedded::ListAccounts().size(), 3u);
  // A server that does not exist has none.
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  std::string other = "/CN=Configuration/CN=Servers/CN=NOSUCH/CN=Microsoft Private MDB";
  // An id can be built even for a server that does not exist; the open below is what reports
  // MAPI_E_NOT_FOUND.
  ASSERT_EQ(manage->CreateStoreEntryID(other.data(), nullptr, OPENSTORE_PUBLIC, &cb, &eid), S_OK);
  IMsgStore* none = nullptr;
  EXPECT_EQ(session_->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &none), MAPI_E_NOT_FOUND);
  MAPIFreeBuffer(eid);
}
