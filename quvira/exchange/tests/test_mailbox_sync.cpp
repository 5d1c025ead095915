// The synchronisation that follows the KX system's list: what the mailbox binds, moves, unmarks,
// requests and reports, against Ann's real mailbox in the embedded store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector_fixture.h"

using namespace extest;

namespace {

// Only the low word varies, so test times order by the argument alone, and the fixed high word
// keeps even Time(0) from being a zero FILETIME.
FILETIME Time(DWORD low) { return FILETIME{low, 0x01D90000}; }

class Sync : public ConnectorTest {};

// The four listed ids cross two questions: is there a message in the store, and does the record
// carry user data. Only id 2 has both and needs no word; id 3 has neither and is requested, while
// ids 1 and 4 have one each and lead to opposite reports.
TEST_F(Sync, BoundRecordsAreSettledUnboundOnesRequestedOrReportedDeleted) {
  std::string inbox = Inbox();
  std::string m1 = Seed(inbox, 1);
  std::string m2 = Seed(inbox, 2);
  Info(1, VMS_UNREAD, 11);            // a message, no user data: "exists" is told
  Info(2, VMS_UNREAD, 12, u"exists");  // a message, user data: nothing to tell
  Info(3, VMS_UNREAD, 13);            // never had a message: requested
  Info(4, VMS_READ, 14, u"exists");    // its message is gone: reported deleted
  NoMore();
  // Reports leave in the order of the ids, which the indexes below rely on: 1, 3, 4, with nothing
  // for 2.
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  EXPECT_TRUE(IsInfo(sent[0], 1, VMS_UNDEFINED, u"exists"));
  // A report carries the sequence number of the record's own list entry, here 11 for id 1 and 14
  // for id 4.
  EXPECT_EQ(sent[0].sequence, 11);
  EXPECT_TRUE(IsRequest(sent[1], 3));
  EXPECT_TRUE(IsInfo(sent[2], 4, VMS_DELETED, u""));
  EXPECT_EQ(sent[2].sequence, 14);

  CMailbox* box = Box();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->m_bSynchronized);
  // 0xFFFFFFFF is the value that stands for no connection; OnlyAnExactSuccessCounts tests the
  // field the same way.
  EXPECT_NE(box->m_ulCnxNum, 0xFFFFFFFFu);
  // The record of id 4 is dropped, but its id is remembered here until the KX system itself says
  // that it is deleted.
  EXPECT_EQ(box->m_setDeleted, std::set<ULONG>{4});
  ASSERT_TRUE(Record(1) && Record(2) && Record(3));
  EXPECT_EQ(Record(4), nullptr);
  EXPECT_EQ(Record(1)->m_nState, VRS_LISTED);
  EXPECT_TRUE(Same(Record(1)->m_eidMessage, m1));
  EXPECT_TRUE(Same(Record(1)->m_eidFolder, inbox));
  EXPECT_EQ(Record(1)->m_strUserData, u"exists");
  EXPECT_TRUE(Same(Record(2)->m_eidMessage, m2));
  EXPECT_EQ(Record(3)->m_nState, VRS_DATA_REQUESTED);
  EXPECT_EQ(box->m_mapRequested.count(3), 1u);
  EXPECT_EQ(Record(3)->m_dwFirstTick, 0u);  // the synchronisation's request sets no ticks

  // The KX system confirms the deletion: the id leaves the set and nothing is asked for.
  Info(4, VMS_READ, 15);
  // The list still names id 4 as read. Because the id is in m_setDeleted, it is not taken for a
  // new voice mail, which without user data would have been requested.
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(box->m_setDeleted.count(4), 1u);
  Info(4, VMS_DELETED, 16);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(box->m_setDeleted.empty());
  EXPECT_EQ(Record(4), nullptr);
}

// A stray is a marked message whose id the list does not name. The failed call shows how the moves
// are grouped: with one move per message only 51 would stay behind, leaving 2 marked in the inbox
// and 4 in the deleted items instead of 3 and 3.
TEST_F(Sync, StraysGoToDeletedItemsInOneMovePerRunOfOneFolder) {
  std::string inbox = Inbox();
  std::string projects = MakeFolder(Special(PR_IPM_SUBTREE_ENTRYID), u"Projects");
  std::string below = MakeFolder(inbox, u"Kept");
  Seed(inbox, 51);
  Seed(inbox, 52);
  Seed(below, 53);
  Seed(projects, 54);
  Seed(projects, 55);
  std::string kept = Seed(inbox, 7);
  Info(7, VMS_UNREAD, 1, u"exists");
  // The first move fails: exactly the strays of the first folder's run stay where they were.
  mapi::embedded::InjectFault({"IMAPIFolder::CopyMessages", MAPI_E_NO_ACCESS});
  // There are three runs, {51, 52}, {53} and {54, 55}. The fault takes the first one, and the
  // later two must still go through.
  NoMore();
  EXPECT_TRUE(Drain().empty());
  std::string deleted = Special(PR_IPM_WASTEBASKET_ENTRYID);
  EXPECT_EQ(MarkedIn(inbox), 3u);  // 51, 52 and the listed 7
  EXPECT_EQ(MarkedIn(below), 0u);
  EXPECT_EQ(MarkedIn(projects), 0u);
  EXPECT_EQ(MarkedIn(deleted), 3u);  // 53, 54 and 55, still marked
  // Id 7 is on the list, so it is no stray although it lies in the same folder as 51 and 52.
  EXPECT_TRUE(Same(See(kept).parent, inbox));
}

// Each case seeds several messages under one id. The copy with the smallest time is bound to the
// record; for {30, 20} that is index 1, and for {60, 50, 70} it is also index 1, so neither the
// first nor the last copy met wins by position alone.
TEST_F(Sync, OfSeveralCopiesTheEarliestKeepsTheRecordAndTheOthersLoseTheirMarker) {
  std::string inbox = Inbox();
  std::string sub = MakeFolder(inbox, u"Old");
  struct Copy {
    std::string folder;
    DWORD time;
  };
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    size_t winner;  // index into copies
  };
  const Case cases[] = {
      {"earlier first", {{inbox, 10}, {sub, 20}}, 0},
      {"earlier last", {{inbox, 30}, {sub, 20}}, 1},
      {"equal times: the one met last", {{inbox, 40}, {sub, 40}}, 1},
      {"three copies", {{inbox, 60}, {inbox, 50}, {sub, 70}}, 1},
  };
  // Every case has an id of its own, so all four can share one mailbox and be settled by a single
  // synchronisation.
  ULONG id = 100;
  std::vector<std::pair<ULONG, std::vector<std::string>>> seeded;
  for (const Case& c : cases) {
    std::vector<std::string> eids;
    for (const Copy& copy : c.copies) eids.push_back(Seed(copy.folder, static_cast<LONG>(id), Time(copy.time)));
    seeded.emplace_back(id, eids);
    Info(id, VMS_UNREAD, 1, u"exists");
    ++id;
  }
  NoMore();
  EXPECT_TRUE(Drain().empty());
  for (size_t i = 0; i < seeded.size(); ++i) {
    const Case& c = cases[i];
    VoiceMailRecord* r = Record(seeded[i].first);
    ASSERT_TRUE(r) << c.name;
    for (size_t k = 0; k < seeded[i].second.size(); ++k) {
      Look l = See(seeded[i].second[k]);
      EXPECT_TRUE(l.bExists) << c.name << " " << k;  // losers stay where they are
      // An empty marker means that the message no longer counts as voice mail, so a later scan
      // cannot bind a losing copy again.
      EXPECT_EQ(l.marker, k == c.winner ? u"VOICE" : u"") << c.name << " " << k;
    }
    EXPECT_TRUE(Same(r->m_eidMessage, seeded[i].second[c.winner])) << c.name;
    // The record must take over the winner's time together with its entry identifier, since the
    // next copy is compared with that time.
    EXPECT_EQ(r->m_ftTime.dwLowDateTime, c.copies[c.winner].time) << c.name;
  }
}

// The class filter holds only for folders directly under the subtree. Tasks and Calendar are
// skipped there, but the Contacts folder inside Mail is scanned in spite of its class.
TEST_F(Sync, SpecialFoldersAndSkippedClassesAreNotScannedAtTheTop) {
  std::string top = Special(PR_IPM_SUBTREE_ENTRYID);
  std::string tasks = MakeFolder(top, u"Tasks", u"IPF.Task");
  std::string calendar = MakeFolder(top, u"Calendar", u"ipf.appointment");  // case ignored
  std::string mail = MakeFolder(top, u"Mail", u"IPF.Note");
  std::string contactsBelow = MakeFolder(mail, u"Contacts", u"IPF.Contact");
  Seed(Special(PR_IPM_WASTEBASKET_ENTRYID), 1);
  Seed(Special(PR_IPM_SENTMAIL_ENTRYID), 2);
  Seed(Special(PR_IPM_OUTBOX_ENTRYID), 3);
  Seed(tasks, 4);
  Seed(calendar, 5);
  std::string seen = Seed(contactsBelow, 6);
  // All six carry user data, so an id whose message the scan does not meet is reported deleted
  // rather than requested.
  for (ULONG id = 1; id <= 6; ++id) Info(id, VMS_UNREAD, 1, u"exists");
  NoMore();
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 5u);
  // Ids 1 to 5 lie in the three special folders and the two skipped ones, so their messages count
  // as gone even though they exist.
  for (ULONG id = 1; id <= 5; ++id) EXPECT_TRUE(IsInfo(sent[id - 1], id, VMS_DELETED, u"")) << id;
  ASSERT_TRUE(Record(6));
  EXPECT_TRUE(Same(Record(6)->m_eidMessage, seen));
}

// The list decides over the store: id 1 goes from unread to read, id 2 from read to unread, and id
// 3 already agrees.
TEST_F(Sync, TheKxSystemsReadStateIsSetOnBoundMessages) {
  std::string inbox = Inbox();
  std::string unreadMsg = Seed(inbox, 1, Time(1), false);
  std::string readMsg = Seed(inbox, 2, Time(2), true);
  std::string same = Seed(inbox, 3, Time(3), true);
  Info(1, VMS_READ, 1, u"exists");
  Info(2, VMS_UNREAD, 1, u"exists");
  Info(3, VMS_READ, 1, u"exists");
  NoMore();
  EXPECT_TRUE(Drain().empty());  // settling read states reports nothing, nor do their notifications
  EXPECT_TRUE(See(unreadMsg).bRead);
  EXPECT_FALSE(See(readMsg).bRead);
  EXPECT_TRUE(See(same).bRead);
  // The record follows the new state as well. If it kept the old one, the store's notification
  // would look like a change made by the user and be reported back.
  EXPECT_TRUE(Record(1)->m_bRead);
  EXPECT_FALSE(Record(2)->m_bRead);
}

TEST_F(Sync, RowsWithoutAMailIdAreLeftAloneAndAMissingTimeCountsAsTheLatest) {
  std::string inbox = Inbox();
  std::string noId = Seed(inbox, -1);
  std::string noTime = Seed(inbox, 8, FILETIME{0, 0});
  // Seeded after the message without a time, so it has to take the record away from a copy that is
  // already bound.
  std::string timed = Seed(inbox, 8, Time(500));
  Info(8, VMS_UNREAD, 1, u"exists");
  NoMore();
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(See(noId).marker, u"VOICE");  // neither moved nor unmarked
  EXPECT_TRUE(Same(See(noId).parent, inbox));
  // Compared as a plain number, zero would be earlier than 500 and win. Counted as the latest
  // time, it loses and its marker is cleared.
  EXPECT_EQ(See(noTime).marker, u"");
  EXPECT_EQ(See(timed).marker, u"VOICE");
  EXPECT_TRUE(Same(Record(8)->m_eidMessage, timed));
}

// QueryRows itself succeeds, but the id column holds an error instead of a value. Such a row has
// no usable id, so it must be passed over: read as a number, the error could bind the message to a
// wrong record or move it away as a stray.
TEST_F(Sync, ErrorColumnsOfTheStoresTablesBindAndMoveNothing) {
  std::string inbox = Inbox();
  std::string stray = Seed(inbox, 61);
  Seed(inbox, 62);
  Info(62, VMS_UNREAD, 1);
  mapi::embedded::InjectFault({"IMAPITable::QueryRows", S_OK, PR_VOICE_MAIL_ID, MAPI_E_NOT_FOUND, 0});
  NoMore();
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  // Id 62 has no user data, so without a bound message it is treated as never delivered and is
  // requested.
  EXPECT_TRUE(IsRequest(sent[0], 62));  // its message was not bound
  EXPECT_EQ(See(stray).marker, u"VOICE");
  EXPECT_TRUE(Same(See(stray).parent, inbox));
}

// Warnings are successes to the SUCCEEDED macro, yet here they count as failures, because settling
// records on a partial folder list would report existing messages as deleted.
TEST_F(Sync, OnlyAnExactSuccessCounts) {
  struct Case {
    const char* name;
    mapi::embedded::Fault fault;
    bool bSink;      // the synchronisation returned true
    bool bSettled;   // records were settled
  } cases[] = {
      {"store properties with a warning", {"IMsgStore::GetProps", MAPI_W_ERRORS_RETURNED}, false, false},
      {"subtree not opened", {"IMsgStore::OpenEntry", MAPI_E_NO_ACCESS}, false, false},
      {"folder table with a warning", {"IMAPIFolder::GetHierarchyTable", MAPI_W_PARTIAL_COMPLETION}, true, false},
      {"folder columns refused", {"IMAPITable::SetColumns", MAPI_E_BAD_COLUMN}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMailbox* box = Box();
    ASSERT_TRUE(box);
    // All cases run on one mailbox, so the state left by the previous round has to go before a new
    // list is told.
    box->ClearState();
    Info(1, VMS_UNREAD, 1);
    Info(2, VMS_UNREAD, 1, u"exists");
    // Listing alone sends nothing; the work starts with NoMore. The fault is injected after this
    // point, so it can only hit the synchronisation.
    ASSERT_TRUE(Drain().empty());
    mapi::embedded::ClearFaults();
    mapi::embedded::InjectFault(c.fault);
    NoMore();
    std::vector<Sent> sent = Drain();
    mapi::embedded::ClearFaults();
    // The flag is set even when the synchronisation failed.
    EXPECT_TRUE(box->m_bSynchronized);
    EXPECT_EQ(box->m_ulCnxNum != 0xFFFFFFFFu, c.bSink);
    // Neither id has a message, so settling would send two entries, a request for 1 and a deletion
    // for 2. No case here gets that far.
    EXPECT_EQ(sent.size(), c.bSettled ? 2u : 0u);
    ASSERT_TRUE(Record(1) && Record(2));  // untouched
    EXPECT_EQ(Record(1)->m_nState, VRS_LISTED);
  }
  // A folder whose messages cannot be restricted contributes none: its voice mail counts as gone.
  CMailbox* box = Box();
  box->ClearState();
  Seed(Inbox(), 1);
  Info(1, VMS_UNREAD, 1, u"exists");
  ASSERT_TRUE(Drain().empty());
  // Here the folder list is complete and only the messages of a folder cannot be read, so the
  // settling does take place.
  mapi::embedded::InjectFault({"IMAPITable::Restrict", MAPI_W_PARTIAL_COMPLETION, 0, 0, 0});
  NoMore();
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(IsInfo(sent[0], 1, VMS_DELETED, u""));
}

// When the walk is cut short, a message not found may simply lie deeper. Ids 65 and 99 look alike
// from here, so neither may be reported deleted.
TEST_F(Sync, TheFolderWalkStopsAtItsDepthBoundAndThenReportsNothingDeleted) {
  std::string folder = Inbox();  // depth 1
  std::string atTen, deep;
  // The chain reaches depth 66, past the bound. Depth 10 must be scanned and depth 65 must not,
  // which is all the test fixes about the bound.
  for (int depth = 2; depth <= 66; ++depth) {
    folder = MakeFolder(folder, u"Level " + win32::FromUtf8(std::to_string(depth)));
    if (depth == 10) atTen = Seed(folder, 10);
    if (depth == 65) deep = Seed(folder, 65);
  }
  Info(10, VMS_UNREAD, 1, u"exists");
  Info(65, VMS_UNREAD, 1, u"exists");
  Info(99, VMS_UNREAD, 1, u"exists");  // no message anywhere
  Info(98, VMS_UNREAD, 1);             // never had one: still requested
  NoMore();
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  // A request does not depend on what the walk missed, since id 98 has no user data and so never
  // had a message.
  EXPECT_TRUE(IsRequest(sent[0], 98));
  ASSERT_TRUE(Record(10) && Record(65) && Record(99));
  EXPECT_TRUE(Same(Record(10)->m_eidMessage, atTen));
  EXPECT_EQ(Record(65)->m_eidMessage.cb, 0u);  // below the bound: not seen
  EXPECT_TRUE(Box()->m_setDeleted.empty());
  EXPECT_EQ(See(deep).marker, u"VOICE");
}

}  // namespace
