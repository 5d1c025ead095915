// Voice mails submitted from the connector's Outbox and what the user's store then says.
#include "voice_fixture.h"

using namespace mapi_test;

namespace {
// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed open the
// caller gets a holder around null, which saved_data further down tests for.
Ptr<IMessage> OpenMessage(IMsgStore* store, const std::string& eid) {
  ULONG type = 0;
  IUnknown* unk = nullptr;
  EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                             &IID_IMessage, MAPI_BEST_ACCESS, &type, &unk),
            S_OK);
  EXPECT_EQ(type, MAPI_MESSAGE);
  return Ptr<IMessage>(static_cast<IMessage*>(unk));
}

// Asks the store instead of comparing bytes, because MAPI allows different entry ids to name the
// same object. The tests use it for folder ids that come from different sources, such as an event
// and a property.
bool Same(IMsgStore* store, const std::string& a, const std::string& b) {
  ULONG result = FALSE;
  EXPECT_EQ(store->CompareEntryIDs(static_cast<ULONG>(a.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(a.data())),
                                   static_cast<ULONG>(b.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(b.data())),
                                   0, &result),
            S_OK);
  return result == TRUE;
}

}  // namespace

// Follows one voice mail from the connector's Outbox to the user's Inbox: first the events and
// folder contents on both sides, then the properties of the delivered copy, then the attachment
// and its data.
TEST_F(VoiceTest, SubmittedVoiceMailArrivesWithEveryPropertyAndItsAttachment) {
  RecordingSink* own_sink = new RecordingSink;
  ULONG own_conn = 0;
  // A null entry id advises on the whole store, so new mail in any folder of the sender's mailbox
  // would show up in own_sink.
  ASSERT_EQ(own_store_->Advise(0, nullptr, fnevNewMail, own_sink, &own_conn), S_OK);
  std::string wav = WavBytes(50000);
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 41, wav), S_OK);

  auto mails = sink_->OfType(fnevNewMail);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].msg_class, u"IPM.Note");
  EXPECT_TRUE(mails[0].msg_flags & MSGFLAG_HASATTACH);
  EXPECT_FALSE(mails[0].msg_flags & MSGFLAG_READ);
  auto inbox = Inbox(user_store_.get());
  EXPECT_TRUE(Same(user_store_.get(), mails[0].parent, GetBinaryProp(inbox.get(), PR_ENTRYID)));
  EXPECT_TRUE(own_sink->Events().empty());  // nothing arrives in the sender's mailbox
  EXPECT_TRUE(MessageIds(outbox_.get()).empty());  // deleted after submit, not kept in Sent Items
  // Outbox and Sent Items are checked separately, since a submitted message could be left behind
  // in either.
  auto sent = OpenFolder(own_store_.get(), GetBinaryProp(own_store_.get(), PR_IPM_SENTMAIL_ENTRYID));
  EXPECT_TRUE(MessageIds(sent.get()).empty());

  auto msg = OpenMessage(user_store_.get(), mails[0].eid);
  SizedSPropTagArray(11, tags) = {11,
                                  {PR_MESSAGE_FLAGS, kVoiceMarker, kVoiceMailId, PR_ENTRYID, PR_PARENT_ENTRYID,
                                   PR_SUBJECT_W, PR_BODY_W, PR_IMPORTANCE, PR_SENSITIVITY, PR_REPLY_RECIPIENT_NAMES_W,
                                   PR_DELETE_AFTER_SUBMIT}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  // The warning is the expected result: ten of the eleven properties exist and the last,
  // PR_DELETE_AFTER_SUBMIT, does not. GetProps still returns one value for each tag, in the order
  // of the tags, so v[i] belongs to the i-th tag above.
  EXPECT_EQ(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 11u);
  EXPECT_EQ(v[0].Value.l & MSGFLAG_READ, 0);
  // The tag is compared as well as the value, because a missing named property would come back in
  // this slot with type PT_ERROR.
  EXPECT_EQ(v[1].ulPropTag, kVoiceMarker);
  EXPECT_EQ(std::u16string(v[1].Value.lpszW), u"VOICE");
  EXPECT_EQ(v[2].ulPropTag, kVoiceMailId);
  EXPECT_EQ(v[2].Value.l, 41);
  EXPECT_EQ(Bin(v[3].Value.bin), mails[0].eid);
  EXPECT_TRUE(Same(user_store_.get(), Bin(v[4].Value.bin), mails[0].parent));
  EXPECT_EQ(std::u16string(v[5].Value.lpszW), u"Voice mail from 201");
  EXPECT_EQ(std::u16string(v[6].Value.lpszW), u"Length: 12 s");
  EXPECT_EQ(v[7].Value.l, IMPORTANCE_HIGH);
  EXPECT_EQ(v[8].Value.l, SENSITIVITY_PRIVATE);
  EXPECT_EQ(std::u16string(v[9].Value.lpszW), u"Do not reply on this message");
  EXPECT_EQ(v[10].ulPropTag, CHANGE_PROP_TYPE(PR_DELETE_AFTER_SUBMIT, PT_ERROR));  // not on the delivered copy
  MAPIFreeBuffer(v);

  IAttach* att_raw = nullptr;
  // Attachment number 0 is the first attachment of the message.
  ASSERT_EQ(msg->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, &att_raw), S_OK);
  Ptr<IAttach> att(att_raw);
  SizedSPropTagArray(5, atags) = {
      5, {PR_ATTACH_FILENAME_W, PR_ATTACH_PATHNAME_W, PR_ATTACH_MIME_TAG_W, PR_ATTACH_METHOD, PR_RENDERING_POSITION}};
  // Plain S_OK here, unlike the message above, means that none of the five properties is missing.
  // n and v are reused, which is why v was freed before.
  ASSERT_EQ(att->GetProps(reinterpret_cast<LPSPropTagArray>(&atags), MAPI_UNICODE, &n, &v), S_OK);
  EXPECT_EQ(std::u16string(v[0].Value.lpszW), u"VoiceMail0042.wav");
  EXPECT_EQ(std::u16string(v[1].Value.lpszW), u"c:\\VoiceMail0042.wav");
  EXPECT_EQ(std::u16string(v[2].Value.lpszW), u"audio/x-wav");
  EXPECT_EQ(v[3].Value.l, static_cast<LONG>(ATTACH_BY_VALUE));
  EXPECT_EQ(v[4].Value.l, -1);
  MAPIFreeBuffer(v);
  IUnknown* unk = nullptr;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &unk), S_OK);
  Ptr<IStream> stream(static_cast<IStream*>(unk));
  // The buffer is 10 bytes longer than the data, so a stream that delivers too much would show in
  // got and in the comparison, not just one that delivers too little.
  std::string read(wav.size() + 10, '\0');
  ULONG got = 0;
  ASSERT_EQ(stream->Read(read.data(), static_cast<ULONG>(read.size()), &got), S_OK);
  read.resize(got);
  EXPECT_EQ(read, wav);
  // The subscription ends before the test gives up its own reference to the sink.
  own_store_->Unadvise(own_conn);
  own_sink->Release();
}

// Two sinks tell the cases apart: sink_ listens from the start, while late is advised between the
// first real change and a call that changes nothing. The expected counts of modified events are 1
// and 0 after that call, then 2 and 1 once the flag is cleared.
TEST_F(VoiceTest, ReadFlagChangeRaisesModifiedWithMessageFlagsOnlyWhenItChanges) {
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 7, WavBytes(100)), S_OK);
  std::string eid = sink_->OfType(fnevNewMail).at(0).eid;
  // Drops the events of the delivery, so that the counts below concern the read flag alone.
  sink_->Clear();
  // The user reads the message in their own client.
  auto owner = OwnerStore(u"ann@corp.example");
  auto msg = OpenMessage(owner.get(), eid);
  ASSERT_EQ(msg->SetReadFlag(0), S_OK);
  RecordingSink* late = new RecordingSink;
  ULONG late_conn = 0;
  ASSERT_EQ(user_store_->Advise(0, nullptr, 0x7E, late, &late_conn), S_OK);
  ASSERT_EQ(msg->SetReadFlag(0), S_OK);  // already read: nothing changes
  auto mods = sink_->OfType(fnevObjectModified);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].obj_type, MAPI_MESSAGE);
  EXPECT_EQ(mods[0].eid, eid);
  EXPECT_NE(std::find(mods[0].tags.begin(), mods[0].tags.end(), PR_MESSAGE_FLAGS), mods[0].tags.end());
  EXPECT_TRUE(late->Events().empty());  // advised after the change

  ASSERT_EQ(msg->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  EXPECT_EQ(sink_->OfType(fnevObjectModified).size(), 2u);
  EXPECT_EQ(late->OfType(fnevObjectModified).size(), 1u);
  LPSPropValue flags = nullptr;
  // Opened anew through the user_store_ object, not the owner's, to show that the cleared flag is
  // in the store and not just in msg.
  auto again = OpenMessage(user_store_.get(), eid);
  ASSERT_EQ(HrGetOneProp(again.get(), PR_MESSAGE_FLAGS, &flags), S_OK);
  EXPECT_EQ(flags->Value.l & MSGFLAG_READ, 0);
  MAPIFreeBuffer(flags);
  user_store_->Unadvise(late_conn);
  late->Release();
}

// A moved message gets a new entry id. The event has to link old and new id, the old id must stop
// opening, and the message must keep its named properties under the new one.
TEST_F(VoiceTest, MoveToDeletedItemsRaisesMovedWithOldAndNewIdsAndParents) {
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 9, WavBytes(10)), S_OK);
  std::string eid = sink_->OfType(fnevNewMail).at(0).eid;
  sink_->Clear();
  auto owner = OwnerStore(u"ann@corp.example");
  // The move is made through the owner's own store object, while the events are expected at the
  // sink of user_store_.
  auto inbox = Inbox(owner.get());
  std::string inbox_eid = GetBinaryProp(inbox.get(), PR_ENTRYID);
  std::string deleted_eid = GetBinaryProp(owner.get(), PR_IPM_WASTEBASKET_ENTRYID);
  auto deleted = OpenFolder(owner.get(), deleted_eid);
  SBinary bin;
  ENTRYLIST list = OneEntryList(&bin, eid);
  ASSERT_EQ(inbox->CopyMessages(&list, nullptr, deleted.get(), 0, nullptr, MESSAGE_MOVE), S_OK);

  auto moved = sink_->OfType(fnevObjectMoved);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].obj_type, MAPI_MESSAGE);
  EXPECT_EQ(moved[0].old_eid, eid);
  EXPECT_TRUE(Same(user_store_.get(), moved[0].old_parent, inbox_eid));
  EXPECT_TRUE(Same(user_store_.get(), moved[0].parent, deleted_eid));
  // This is where messages differ from folders: a folder keeps its id when it moves, as the folder
  // test below checks.
  EXPECT_NE(moved[0].eid, eid);
  EXPECT_TRUE(MessageIds(inbox.get()).empty());
  EXPECT_EQ(MessageIds(deleted.get()), std::vector<std::string>{moved[0].eid});
  ULONG type = 0;
  IUnknown* unk = nullptr;
  // The old id is gone for good as far as OpenEntry is concerned; the event's new id is the way to
  // the message.
  EXPECT_EQ(user_store_->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                   &IID_IMessage, MAPI_BEST_ACCESS, &type, &unk),
            MAPI_E_NOT_FOUND);
  auto msg = OpenMessage(user_store_.get(), moved[0].eid);
  LPSPropValue marker = nullptr;
  // kVoiceMarker is how a voice mail is recognised here, so it has to survive the move.
  ASSERT_EQ(HrGetOneProp(msg.get(), kVoiceMarker, &marker), S_OK);
  EXPECT_EQ(std::u16string(marker->Value.lpszW), u"VOICE");
  MAPIFreeBuffer(marker);
}

// Copies the message into a new folder and then deletes the original. In the copied event old_eid
// names the source and eid the copy; the deleted event has the removed message in eid.
TEST_F(VoiceTest, CopyAndDeleteRaiseCopiedAndDeleted) {
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 10, WavBytes(10)), S_OK);
  std::string eid = sink_->OfType(fnevNewMail).at(0).eid;
  sink_->Clear();
  auto owner = OwnerStore(u"ann@corp.example");
  auto inbox = Inbox(owner.get());
  auto subtree = OpenFolder(owner.get(), GetBinaryProp(owner.get(), PR_IPM_SUBTREE_ENTRYID));
  IMAPIFolder* saved_raw = nullptr;
  ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(u"Saved"), nullptr, nullptr, MAPI_UNICODE,
                                  &saved_raw),
            S_OK);
  Ptr<IMAPIFolder> saved(saved_raw);
  SBinary bin;
  ENTRYLIST list = OneEntryList(&bin, eid);
  // With flags 0 this is a copy, not a move, so the original stays in the Inbox and the same list
  // can be used for the delete below.
  ASSERT_EQ(inbox->CopyMessages(&list, nullptr, saved.get(), 0, nullptr, 0), S_OK);
  auto copied = sink_->OfType(fnevObjectCopied);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].old_eid, eid);
  EXPECT_EQ(MessageIds(saved.get()), std::vector<std::string>{copied[0].eid});
  ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  auto deleted = sink_->OfType(fnevObjectDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].eid, eid);
  // The message is already gone. Deleting it again gives a warning that not everything was done,
  // which is neither S_OK nor a failure code.
  EXPECT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), MAPI_W_PARTIAL_COMPLETION);
}

// The message is submitted straight after it is created, with no recipient added, so the missing
// recipients are the reason for the refusal.
TEST_F(VoiceTest, MessageWithoutRecipientsIsNotSubmitted) {
  IMessage* raw = nullptr;
  ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &raw), S_OK);
  Ptr<IMessage> msg(raw);
  EXPECT_EQ(msg->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
}

// The counterpart of the first test: this message is built by hand and does not set
// PR_DELETE_AFTER_SUBMIT, so after delivery one copy remains in Sent Items.
TEST_F(VoiceTest, SentItemsKeepsTheCopyWithoutDeleteAfterSubmit) {
  IMessage* raw = nullptr;
  ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &raw), S_OK);
  Ptr<IMessage> msg(raw);
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, recipients_), S_OK);
  ASSERT_EQ(msg->SubmitMessage(0), S_OK);
  auto sent = OpenFolder(own_store_.get(), GetBinaryProp(own_store_.get(), PR_IPM_SENTMAIL_ENTRYID));
  EXPECT_EQ(MessageIds(sent.get()).size(), 1u);
  EXPECT_EQ(sink_->OfType(fnevNewMail).size(), 1u);
}

// A folder with a message in it is moved to Deleted Items. Two further moves must be refused: the
// folder into itself and the Inbox out of its place.
TEST_F(VoiceTest, FolderMovedIntoDeletedItemsKeepsItsIdAndRaisesFolderMoved) {
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 11, WavBytes(10)), S_OK);
  auto owner = OwnerStore(u"ann@corp.example");
  auto inbox = Inbox(owner.get());
  auto subtree = OpenFolder(owner.get(), GetBinaryProp(owner.get(), PR_IPM_SUBTREE_ENTRYID));
  IMAPIFolder* saved_raw = nullptr;
  ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(u"Saved"), nullptr, nullptr, MAPI_UNICODE,
                                  &saved_raw),
            S_OK);
  Ptr<IMAPIFolder> saved(saved_raw);
  std::string saved_eid = GetBinaryProp(saved.get(), PR_ENTRYID);
  std::string msg_eid = MessageIds(inbox.get()).at(0);
  SBinary bin;
  ENTRYLIST list = OneEntryList(&bin, msg_eid);
  ASSERT_EQ(inbox->CopyMessages(&list, nullptr, saved.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  // Read again after the move, because moving the message into Saved gave it a new id and msg_eid
  // no longer opens it.
  std::string moved_msg = MessageIds(saved.get()).at(0);
  // The message move above raised an fnevObjectMoved too. Without this Clear the count of one
  // below would be wrong.
  sink_->Clear();

  std::string deleted_eid = GetBinaryProp(owner.get(), PR_IPM_WASTEBASKET_ENTRYID);
  auto deleted = OpenFolder(owner.get(), deleted_eid);
  // Source and destination are the same folder. The attempt comes after the Clear, so the single
  // event found below also proves that the refused move raised none.
  EXPECT_EQ(subtree->CopyFolder(static_cast<ULONG>(saved_eid.size()), reinterpret_cast<LPENTRYID>(saved_eid.data()),
                                nullptr, saved.get(), nullptr, 0, nullptr, FOLDER_MOVE),
            MAPI_E_FOLDER_CYCLE);
  ASSERT_EQ(subtree->CopyFolder(static_cast<ULONG>(saved_eid.size()), reinterpret_cast<LPENTRYID>(saved_eid.data()),
                                nullptr, deleted.get(), nullptr, 0, nullptr, FOLDER_MOVE),
            S_OK);
  auto moved = sink_->OfType(fnevObjectMoved);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].obj_type, MAPI_FOLDER);
  EXPECT_EQ(moved[0].eid, saved_eid);
  // Old and new id are equal for a folder, so a listener can tell what happened by comparing the
  // parents: from the subtree root to Deleted Items.
  EXPECT_EQ(moved[0].old_eid, saved_eid);
  EXPECT_TRUE(Same(user_store_.get(), moved[0].parent, deleted_eid));
  EXPECT_TRUE(Same(user_store_.get(), moved[0].old_parent, GetBinaryProp(subtree.get(), PR_ENTRYID)));
  // Opening is the check itself: OpenMessage expects S_OK for the id taken before the folder was
  // moved.
  auto msg = OpenMessage(user_store_.get(), moved_msg);  // messages inside keep their ids
  std::string inbox_eid = GetBinaryProp(inbox.get(), PR_ENTRYID);
  // The Inbox is one of the store's own folders, and moving it is refused with MAPI_E_NO_ACCESS.
  EXPECT_EQ(subtree->CopyFolder(static_cast<ULONG>(inbox_eid.size()), reinterpret_cast<LPENTRYID>(inbox_eid.data()),
                                nullptr, deleted.get(), nullptr, 0, nullptr, FOLDER_MOVE),
            MAPI_E_NO_ACCESS);
}

// An attachment's changes reach its message with the attachment's SaveChanges, not before; and
// each attachment object keeps its own view until it is saved.
TEST_F(VoiceTest, AttachmentChangesReachTheMessageOnlyWithTheirSaveChanges) {
  auto owner = OwnerStore(u"ann@corp.example");
  auto inbox = Inbox(owner.get());
  // Sets the attachment data on the object alone. The property value just points into bytes, which
  // the caller keeps alive for the length of the call.
  auto set_data = [](IAttach* att, const std::string& bytes) {
    SPropValue d = {};
    d.ulPropTag = PR_ATTACH_DATA_BIN;
    d.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
    return att->SetProps(1, &d, nullptr);
  };
  // Opens the message again by its id, so it returns what was last saved into the store and not
  // the pending view of an open object. A missing attachment gives a text that matches none of the
  // data, so the comparison fails with a readable message.
  auto saved_data = [&](const std::string& eid) {
    Ptr<IMessage> msg = OpenMessage(owner.get(), eid);
    IAttach* att = nullptr;
    if (!msg || msg->OpenAttach(0, nullptr, 0, &att) != S_OK) return std::string("(no attachment)");
    Ptr<IAttach> hold(att);
    return GetBinaryProp(att, PR_ATTACH_DATA_BIN);
  };
  // Three different contents, so each comparison tells which save it sees. The long first one is
  // replaced by a much shorter one, which would also reveal bytes left over at the end.
  const std::string one = WavBytes(70000), two = WavBytes(300), three = WavBytes(20000);
  IMessage* raw = nullptr;
  ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
  Ptr<IMessage> msg(raw);
  IAttach* att_raw = nullptr;
  ULONG num = 0;
  ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &att_raw), S_OK);
  Ptr<IAttach> att(att_raw);
  ASSERT_EQ(set_data(att.get(), one), S_OK);
  ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(set_data(att.get(), two), S_OK);  // not saved into the message yet
  // The attachment object shows its own unsaved change at once.
  EXPECT_EQ(GetBinaryProp(att.get(), PR_ATTACH_DATA_BIN), two);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  const std::string eid = GetBinaryProp(msg.get(), PR_ENTRYID);
  // The message was saved while two was still pending in the attachment object, so the store holds
  // one, the data of the attachment's last SaveChanges.
  EXPECT_EQ(saved_data(eid), one);
  // The order matters: the attachment is saved into the message first, then the message into the
  // store. The other way round the store would still hold one.
  ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(saved_data(eid), two);

  // Two objects on the one attachment of an opened message.
  ULONG type = 0;
  IUnknown* unk = nullptr;
  // Opened with MAPI_MODIFY instead of through OpenMessage, since this message is changed and
  // saved below.
  ASSERT_EQ(owner->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                             &IID_IMessage, MAPI_MODIFY, &type, &unk),
            S_OK);
  Ptr<IMessage> opened(static_cast<IMessage*>(unk));
  IAttach* x_raw = nullptr;
  IAttach* y_raw = nullptr;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, &x_raw), S_OK);
  Ptr<IAttach> x(x_raw);
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, &y_raw), S_OK);
  Ptr<IAttach> y(y_raw);
  ASSERT_EQ(set_data(y.get(), three), S_OK);
  ASSERT_EQ(y->SaveChanges(0), S_OK);
  // y has already saved three into the message, yet x still reads the data from when it was
  // opened.
  EXPECT_EQ(GetBinaryProp(x.get(), PR_ATTACH_DATA_BIN), two);
  // The message takes what y saved. x never calls SaveChanges, so its older view is not written
  // back over it.
  ASSERT_EQ(opened->SaveChanges(0), S_OK);
  EXPECT_EQ(saved_data(eid), three);
}

// Two message objects are open on one message and each changes something different. A save that
// wrote back the whole message as first read would undo the owner's read flag; the test shows that
// it writes just the changed property.
TEST_F(VoiceTest, SavingOneOpenMessageKeepsWhatAnotherChangedMeanwhile) {
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 12, WavBytes(10)), S_OK);
  std::string eid = sink_->OfType(fnevNewMail).at(0).eid;
  // The connector opens the arrived message; before it saves, the owner reads it.
  auto connector = OpenMessage(user_store_.get(), eid);
  auto owner_store = OwnerStore(u"ann@corp.example");
  auto owner = OpenMessage(owner_store.get(), eid);
  SPropValue when{};
  when.ulPropTag = PR_CLIENT_SUBMIT_TIME;
  // The low half comes first. The two halves differ, so the comparison at the end would notice if
  // they were swapped.
  when.Value.ft = {0x12345678, 0x01D00000};
  ASSERT_EQ(connector->SetProps(1, &when, nullptr), S_OK);
  // SetReadFlag takes effect without SaveChanges, so the connector's open message is out of date
  // from here on.
  ASSERT_EQ(owner->SetReadFlag(0), S_OK);
  // Removes the event of the owner's read flag, leaving the connector's save as the one source of
  // the modified event below.
  sink_->Clear();
  ASSERT_EQ(connector->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto mods = sink_->OfType(fnevObjectModified);
  ASSERT_EQ(mods.size(), 1u);
  // Exactly one tag: PR_MESSAGE_FLAGS in this list would mean that the save had touched the flags
  // as well.
  EXPECT_EQ(mods[0].tags, std::vector<ULONG>({PR_CLIENT_SUBMIT_TIME}));
  auto again = OpenMessage(user_store_.get(), eid);
  SizedSPropTagArray(2, tags) = {2, {PR_MESSAGE_FLAGS, PR_CLIENT_SUBMIT_TIME}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  ASSERT_EQ(again->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), S_OK);
  EXPECT_TRUE(v[0].Value.l & MSGFLAG_READ);  // the owner's read flag is not undone
  EXPECT_EQ(v[1].Value.ft.dwLowDateTime, 0x12345678u);
  EXPECT_EQ(v[1].Value.ft.dwHighDateTime, 0x01D00000u);
  MAPIFreeBuffer(v);
}

// Opens the same kind of folder, an Inbox, from two stores through one session. Just the one whose
// store this session had opened before is found; the id alone is not enough.
TEST_F(VoiceTest, SessionOpensEntriesOfEveryStoreItOpenedAndNoOthers) {
  // The user's store was opened through the session: its folders open through the session.
  std::string inbox = GetBinaryProp(Inbox(user_store_.get()).get(), PR_ENTRYID);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  // With a null interface id the provider picks the default interface for the object, and type
  // reports what was opened.
  ASSERT_EQ(session_->OpenEntry(static_cast<ULONG>(inbox.size()), reinterpret_cast<LPENTRYID>(inbox.data()), nullptr,
                                MAPI_MODIFY, &type, &unk),
            S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  unk->Release();
  // Bob's store was never opened in this session.
  auto bob = OwnerStore(u"bob@corp.example");
  std::string bob_inbox = GetBinaryProp(Inbox(bob.get()).get(), PR_ENTRYID);
  // unk still holds the pointer released above. It is reset so that the null check at the end says
  // something about the failing call.
  unk = nullptr;
  EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(bob_inbox.size()), reinterpret_cast<LPENTRYID>(bob_inbox.data()),
                                nullptr, MAPI_MODIFY, &type, &unk),
            MAPI_E_UNKNOWN_ENTRYID);
  EXPECT_EQ(unk, nullptr);
}

// Mail for a server that cannot be reached is accepted and held back, then delivered in the order
// of submission when the server returns.
TEST_F(VoiceTest, MailForAnUnreachableServerArrivesWhenItIsBack) {
  ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
  ASSERT_EQ(mapi::embedded::AddAccount({u"EU\\eve", u"Eve East", u"eve@eu.example", u"EXSRV2", false}), S_OK);
  auto eve = OwnerStore(u"eve@eu.example");
  RecordingSink* eve_sink = new RecordingSink;
  ULONG eve_conn = 0;
  ASSERT_EQ(eve->Advise(0, nullptr, fnevNewMail, eve_sink, &eve_conn), S_OK);
  // Resolved while the server can still be reached, so what the test covers is the delivery and
  // not the lookup of the name.
  LPADRLIST to_eve = ResolvedRecipient(session_.get(), u"EU\\eve");
  mapi::embedded::SetServerReachable(u"EXSRV2", false);
  // Submitting succeeds although the mail cannot be delivered yet, so the sender sees no error.
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), to_eve, 21, WavBytes(100)), S_OK);
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), to_eve, 22, WavBytes(100)), S_OK);
  EXPECT_TRUE(eve_sink->Events().empty());

  // The test does not wait after this call: both mails have to be delivered by the time the events
  // are read.
  mapi::embedded::SetServerReachable(u"EXSRV2", true);
  auto mails = eve_sink->OfType(fnevNewMail);
  ASSERT_EQ(mails.size(), 2u);
  auto ids = MessageIds(Inbox(eve.get()).get());
  // The ids are compared as a list, so the order of the events must match the order in the Inbox.
  ASSERT_EQ(ids, std::vector<std::string>({mails[0].eid, mails[1].eid}));
  for (LONG i = 0; i < 2; ++i) {
    auto msg = OpenMessage(eve.get(), ids[static_cast<size_t>(i)]);
    LPSPropValue id = nullptr;
    ASSERT_EQ(HrGetOneProp(msg.get(), kVoiceMailId, &id), S_OK);
    // The mails were submitted with ids 21 and 22, so i = 0 must give 21 and i = 1 must give 22.
    // Together with the list comparison this proves that the order of submission is kept.
    EXPECT_EQ(id->Value.l, 21 + i);
    MAPIFreeBuffer(id);
  }
  // This list was resolved by the test itself, unlike the fixture's recipients_, so the test has
  // to free it.
  FreePadrlist(to_eve);
  eve->Unadvise(eve_conn);
  eve_sink->Release();
}
