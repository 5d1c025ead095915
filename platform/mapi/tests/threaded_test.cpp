// The connector submits while the user reads and deletes, with the notification thread
// delivering to the connector's sink at the same time.
#include <thread>

#include "voice_fixture.h"

using namespace mapi_test;

// Runs the store under concurrent use and compares the totals afterwards. In the first test one
// thread submits mails while another, through its own logon, marks each one read and moves it to
// the deleted items; the sink must then hold one new-mail, one move and one modify event per mail.
// The second test lets a sink call back into the store from inside its own notification. Results
// gathered on other threads are checked only after a join or a flush.
TEST_F(VoiceTest, SubmitterUserAndNotificationThreadRunTogether) {
  constexpr int kMails = 20;
  std::atomic<bool> done{false};
  std::thread submitter([&] {
    for (int i = 0; i < kMails; ++i) EXPECT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, i, WavBytes(2000)), S_OK);
    done = true;
  });
  std::thread user([&] {
    auto owner = OwnerStore(u"ann@corp.example");
    auto inbox = Inbox(owner.get());
    auto deleted = OpenFolder(owner.get(), GetBinaryProp(owner.get(), PR_IPM_WASTEBASKET_ENTRYID));
    int handled = 0;
    while (handled < kMails) {
      auto ids = MessageIds(inbox.get());
      if (ids.empty()) {
        // The order matters: done is set after the last submit, so an inbox listed as empty after
        // done was seen leaves nothing to wait for. The first listing alone proves nothing, as a
        // mail may have arrived since. Leaving here with mails missing makes the count below fail
        // instead of looping forever.
        if (done && MessageIds(inbox.get()).empty()) break;
        std::this_thread::yield();
        continue;
      }
      for (auto& id : ids) {
        ULONG type = 0;
        IUnknown* unk = nullptr;
        if (owner->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage,
                             MAPI_BEST_ACCESS, &type, &unk) != S_OK)
          continue;
        Ptr<IMessage> msg(static_cast<IMessage*>(unk));
        EXPECT_EQ(msg->SetReadFlag(0), S_OK);
        SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
        // The list only points at the bytes of id, which must stay alive until CopyMessages
        // returns.
        ENTRYLIST list{1, &bin};
        EXPECT_EQ(inbox->CopyMessages(&list, nullptr, deleted.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
        ++handled;
      }
    }
    EXPECT_EQ(handled, kMails);
  });
  submitter.join();
  user.join();
  EXPECT_EQ(sink_->OfType(fnevNewMail).size(), static_cast<size_t>(kMails));
  EXPECT_EQ(sink_->OfType(fnevObjectMoved).size(), static_cast<size_t>(kMails));
  EXPECT_EQ(sink_->OfType(fnevObjectModified).size(), static_cast<size_t>(kMails));
  auto deleted = OpenFolder(user_store_.get(), GetBinaryProp(user_store_.get(), PR_IPM_WASTEBASKET_ENTRYID));
  EXPECT_EQ(MessageIds(deleted.get()).size(), static_cast<size_t>(kMails));
}

// A sink that works on the store from the notification thread, as the auto-delete sink does:
// it deletes every new message of the store it watches.
class DeletingSink final : public IMAPIAdviseSink {
 public:
  explicit DeletingSink(IMsgStore* store) : store_(store) { store_->AddRef(); }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the object, refs_ included, is gone after delete this.
    ULONG n = --refs_;
    if (n == 0) {
      store_->Release();
      delete this;
    }
    return n;
  }
  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION n) override {
    for (ULONG i = 0; i < cNotif; ++i) {
      // The info union holds newmail data only for this event type, so the type is tested before
      // any id is read.
      if (n[i].ulEventType != fnevNewMail) continue;
      ULONG type = 0;
      IUnknown* unk = nullptr;
      if (store_->OpenEntry(n[i].info.newmail.cbParentID, n[i].info.newmail.lpParentID, &IID_IMAPIFolder,
                            MAPI_BEST_ACCESS, &type, &unk) != S_OK)
        continue;
      SBinary bin{n[i].info.newmail.cbEntryID, reinterpret_cast<LPBYTE>(n[i].info.newmail.lpEntryID)};
      ENTRYLIST list{1, &bin};
      if (static_cast<IMAPIFolder*>(unk)->DeleteMessages(&list, 0, nullptr, 0) == S_OK) ++deleted;
      unk->Release();
    }
    return 0;
  }
  // Raised on the notification thread and read by the test thread, hence atomic.
  std::atomic<int> deleted{0};

 private:
  std::atomic<ULONG> refs_{1};
  IMsgStore* store_;
};

TEST_F(VoiceTest, SinkMayCallTheStoreFromTheNotificationThread) {
  auto* sink = new DeletingSink(user_store_.get());
  ULONG conn = 0;
  ASSERT_EQ(user_store_->Advise(0, nullptr, fnevNewMail, sink, &conn), S_OK);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, i, WavBytes(10)), S_OK);
  mapi::embedded::FlushNotifications();
  EXPECT_EQ(sink->deleted.load(), 5);
  EXPECT_TRUE(MessageIds(Inbox(user_store_.get()).get()).empty());
  ASSERT_EQ(user_store_->Unadvise(conn), S_OK);  // the store lets go of the sink
  mapi::embedded::FlushNotifications();
  // The count began at 1 for the creator. With the store's hold given up, this last release must
  // reach 0, which also destroys the sink.
  EXPECT_EQ(sink->Release(), 0u);
}
