// The mailbox once synchronised: new voice mails asked for and delivered, what a failed delivery
// reports, and the read and deleted state kept in step both ways, with Ann acting on her own
// mailbox (in this process and from the mailstore tool in another).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "connector_fixture.h"
#include "wav_support.h"
#include "win32/testclock.h"
#include "win32/time.h"

extern char** environ;

using namespace extest;
using ::testing::PrintToString;

namespace {

std::vector<uint8_t> Wav(size_t n = 800) {
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 13 + 5);
  return wavtest::MakeMuLawWav(s);
}

class InStep : public ConnectorTest {
 protected:
  // The KX list with these voice mails (none: empty) and its end; what that sent is returned.
  std::vector<Sent> Synchronized() {
    NoMore();
    return Drain();
  }

  // A voice mail asked for after the synchronisation and delivered; its message's entry id.
  std::string Delivered(ULONG nMailId, LONG nState = VMS_UNREAD, LONG nSequence = 1) {
    Info(nMailId, nState, nSequence);
    Data(nMailId, MT_VOICEMAIL, Wav());
    std::vector<Sent> sent = Drain();
    EXPECT_EQ(sent.size(), 2u) << PrintToString(sent);
    VoiceMailRecord* r = Record(nMailId);
    EXPECT_TRUE(r && r->m_nState == VRS_DELIVERED);
    return r ? std::string(reinterpret_cast<const char*>(r->m_eidMessage.bytes), r->m_eidMessage.cb) : std::string();
  }

  // A voice mail of the KX list bound to a message in folder by the synchronisation.
  std::string Bound(const std::string& folder, ULONG nMailId, bool bRead = false) {
    std::string eid = Seed(folder, static_cast<LONG>(nMailId), {1000, 1}, bRead);
    Info(nMailId, bRead ? VMS_READ : VMS_UNREAD, 1, u"exists");
    return eid;
  }

  Ptr<IMessage> OwnerMessage(const std::string& eid) { return OpenMessage(eid, m_owner.get()); }

  void OwnerMove(const std::string& eid, const std::string& from, const std::string& to, bool bMove = true) {
    auto src = Folder(from);
    auto dst = Folder(to);
    SBinary bin{Cb(eid), reinterpret_cast<LPBYTE>(const_cast<char*>(eid.data()))};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(src->CopyMessages(&list, nullptr, dst.get(), 0, nullptr, bMove ? MESSAGE_MOVE : 0), S_OK);
  }
  void OwnerMoveFolder(const std::string& eid, const std::string& from, const std::string& to) {
    auto src = Folder(from);
    auto dst = Folder(to);
    ASSERT_EQ(src->CopyFolder(Cb(eid), Eid(eid), nullptr, dst.get(), nullptr, 0, nullptr, FOLDER_MOVE), S_OK);
  }
  std::string DeletedItems() { return Special(PR_IPM_WASTEBASKET_ENTRYID); }
};

TEST_F(InStep, ANewMailIdIsAskedForOnceAndADeletedOneNotAtAll) {
  ASSERT_TRUE(Synchronized().empty());
  Info(5, VMS_UNREAD, 3);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsRequest(sent[0], 5));
  VoiceMailRecord* r = Record(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_nState, VRS_DATA_REQUESTED);
  EXPECT_NE(r->m_dwFirstTick, 0u);
  EXPECT_EQ(r->m_dwFirstTick, r->m_dwLastTick);
  // The same id again is an update of the requested record: no second request.
  Info(5, VMS_READ, 4);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(r->m_bRead);
  EXPECT_EQ(r->m_nSequence, 4);
  // A deletion of a voice mail the mailbox does not know asks for nothing.
  Info(6, VMS_DELETED, 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Record(6), nullptr);
  // A deletion of a requested one drops it.
  Info(5, VMS_DELETED, 5);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Record(5), nullptr);
  EXPECT_TRUE(Box()->m_mapRequested.empty());
  // Voice data for an id without a record is ignored.
  Data(77, MT_VOICEMAIL, Wav());
  EXPECT_TRUE(Drain().empty());
}

TEST_F(InStep, DeliveredVoiceMailIsBoundReportedAndGetsItsTimeAndReadState) {
  ASSERT_TRUE(Synchronized().empty());
  Info(41, VMS_READ, 7);
  ASSERT_EQ(Drain().size(), 1u);
  FILETIME ft{0x12345678, 0x01DA0000};
  Data(41, MT_VOICEMAIL, Wav(), ft);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 41, VMS_UNDEFINED, u"exists"));
  EXPECT_EQ(sent[0].sequence, 7);
  VoiceMailRecord* r = Record(41);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_nState, VRS_DELIVERED);
  EXPECT_EQ(r->m_nSubmitCount, 1);
  EXPECT_EQ(r->m_strUserData, u"exists");
  EXPECT_TRUE(Box()->m_mapSubmitted.empty());
  EXPECT_TRUE(Same(r->m_eidFolder, Inbox()));
  std::string eid(reinterpret_cast<const char*>(r->m_eidMessage.bytes), r->m_eidMessage.cb);
  Look l = See(eid);
  EXPECT_TRUE(l.bRead);  // the KX system's read state
  EXPECT_EQ(l.marker, u"VOICE");
  auto msg = OwnerMessage(eid);
  LPSPropValue v = nullptr;
  ASSERT_EQ(HrGetOneProp(msg.get(), PR_CLIENT_SUBMIT_TIME, &v), S_OK);
  EXPECT_EQ(v->Value.ft.dwLowDateTime, ft.dwLowDateTime);
  EXPECT_EQ(v->Value.ft.dwHighDateTime, ft.dwHighDateTime);
  MAPIFreeBuffer(v);
  // A second delivery of the data does nothing.
  Data(41, MT_VOICEMAIL, Wav());
  EXPECT_TRUE(Drain().empty());
  auto inbox = Folder(Inbox());
  EXPECT_EQ(MessageIds(inbox.get()).size(), 1u);
}

TEST_F(InStep, AKxDeleteBeforeTheMessageArrivesGivesOneExistsThenOneDeleted) {
  ASSERT_TRUE(Synchronized().empty());
  Info(42, VMS_UNREAD, 2);
  ASSERT_EQ(Drain().size(), 1u);
  // Both are queued before the worker submits, so the deletion comes before the arrival.
  Data(42, MT_VOICEMAIL, Wav());
  Info(42, VMS_DELETED, 3);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 2u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 42, VMS_UNDEFINED, u"exists"));
  EXPECT_TRUE(IsInfo(sent[1], 42, VMS_DELETED, u""));
  EXPECT_EQ(sent[1].sequence, 3);
  EXPECT_EQ(Record(42), nullptr);
  EXPECT_EQ(Box()->m_setDeleted.count(42), 1u);
  auto inbox = Folder(Inbox());
  EXPECT_TRUE(MessageIds(inbox.get()).empty());
  auto deleted = Folder(DeletedItems());
  std::vector<std::string> there = MessageIds(deleted.get());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(See(there[0]).marker, u"");
  // The KX system confirms: the id is forgotten, nothing is asked for.
  Info(42, VMS_DELETED, 4);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Box()->m_setDeleted.empty());
}

TEST_F(InStep, KxStatesOfRequestedAndSubmittedVoiceMailsAreKeptForTheirMessage) {
  ASSERT_TRUE(Synchronized().empty());
  // Requested: read, unread and undefined change the read flag as they say, each takes its sequence.
  Info(30, VMS_UNREAD, 1);
  ASSERT_EQ(Drain().size(), 1u);
  struct Step {
    LONG state, sequence;
    bool read;
  } steps[] = {{VMS_READ, 2, true}, {VMS_UNDEFINED, 3, true}, {VMS_UNREAD, 4, false}, {VMS_READ, 5, true}};
  for (const Step& st : steps) {
    Info(30, st.state, st.sequence);
    EXPECT_TRUE(Drain().empty());
    ASSERT_TRUE(Record(30));
    EXPECT_EQ(Record(30)->m_nState, VRS_DATA_REQUESTED);
    EXPECT_EQ(Record(30)->m_bRead, st.read) << st.sequence;
    EXPECT_EQ(Record(30)->m_nSequence, st.sequence);
  }
  // Submitted: a change queued behind the data is applied to the message when it arrives.
  Data(30, MT_VOICEMAIL, Wav());
  Info(30, VMS_UNREAD, 6);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 30, VMS_UNDEFINED, u"exists"));
  EXPECT_EQ(sent[0].sequence, 6);
  VoiceMailRecord* r = Record(30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_nState, VRS_DELIVERED);
  std::string eid(reinterpret_cast<const char*>(r->m_eidMessage.bytes), r->m_eidMessage.cb);
  EXPECT_FALSE(See(eid).bRead);
  EXPECT_EQ(See(eid).marker, u"VOICE");
}

TEST_F(InStep, TheKxSystemsOwnChangesAreCarriedOutAndNotEchoed) {
  std::string inbox = Inbox();
  std::string eid = Bound(inbox, 7);
  ASSERT_TRUE(Synchronized().empty());
  Info(7, VMS_READ, 2);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(See(eid).bRead);
  EXPECT_TRUE(Record(7)->m_bRead);
  EXPECT_EQ(Record(7)->m_nSequence, 2);
  Info(7, VMS_UNREAD, 3);
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(See(eid).bRead);
  Info(7, VMS_UNDEFINED, 9);  // changes nothing, not even the sequence
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Record(7)->m_nSequence, 3);
  Info(7, VMS_DELETED, 4);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Record(7), nullptr);
  EXPECT_TRUE(Box()->m_setDeleted.empty());
  auto deleted = Folder(DeletedItems());
  std::vector<std::string> there = MessageIds(deleted.get());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(See(there[0]).marker, u"");  // given up by the service
}

TEST_F(InStep, TheUsersReadChangesAreReportedWithTheUserData) {
  std::string inbox = Inbox();
  std::string eid = Bound(inbox, 7);
  ASSERT_TRUE(Synchronized().empty());
  auto msg = OwnerMessage(eid);
  ASSERT_EQ(msg->SetReadFlag(0), S_OK);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 7, VMS_READ, u"exists"));
  ASSERT_EQ(msg->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 7, VMS_UNREAD, u"exists"));
  // A change that leaves the flags alone tells nothing.
  SPropValue v = {};
  v.ulPropTag = PR_SUBJECT_W;
  v.Value.lpszW = const_cast<LPWSTR>(u"Renamed");
  ASSERT_EQ(HrSetOneProp(msg.get(), &v), S_OK);
  ASSERT_EQ(msg->SaveChanges(0), S_OK);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(InStep, MovesIntoDeletedItemsAreReportedOtherMovesAreNot) {
  std::string inbox = Inbox();
  std::string archive = MakeFolder(Special(PR_IPM_SUBTREE_ENTRYID), u"Archive");
  std::string moved = Bound(inbox, 7);
  std::string trashed = Bound(inbox, 8);
  ASSERT_TRUE(Synchronized().empty());
  CEntryId before = Record(7)->m_eidMessage;
  OwnerMove(moved, inbox, archive);
  EXPECT_TRUE(Drain().empty());
  ASSERT_TRUE(Record(7));
  EXPECT_FALSE(Record(7)->m_eidMessage != before);
  OwnerMove(trashed, inbox, DeletedItems());
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 8, VMS_DELETED, u""));
  EXPECT_EQ(Record(8), nullptr);
  EXPECT_EQ(Box()->m_setDeleted.count(8), 1u);
  auto deleted = Folder(DeletedItems());
  std::vector<std::string> there = MessageIds(deleted.get());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(See(there[0]).marker, u"");
}

TEST_F(InStep, AFolderMovedIntoDeletedItemsReportsItsVoiceMailsAnywhereElseTheyFollowIt) {
  std::string inbox = Inbox();
  std::string top = Special(PR_IPM_SUBTREE_ENTRYID);
  std::string old = MakeFolder(inbox, u"Old");
  std::string kept = MakeFolder(inbox, u"Kept");
  std::string deeper = MakeFolder(old, u"Deeper");
  Bound(old, 8);
  Bound(deeper, 9);  // in a subfolder of the moved folder: not its own
  Bound(kept, 10);
  ASSERT_TRUE(Synchronized().empty());
  OwnerMoveFolder(kept, inbox, top);
  EXPECT_TRUE(Drain().empty());
  ASSERT_TRUE(Record(10));
  EXPECT_TRUE(Same(Record(10)->m_eidFolder, kept));
  OwnerMoveFolder(old, inbox, DeletedItems());
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 8, VMS_DELETED, u""));
  EXPECT_EQ(Record(8), nullptr);
  EXPECT_TRUE(Record(9));
  EXPECT_TRUE(Record(10));
}

TEST_F(InStep, ACopyLosesTheMarkerAndTheOriginalStaysBound) {
  std::string inbox = Inbox();
  std::string archive = MakeFolder(Special(PR_IPM_SUBTREE_ENTRYID), u"Archive");
  std::string eid = Bound(inbox, 7);
  ASSERT_TRUE(Synchronized().empty());
  OwnerMove(eid, inbox, archive, false);
  EXPECT_TRUE(Drain().empty());
  auto a = Folder(archive);
  std::vector<std::string> copies = MessageIds(a.get());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(See(copies[0]).marker, u"");
  EXPECT_EQ(See(eid).marker, u"VOICE");
  ASSERT_TRUE(Record(7));
  EXPECT_TRUE(Same(Record(7)->m_eidMessage, eid));
}

TEST_F(InStep, AMessageDeletedOutrightIsNotReportedAndItsRecordStays) {
  std::string inbox = Inbox();
  std::string eid = Bound(inbox, 7);
  ASSERT_TRUE(Synchronized().empty());
  auto f = Folder(inbox);
  SBinary bin{Cb(eid), reinterpret_cast<LPBYTE>(const_cast<char*>(eid.data()))};
  ENTRYLIST list{1, &bin};
  ASSERT_EQ(f->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Record(7));
}

TEST_F(InStep, NewMailIsIgnoredWhileNoMessageIsAwaited) {
  std::string eid = Bound(Inbox(), 7);
  ASSERT_TRUE(Synchronized().empty());
  // A marked message of a known voice mail lands in Deleted Items without having been awaited.
  VoiceMailOrigin origin{m_outbox.get(), m_sender, ReplyTo(), m_recipients};
  CEventPtr ev(new CVoiceDataEvent(kKxUser, 7, u"again", {}, u"", MI_NORMAL, MS_NONE, MT_VOICEMAIL, 0, nullptr));
  ASSERT_EQ(MakeVoiceMailMessage(origin, 7, *ev.Get(), nullptr), S_OK);
  EXPECT_TRUE(Drain().empty());
  ASSERT_TRUE(Record(7));
  EXPECT_TRUE(Same(Record(7)->m_eidMessage, eid));
}

TEST_F(InStep, EachFailedDeliveryIsReportedOnceAndKeepsOrDropsItsRecord) {
  ASSERT_TRUE(Synchronized().empty());
  const std::u16string kAnn = u"CORP\\ann";
  struct Case {
    const char* name;
    ULONG id;
    LONG type;
    std::vector<uint8_t> data;
    mapi::embedded::Fault fault;
    bool bServicesDown;
    std::u16string log;  // the one log text expected
    LONG logEvent;
    bool bDropped;
  };
  std::vector<uint8_t> alaw = Wav();
  wavtest::Put16(&alaw[20], 6);
  const Case cases[] = {
      {"services down", 1, MT_FAX, {1, 2, 3}, {}, true,
       u"KX = %ls; Message type = Fax; User = " + kAnn + u"; Message ID = 1; Reason = MS Exchange on EXSRV1 is not available",
       15, true},
      {"submission fails", 2, MT_VOICEMAIL, Wav(), {"IMessage::SubmitMessage", MAPI_E_CALL_FAILED}, false,
       u"KX = %ls; Message type = Voicemail; User = " + kAnn + u"; Message ID = 2; Reason = MAPI call error", 15, false},
      {"wrong voice format", 3, MT_VOICEMAIL, alaw, {}, false,
       u"KX = %ls; Message type = Voicemail; User = " + kAnn + u"; Message ID = 3; Reason = Wrong voice format used", 14,
       false},
      {"recording refused by the conversion", 4, MT_RECORDING, {9, 9, 9}, {}, false,
       u"KX = %ls; Message type = Voicemail; User = " + kAnn + u"; Message ID = 4; Reason = Wrong voice format used", 14,
       false},
      {"recording's attachment not saved", 5, MT_RECORDING, Wav(), {"IAttach::SaveChanges", MAPI_E_CALL_FAILED}, false,
       u"KX = %ls; Message type = Fax; User = " + kAnn + u"; Message ID = 5; Reason = MAPI call error", 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info(c.id, VMS_UNREAD, 1);
    ASSERT_EQ(Drain().size(), 1u);
    if (c.bServicesDown) {
      m_conn->m_bHoldWatch = true;
      Drain();  // the worker's next turns no longer check the services
      ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV1", u"MSExchangeSA"), S_OK);
    }
    if (!c.fault.call.empty()) mapi::embedded::InjectFault(c.fault);
    Data(c.id, c.type, c.data);
    std::vector<Sent> sent = Drain();
    mapi::embedded::ClearFaults();
    if (c.bServicesDown) {
      ASSERT_EQ(mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeSA"), S_OK);
      m_conn->m_bHoldWatch = false;
    }
    ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
    EXPECT_TRUE(IsLog(sent[0], c.logEvent, c.log)) << PrintToString(sent);
    auto inbox = Folder(Inbox());
    EXPECT_TRUE(MessageIds(inbox.get()).empty());
    VoiceMailRecord* r = Record(c.id);
    if (c.bDropped) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->m_nState, VRS_DATA_REQUESTED);
      EXPECT_EQ(Box()->m_mapRequested.count(c.id), 1u);
    }
  }
}

// Changes that Ann's mail client makes in another process reach the mailbox through the store.
TEST_F(InStep, ChangesMadeByAnotherProcessArrive) {
  std::string inbox = Inbox();
  Bound(inbox, 7);
  Bound(inbox, 8);
  ASSERT_TRUE(Synchronized().empty());
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {MAILSTORE_TOOL, "--store", mapi::embedded::StoreDirectory()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The other process's changes are found by the store's watch of the shared file; wait for them.
  auto until = [&](size_t n) {
    std::vector<Sent> all;
    for (int i = 0; i < 600 && all.size() < n; ++i) {
      std::vector<Sent> more = Drain();
      all.insert(all.end(), more.begin(), more.end());
      if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all;
  };
  ASSERT_EQ(run({"read", "ann@corp.example", "Inbox", "1"}), 0);
  std::vector<Sent> sent = until(1);
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_EQ(sent[0].type, VLBE_VOICEMAIL_INFO);
  EXPECT_EQ(sent[0].state, VMS_READ);
  ULONG readId = static_cast<ULONG>(sent[0].mailId);
  ASSERT_EQ(run({"trash", "ann@corp.example", "Inbox", "1"}), 0);
  sent = until(1);
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_EQ(sent[0].type, VLBE_VOICEMAIL_INFO);
  EXPECT_EQ(sent[0].state, VMS_DELETED);
  EXPECT_EQ(Record(static_cast<ULONG>(sent[0].mailId)), nullptr);
  EXPECT_TRUE(readId == 7 || readId == 8);
}

// ---- the delivery check, on the test clock

class DeliveryCheck : public InStep {
 protected:
  void SetUp() override {
    InStep::SetUp();
    m_conn->m_bHoldWatch = true;
    win32::testclock::Enable(1000);
    Drain();
  }
  void TearDown() override {
    win32::testclock::Disable();
    InStep::TearDown();
  }
  // The check runs on the test's thread while the worker waits for events.
  std::vector<Sent> Check() {
    Box()->CheckDelivery();
    return m_link->Drain();
  }
  // A record that was submitted at the test clock's now and is still awaited.
  VoiceMailRecord* Submitted(ULONG nMailId, LONG nSubmitCount) {
    Info(nMailId, VMS_UNREAD, 1);
    Drain();
    VoiceMailRecord* r = Record(nMailId);
    Box()->m_mapRequested.erase(nMailId);
    Box()->m_mapSubmitted[nMailId] = r;
    r->m_nState = VRS_SUBMITTED;
    r->m_nSubmitCount = nSubmitCount;
    r->m_dwFirstTick = r->m_dwLastTick = GetTickCount();
    return r;
  }
};

TEST_F(DeliveryCheck, AwaitedMessagesAreReportedThenRetriedOrGivenUp) {
  ASSERT_TRUE(Synchronized().empty());
  const std::u16string kAnn = u"CORP\\ann";
  VoiceMailRecord* once = Submitted(1, 1);
  Submitted(2, 3);
  VoiceMailRecord* pending = Submitted(3, 1);
  pending->m_bDeletePending = true;
  EXPECT_TRUE(Check().empty());  // nothing is looked at before 120000 ms have passed
  win32::testclock::Advance(120001);
  std::vector<Sent> sent = Check();
  ASSERT_EQ(sent.size(), 3u) << PrintToString(sent);
  EXPECT_TRUE(IsLog(sent[0], 0, u"Voice message 1 for " + kAnn + u" has been sent but not delivered to user mailbox"));
  EXPECT_TRUE(IsLog(sent[1], 0,
                    u"Voice message 2 for " + kAnn +
                        u" has been sent but not delivered to user mailbox for more than 2 minutes"));
  EXPECT_TRUE(IsLog(sent[2], 0, u"Voice message 3 for " + kAnn + u" has been sent but not delivered to user mailbox"));
  win32::testclock::Advance(180001);  // five minutes since the submission
  sent = Check();
  ASSERT_EQ(sent.size(), 4u) << PrintToString(sent);
  EXPECT_TRUE(IsLog(sent[0], 16,
                    u"KX = %ls; Message type = Voicemail; User = " + kAnn +
                        u"; Message ID = 1; Retry count = 1; Action = Retry"));
  EXPECT_TRUE(IsRequest(sent[1], 1));
  EXPECT_TRUE(IsLog(sent[2], 16,
                    u"KX = %ls; Message type = Voicemail; User = " + kAnn +
                        u"; Message ID = 2; Retry count = 3; Action = Failed to deliver message"));
  EXPECT_TRUE(IsLog(sent[3], 17, u"KX = %ls; Message type = Voicemail; User = " + kAnn + u"; Message ID = 3"));
  EXPECT_EQ(once->m_nState, VRS_DATA_REQUESTED);
  EXPECT_EQ(Box()->m_mapRequested.count(1), 1u);
  EXPECT_EQ(Record(2), nullptr);
  EXPECT_EQ(Record(3), nullptr);
}

TEST_F(DeliveryCheck, UnansweredRequestsAreRepeatedThreeTimesThenDropped) {
  ASSERT_TRUE(Synchronized().empty());
  const std::u16string kAnn = u"CORP\\ann";
  Info(4, VMS_UNREAD, 1);
  ASSERT_EQ(Drain().size(), 1u);
  for (int round = 1; round <= 3; ++round) {
    win32::testclock::Advance(120001);
    std::vector<Sent> sent = Check();
    ASSERT_EQ(sent.size(), 2u) << round << PrintToString(sent);
    EXPECT_TRUE(IsLog(sent[0], 0,
                      u"Voice message 4 for " + kAnn + u" has not received data info for more than 2 minutes. Request again."));
    EXPECT_TRUE(IsRequest(sent[1], 4));
  }
  win32::testclock::Advance(120001);
  std::vector<Sent> sent = Check();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsLog(sent[0], 13, u"KX = %ls; User = " + kAnn + u"; Message ID = 4"));
  EXPECT_EQ(Record(4), nullptr);
}

TEST_F(DeliveryCheck, ReadStatesAreCheckedAndFailuresLeadToASynchronisation) {
  ASSERT_TRUE(Synchronized().empty());
  std::string eid = Delivered(5);
  VoiceMailRecord* r = Record(5);
  r->m_bRead = true;  // the message is unread: the check reports it
  std::vector<Sent> sent = Check();
  ASSERT_EQ(sent.size(), 1u) << PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 5, VMS_UNREAD, u"exists"));
  EXPECT_FALSE(r->m_bRead);
  EXPECT_EQ(Box()->m_nReadCheckRounds, 0);
  // A message that cannot be read counts as a failure, two rounds in a row, then a
  // synchronisation settles the records again.
  CEntryId good = r->m_eidMessage;
  BYTE junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  r->m_eidMessage.Set(junk, sizeof(junk));
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(r->m_nReadCheckFailures, 1);
  EXPECT_EQ(Box()->m_nReadCheckFailures, 1);
  EXPECT_EQ(Box()->m_nReadCheckRounds, 1);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(Box()->m_nReadCheckRounds, 2);
  EXPECT_EQ(r->m_nReadCheckFailures, 2);
  EXPECT_TRUE(Check().empty());  // the synchronisation binds the message again
  EXPECT_EQ(Box()->m_nReadCheckRounds, 0);
  EXPECT_EQ(Box()->m_nReadCheckFailures, 0);
  EXPECT_EQ(r->m_nReadCheckFailures, 0);
  EXPECT_TRUE(Same(r->m_eidMessage, eid));
}

TEST_F(DeliveryCheck, TheConnectorsCheckWalksItsMailboxesOneAtATime) {
  ASSERT_TRUE(Synchronized().empty());
  Info(4, VMS_UNREAD, 1);
  ASSERT_EQ(Drain().size(), 1u);
  win32::testclock::Advance(120001);
  // The first mailbox after the empty key: ann's, whose awaited data is asked for again.
  EXPECT_TRUE(m_conn->CheckEmails());
  EXPECT_EQ(m_conn->m_strLastChecked, kUserEmail);
  std::vector<Sent> sent = m_link->Drain();
  ASSERT_EQ(sent.size(), 2u) << PrintToString(sent);
  EXPECT_TRUE(IsRequest(sent[1], 4));
  // No mailbox after hers: the key is emptied and the walk starts over.
  EXPECT_FALSE(m_conn->CheckEmails());
  EXPECT_TRUE(m_conn->m_strLastChecked.empty());
  EXPECT_TRUE(m_link->Drain().empty());
}

}  // namespace
