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
    return Ptr<IMsgStore>(testsupport::OpenMailboxAsAdmin(session_.get(), mailbox));
  }

  // Lets go of everything, closes the store and opens it again from its files; the connector's
  // session and the user's advised store come back (the Outbox does not).
  void ReopenFromFiles() {
    user_store_->Unadvise(connection_);
    user_store_.reset();
    own_store_.reset();
    outbox_.reset();
    session_.reset();
    mapi::embedded::CloseStore();
    ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
    session_ = Logon(u"Connector");
    ASSERT_TRUE(session_);
    user_store_ = OpenUserStore("ann@corp.example");
    ASSERT_EQ(user_store_->Advise(0, nullptr, 0x7E, sink_, &connection_), S_OK);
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
