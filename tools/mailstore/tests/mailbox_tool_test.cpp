// The user acts on a delivered voice mail through the tool; the watcher of the mailbox sees it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "mailstore/mailbox_tool.h"
#include "mailstore_fixture.h"
#include "mapi/embedded_store.h"
#include "win32/root.h"

namespace {

// These must equal the tags in mailbox_tool.cpp, because the test submits its message with them
// and the tool recognizes a voice mail by them.
constexpr ULONG kVoiceMarker = 0x6810001F;
constexpr ULONG kVoiceMailId = 0x68110003;

// Records what the store reports to a watcher. The store may call it from another thread, so the
// mutex guards both the list of event types and the flag count.
class CountingSink final : public mailstore_test::SinkBase {
 public:
  ULONG OnNotify(ULONG c, LPNOTIFICATION n) override {
    std::lock_guard<std::mutex> guard(mu_);
    // One call can carry several notifications, so an entry is kept for each of them and not for
    // each call.
    for (ULONG i = 0; i < c; ++i) types_.push_back(n[i].ulEventType);
    flag_changes_ += mailstore_test::FlagChanges(c, n);
    return 0;
  }
  size_t Count(ULONG type) {
    // Flushes first so that events raised by the last command are counted. It happens before
    // taking the lock because OnNotify takes the same mutex, and a delivery during the flush would
    // otherwise wait for this method.
    mapi::embedded::FlushNotifications();
    std::lock_guard<std::mutex> guard(mu_);
    return std::count(types_.begin(), types_.end(), type);
  }
  int FlagChanges() {
    mapi::embedded::FlushNotifications();
    std::lock_guard<std::mutex> guard(mu_);
    return flag_changes_;
  }

 private:
  std::mutex mu_;
  std::vector<ULONG> types_;
  int flag_changes_ = 0;
};

class MailboxToolTest : public ::testing::Test {
 protected:
  // Prepares a temporary root, one server, an administrator account that sends and the owner Ann,
  // then watches Ann's mailbox through a store object separate from the ones the tool opens. The
  // root comes first because the commands run without --store.
  void SetUp() override {
    root_ = mailstore_test::PointRootAtTempDir("/tmp/mailstore-test-XXXXXX");
    ASSERT_FALSE(root_.empty());
    // Administration through the command line, as an operator does it.
    ASSERT_EQ(Run({"add-server", "EXSRV1"}), 0);
    ASSERT_EQ(Run({"add-account", "--server", "EXSRV1", "--account", "CORP\\qvsvc", "--smtp", "qvsvc@corp.example",
                   "--name", "Voice Service", "--admin"}),
              0);
    ASSERT_EQ(Run({"add-account", "--server", "EXSRV1", "--account", "CORP\\ann", "--smtp", "ann@corp.example",
                   "--name", "Ann Archer"}),
              0);
    ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"ann@corp.example", &watched_), S_OK);
    sink_ = new CountingSink;
    // The event mask must include the kinds the tests count, among them fnevObjectMoved and
    // fnevObjectDeleted.
    ASSERT_EQ(watched_->Advise(0, nullptr, 0x7E, sink_, &conn_), S_OK);
  }
  // Takes things down in reverse: the subscription ends while the store object still exists, then
  // the references go, then the store is closed, and only then are its files removed.
  void TearDown() override {
    watched_->Unadvise(conn_);
    watched_->Release();
    sink_->Release();
    mapi::embedded::CloseStore();
    std::filesystem::remove_all(root_);
  }
  int Run(std::vector<std::string> args) {
    // Cleared on each run because RunCommand appends, so a test sees only the output of the latest
    // command.
    out_.clear();
    err_.clear();
    return mailstore::RunCommand(args, &out_, &err_);
  }

  // A voice-mail-like message from the service's Outbox to Ann.
  void SubmitVoiceMail(const std::string& wav) {
    // Logs on as the service and sends through its Outbox, so the message reaches Ann by delivery
    // and not by being written into her Inbox. The ASSERT macros return from the function on
    // failure, which is why it returns void and the caller goes on unless it checks.
    IMsgStore* store = nullptr;
    ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"qvsvc@corp.example", &store), S_OK);
    LPSPropValue outbox = nullptr;
    ASSERT_EQ(HrGetOneProp(store, PR_IPM_OUTBOX_ENTRYID, &outbox), S_OK);
    ULONG type = 0;
    IUnknown* unk = nullptr;
    ASSERT_EQ(store->OpenEntry(outbox->Value.bin.cb, reinterpret_cast<LPENTRYID>(outbox->Value.bin.lpb), nullptr,
                               MAPI_MODIFY, &type, &unk),
              S_OK);
    MAPIFreeBuffer(outbox);
    auto* folder = static_cast<IMAPIFolder*>(unk);
    IMessage* msg = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &msg), S_OK);
    SPropValue v[4]{};
    v[0].ulPropTag = PR_SUBJECT_W;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"Voice mail from 201");
    v[1].ulPropTag = kVoiceMarker;
    v[1].Value.lpszW = const_cast<LPWSTR>(u"VOICE");
    v[2].ulPropTag = kVoiceMailId;
    v[2].Value.l = 41;
    // Asks for the sender's copy to be removed after sending, so none is kept on the service's
    // side.
    v[3].ulPropTag = PR_DELETE_AFTER_SUBMIT;
    v[3].Value.b = TRUE;
    ASSERT_EQ(msg->SetProps(4, v, nullptr), S_OK);
    SPropValue r[3]{};
    r[0].ulPropTag = PR_DISPLAY_NAME_W;
    r[0].Value.lpszW = const_cast<LPWSTR>(u"Ann Archer");
    r[1].ulPropTag = PR_EMAIL_ADDRESS_W;
    r[1].Value.lpszW = const_cast<LPWSTR>(u"ann@corp.example");
    r[2].ulPropTag = PR_RECIPIENT_TYPE;
    r[2].Value.l = MAPI_TO;
    ADRLIST list{1, {{0, 3, r}}};
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
    IAttach* att = nullptr;
    ULONG num = 0;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &att), S_OK);
    SPropValue a[3]{};
    a[0].ulPropTag = PR_ATTACH_DATA_BIN;
    a[0].Value.bin = {static_cast<ULONG>(wav.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(wav.data()))};
    a[1].ulPropTag = PR_ATTACH_FILENAME_W;
    a[1].Value.lpszW = const_cast<LPWSTR>(u"VoiceMail0042.wav");
    a[2].ulPropTag = PR_ATTACH_MIME_TAG_W;
    a[2].Value.lpszW = const_cast<LPWSTR>(u"audio/x-wav");
    ASSERT_EQ(att->SetProps(3, a, nullptr), S_OK);
    // An attachment becomes part of the message only once its own changes are saved, so this has
    // to come before SubmitMessage.
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    att->Release();
    ASSERT_EQ(msg->SubmitMessage(0), S_OK);
    msg->Release();
    folder->Release();
    store->Release();
  }

  std::string root_, out_, err_;
  IMsgStore* watched_ = nullptr;
  CountingSink* sink_ = nullptr;
  ULONG conn_ = 0;
};

}  // namespace

TEST_F(MailboxToolTest, ShowsSubmittedVoiceMailWithItsAttachment) {
  std::string wav(3000, '\0');
  // Because 13 is odd, each run of 256 bytes contains every byte value once, including zero and
  // line breaks; byte 20 is 260, stored as 4. Any text conversion on the way to the saved file
  // would show in the comparison at the end.
  for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i * 13);
  SubmitVoiceMail(wav);
  ASSERT_EQ(Run({"list", "ann@corp.example"}), 0) << err_;
  // The sender was not set on the message, so the name expected here is the display name of the
  // service's account.
  EXPECT_NE(out_.find("1\tunread\t@\tVoice Service\tVoice mail from 201\t[voice mail 41]"), std::string::npos) << out_;
  // Names the same mailbox by its account instead of its address, so both forms are covered.
  ASSERT_EQ(Run({"show", "CORP\\ann", "Inbox", "1"}), 0) << err_;
  EXPECT_NE(out_.find("Voice mail: 41"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Attachment 0: VoiceMail0042.wav (audio/x-wav, 3000 bytes)"), std::string::npos) << out_;
  EXPECT_NE(out_.find("0x6810001F \"VOICE\""), std::string::npos) << out_;
  EXPECT_NE(out_.find("0x68110003 41"), std::string::npos) << out_;
  std::string file = root_ + "/saved.wav";
  // No attachment number is given, so the default of 0 is used, which matches the "Attachment 0"
  // shown above.
  ASSERT_EQ(Run({"save-attachment", "ann@corp.example", "Inbox", "1", file}), 0) << err_;
  std::ifstream in(file, std::ios::binary);
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_EQ(saved.str(), wav);
}

TEST_F(MailboxToolTest, ReadTrashAndDeleteRaiseWhatTheWatcherNeeds) {
  SubmitVoiceMail("RIFF");
  ASSERT_EQ(Run({"read", "ann@corp.example", "Inbox", "1"}), 0) << err_;
  // The message arrives unread, so marking it read is one change and marking it unread again is
  // the second.
  EXPECT_EQ(sink_->FlagChanges(), 1);
  ASSERT_EQ(Run({"unread", "ann@corp.example", "Inbox", "1"}), 0) << err_;
  EXPECT_EQ(sink_->FlagChanges(), 2);
  ASSERT_EQ(Run({"mkfolder", "ann@corp.example", "", "Saved"}), 0) << err_;
  ASSERT_EQ(Run({"move", "ann@corp.example", "Inbox", "1", "Saved"}), 0) << err_;
  // The message is number 1 again because it is the only one in Saved.
  ASSERT_EQ(Run({"trash", "ann@corp.example", "Saved", "1"}), 0) << err_;
  // The two events are the move from Inbox to Saved and the one from Saved to Deleted Items.
  EXPECT_EQ(sink_->Count(fnevObjectMoved), 2u);
  ASSERT_EQ(Run({"folders", "ann@corp.example"}), 0) << err_;
  // Still unread, since the unread command came last and neither move touched that flag.
  EXPECT_NE(out_.find("Deleted Items\t1 messages, 1 unread"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Saved\t0 messages"), std::string::npos) << out_;
  ASSERT_EQ(Run({"move-folder", "ann@corp.example", "Saved", "Deleted Items"}), 0) << err_;
  // Moving a folder raises the same kind of event as moving a message, so the count goes from 2 to
  // 3.
  EXPECT_EQ(sink_->Count(fnevObjectMoved), 3u);
  ASSERT_EQ(Run({"folders", "ann@corp.example"}), 0) << err_;
  EXPECT_NE(out_.find("Deleted Items/Saved"), std::string::npos) << out_;
  ASSERT_EQ(Run({"delete", "ann@corp.example", "Deleted Items", "1"}), 0) << err_;
  EXPECT_EQ(sink_->Count(fnevObjectDeleted), 1u);
  // The listing is empty although Saved now lies inside, because list shows the messages of one
  // folder and does not descend.
  ASSERT_EQ(Run({"list", "ann@corp.example", "Deleted Items"}), 0);
  EXPECT_EQ(out_, "");
}

TEST_F(MailboxToolTest, BadCommandsAndUnknownMailboxesAreRefused) {
  // Status 2 stands for a command line that is refused as such, 1 for one that is well formed but
  // cannot be carried out. "x1" and "1" show the difference: the first is no number, the second is
  // one but the Inbox is empty.
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{}, 2},
      {{"frobnicate", "x"}, 2},
      {{"show", "ann@corp.example", "Inbox", "x1"}, 2},
      {{"show", "ann@corp.example", "Inbox", "1"}, 1},
      {{"list", "nobody@corp.example"}, 1},
      {{"list", "ann@corp.example", "No Such Folder"}, 1},
      {{"add-account", "--server", "NOPE", "--account", "X\\y", "--smtp", "y@x"}, 1},
  };
  for (auto& c : cases) EXPECT_EQ(Run(c.args), c.rc) << (c.args.empty() ? "" : c.args[0]);
}

// The down state has to outlast the command that set it, since each Run opens the store anew. The
// code searched for is in the form HrText prints, and the same list command works again after
// server-up.
TEST_F(MailboxToolTest, ServerDownRefusesTheOwnerUntilItIsUp) {
  ASSERT_EQ(Run({"server-down", "EXSRV1"}), 0);
  EXPECT_EQ(Run({"list", "ann@corp.example"}), 1);
  EXPECT_NE(err_.find("0x80040115"), std::string::npos) << err_;
  ASSERT_EQ(Run({"server-up", "EXSRV1"}), 0);
  EXPECT_EQ(Run({"list", "ann@corp.example"}), 0);
}
