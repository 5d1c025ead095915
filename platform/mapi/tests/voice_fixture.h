// The connector's side of a voice mail: its profile's session and Outbox, and the user's store
// opened with administrative rights and advised as the mailbox does it.
#pragma once

#include "voicemail.h"

namespace mapi_test {

class VoiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(MakeProfile("Connector", "EXSRV1", "CORP\\qvsvc"), S_OK);
    session_ = Logon(u"Connector");
    ASSERT_TRUE(session_);
    own_store_ = OpenUserStore("qvsvc@corp.example");
    std::string outbox = GetBinaryProp(own_store_.get(), PR_IPM_OUTBOX_ENTRYID);
    ULONG type = 0;
    IUnknown* unk = nullptr;
    ASSERT_EQ(session_->OpenEntry(static_cast<ULONG>(outbox.size()), reinterpret_cast<LPENTRYID>(outbox.data()), nullptr,
                                  MAPI_MODIFY, &type, &unk),
              S_OK);
    outbox_.reset(static_cast<IMAPIFolder*>(unk));
    user_store_ = OpenUserStore("ann@corp.example");
    sink_ = new RecordingSink;
    ASSERT_EQ(user_store_->Advise(0, nullptr, 0x7E, sink_, &connection_), S_OK);
    recipients_ = ResolvedRecipient(session_.get(), u"CORP\\ann");
  }
  void TearDown() override {
    if (user_store_) user_store_->Unadvise(connection_);
    if (sink_) sink_->Release();
    FreePadrlist(recipients_);
    outbox_.reset();
    user_store_.reset();
    own_store_.reset();
    session_.reset();
    StoreTest::TearDown();
  }

  // As the connector opens another user's mailbox: a store entry id for the server's private
  // store and the mailbox, opened with administrative rights.
  Ptr<IMsgStore> OpenUserStore(const char* mailbox) {
    Ptr<IMsgStore> any;
    {
      std::u16string eid_text;
      IMAPITable* t = nullptr;
      EXPECT_EQ(session_->GetMsgStoresTable(0, &t), S_OK);
      Ptr<IMAPITable> hold(t);
      SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
      LPSRowSet rows = nullptr;
      EXPECT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
      IMsgStore* s = nullptr;
      EXPECT_EQ(session_->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                                       reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                                       MDB_NO_DIALOG | MAPI_BEST_ACCESS, &s),
                S_OK);
      FreeProws(rows);
      any.reset(s);
    }
    IExchangeManageStore* manage = nullptr;
    EXPECT_EQ(any->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage)), S_OK);
    Ptr<IExchangeManageStore> hold_manage(manage);
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    std::string server_dn = "/CN=Configuration/CN=Servers/CN=EXSRV1/CN=Microsoft Private MDB";
    EXPECT_EQ(manage->CreateStoreEntryID(server_dn.data(), const_cast<char*>(mailbox),
                                         OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &cb, &eid),
              S_OK);
    IMsgStore* s = nullptr;
    EXPECT_EQ(session_->OpenMsgStore(0, cb, eid, nullptr, 0xB1, &s), S_OK);
    MAPIFreeBuffer(eid);
    return Ptr<IMsgStore>(s);
  }

  static std::string NotificationEid(const RecordedEvent& e) { return e.eid; }

  Ptr<IMAPISession> session_;
  Ptr<IMsgStore> own_store_, user_store_;
  Ptr<IMAPIFolder> outbox_;
  RecordingSink* sink_ = nullptr;
  ULONG connection_ = 0;
  LPADRLIST recipients_ = nullptr;
};

}  // namespace mapi_test
