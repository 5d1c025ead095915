// User directory: displacement by either name in any letter case, bulk removals with what they
// send, the outbound operations, and reference counts that balance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/module.h"
#include "host/userdatastg.h"
#include "kx_socket_stub.h"
#include "test_globals.h"
#include "win32/codepage.h"
#include "win32/module.h"

using ::testing::ElementsAre;

namespace {

// Drives the global user directory with links and connectors that record what they receive, in
// place of real peers. A directory call puts an event on a queue, the queue's handler passes it to
// a Recorder, and the test thread waits there for the copied fields. The fixture keeps one
// reference to each object it creates and files it in the directory, so exact reference counts
// show what the directory still holds. As the directory outlives the tests, each one must leave it
// empty, and the teardown sees to that.
struct Seen {
  VLBE_TYPE type;
  std::u16string user;
  std::u16string domain;
  std::u16string name;
  std::u16string text;
  LONG sequence;
  LONG reason;
  LONG mailId;
};

// Records every event that reaches a queue.
class Recorder {
 public:
  // The fields are copied because the recorder takes no reference to the event and so must not
  // keep the pointer.
  void Record(CEvent* p) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({p->m_nType, p->m_strUserName, p->m_strDomainUserName, p->m_strName, p->m_strText, p->m_nSequence,
                    p->m_nReason, p->m_nMailId});
    cv.notify_all();
  }
  // Blocks until at least n events have come, but returns all that are there. Callers therefore
  // check the exact size afterwards to notice a surplus event.
  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return seen.size() >= n; });
    return seen;
  }
  // Does not wait, so it fits where nothing should have arrived or where the handler is known to
  // have finished.
  std::vector<Seen> Now() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class TestLink : public testsupport::KxSocketStub {
 public:
  // Stops the queue while this class is still whole. Once this body ends, the recorder is
  // destroyed and OnEvent no longer resolves to the override here.
  ~TestLink() { Stop(); }
  void OnEvent(CEvent* p) override { rec.Record(p); }
  Recorder rec;
};

// A connector that records what reaches it and, while its profile is removed, answers every
// request at once as the real connector does; its handler can be held at a gate.
class TestConnector : public CExConnector {
 public:
  explicit TestConnector(const WCHAR* profile) : CExConnector(profile) {}
  // As with the link, handling must end before the recorder and the gate are destroyed.
  ~TestConnector() { Stop(); }
  // Calls the queue's version directly, so no override in CExConnector takes part.
  DWORD OnWait(HANDLE h) override { return CEventQueue::OnWait(h); }
  void OnStart() override {}
  void OnStop() override {}
  void OnEvent(CEvent* p) override {
    {
      std::unique_lock<std::mutex> lock(gateLock);
      // Set before the wait at the gate, so WaitEntered can return while the handler is still
      // held. The event is recorded only after the gate has opened.
      entered = true;
      gateCv.notify_all();
      gateCv.wait(lock, [this] { return open; });
    }
    rec.Record(p);
    // Read after the gate, so a test can hold an event, start the removal and then see that event
    // answered in this branch. The removal event itself is answered with 0, the others with 1.
    if (m_bRemoving) {
      if (p->m_nType == VLBE_HAS_ACCESS) p->m_nReason = UUR_PROFILE_REMOVED;
      p->Signal(p->m_nType == VLBE_REMOVE_PROFILE ? 0 : 1);
      return;
    }
    if (p->m_nType == VLBE_HAS_ACCESS) {
      // The reply starts out as a failure, and only the branch for the known user turns it into
      // success.
      CEventReply reply(p, E_FAIL);
      if (p->m_strUserName == u"known") {
        p->m_strDomainUserName = u"known@example.org";
        p->SetNames(u"Known User", u"CORP\\known");
        reply.m_hr = S_OK;
      } else {
        p->m_nReason = UUR_NOT_FOUND;
      }
    }
  }
  void Close() {
    std::lock_guard<std::mutex> lock(gateLock);
    open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(gateLock);
    open = true;
    gateCv.notify_all();
  }
  // The flag is never cleared, so this tells of the first event only.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(gateLock);
    gateCv.wait(lock, [this] { return entered; });
  }
  // Events put and not yet taken by the worker: the count of the queue's semaphore, read by a
  // release that is taken back at once. Exact only while the handler is held at the gate.
  LONG Untaken() {
    LONG previous = 0;
    EXPECT_TRUE(ReleaseSemaphore(m_hSemaphore, 1, &previous));
    // Takes back the unit just added; left in place, it would announce an event that is not in the
    // queue.
    EXPECT_EQ(WaitForSingleObject(m_hSemaphore, 0), WAIT_OBJECT_0);
    return previous;
  }
  Recorder rec;
  std::mutex gateLock;
  std::condition_variable gateCv;
  // Open from the start, so only a test that calls Close holds the handler.
  bool open = true;
  bool entered = false;
};

// The caller owns the reference from the creation and gives it back with Release, which the
// fixture does in its teardown.
TestLink* NewLink() {
  TestLink* p = new TestLink;
  EXPECT_TRUE(p->Start());
  return p;
}
TestConnector* NewConnector(const WCHAR* profile) {
  TestConnector* p = new TestConnector(profile);
  EXPECT_TRUE(p->Start());
  return p;
}

class Directory : public ::testing::Test {
 protected:
  // The order matters. Removing the links and shutting down makes the directory give up its
  // references, and only then must each count be 1, the fixture's own. Tests may have removed a
  // link or shut down already, so both calls get repeated here. Links are stopped by hand, while
  // connectors have been stopped by the directory.
  void TearDown() override {
    for (TestLink* l : links) stg().RemoveSocket(l);
    stg().Shutdown();
    for (TestLink* l : links) {
      EXPECT_EQ(l->m_nRefCount, 1) << "link references balance";
      l->Stop();
      l->Release();
    }
    for (TestConnector* c : connectors) {
      EXPECT_EQ(c->m_nRefCount, 1) << "connector references balance";
      c->Release();
    }
  }
  CUserDataStg& stg() { return g_UserDataStg; }
  // Afterwards the link has two references, the fixture's and that of the directory's key.
  TestLink* Link() {
    links.push_back(NewLink());
    stg().AddSocket(links.back());
    return links.back();
  }
  TestConnector* Connector(const WCHAR* profile) {
    connectors.push_back(NewConnector(profile));
    stg().AddConnector(connectors.back());
    return connectors.back();
  }
  // The marker text tells a user who was not found from one filed with an empty domain name.
  std::u16string DomainOf(const WCHAR* user) {
    std::u16string domain;
    return stg().GetByUserName(user, &domain, nullptr, nullptr) ? domain : u"<none>";
  }
  std::vector<TestLink*> links;
  std::vector<TestConnector*> connectors;
};

// ---- displacement

struct Assoc {
  const char16_t* user;
  const char16_t* domain;
};
// The record count is kept apart from the look-ups because a record can exist that no user name
// finds.
struct DisplacementCase {
  const char* what;
  std::vector<Assoc> assocs;
  std::vector<Assoc> expected;  // user -> domain found ("<none>": not found)
  size_t records;
};

void PrintTo(const DisplacementCase& c, std::ostream* os) { *os << c.what; }

class Displacement : public Directory, public ::testing::WithParamInterface<DisplacementCase> {};

TEST_P(Displacement, LaterAssociationDeletesEveryRecordThatSharesAName) {
  TestLink* link = Link();
  TestConnector* conn = Connector(u"P");
  // Filed strictly in the order given, since a later association displaces earlier ones.
  for (const Assoc& a : GetParam().assocs) stg().SetAssoc(a.user, a.domain, link, conn);
  for (const Assoc& e : GetParam().expected) EXPECT_EQ(DomainOf(e.user), e.domain) << win32::ToUtf8(e.user);
  EXPECT_EQ(stg().m_lstRecords.size(), GetParam().records);
  // One reference for the caller, one for the map key, one per record.
  EXPECT_EQ(link->m_nRefCount, static_cast<LONG>(2 + GetParam().records));
  EXPECT_EQ(conn->m_nRefCount, static_cast<LONG>(2 + GetParam().records));
}

// In the third case "a" matches the user of the first record and "d2" the domain user of the
// second, so both go and one record stays, spelled as it was last given. In the last case two
// empty user names do not displace each other: both records stay, and a look-up of the empty name
// finds neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, Displacement,
    ::testing::Values(
        DisplacementCase{"SameUserOtherCase", {{u"Alice", u"D1"}, {u"alice", u"D2"}}, {{u"ALICE", u"D2"}}, 1},
        DisplacementCase{
            "SameDomainOtherCase", {{u"A", u"Corp\\Ann"}, {u"B", u"corp\\ANN"}}, {{u"A", u"<none>"}, {u"B", u"corp\\ANN"}}, 1},
        DisplacementCase{"UserMatchesOneDomainAnother",
                         {{u"A", u"D1"}, {u"B", u"D2"}, {u"a", u"d2"}},
                         {{u"A", u"d2"}, {u"B", u"<none>"}},
                         1},
        DisplacementCase{"DistinctNamesStay", {{u"A", u"D1"}, {u"B", u"D2"}}, {{u"A", u"D1"}, {u"B", u"D2"}}, 2},
        DisplacementCase{"EmptyUserNameIsNeverFiled", {{u"", u"D1"}, {u"", u"D2"}}, {{u"", u"<none>"}}, 2}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Directory, LookupsHandOutReferencesThatTheHoldersGiveBack) {
  TestLink* link = Link();
  TestConnector* conn = Connector(u"P");
  stg().SetAssoc(u"A", u"D", link, conn);
  {
    std::u16string user;
    CKxSocketPtr sp;
    CExConnectorPtr cp;
    ASSERT_TRUE(stg().GetByDomainUserName(u"d", &user, &sp, &cp));
    EXPECT_EQ(user, u"A");
    EXPECT_EQ(sp.Get(), link);
    EXPECT_EQ(cp.Get(), conn);
    // Caller, key and record make three, and sp adds the fourth. Leaving the block takes it back
    // to three, and removing the record leaves two.
    EXPECT_EQ(link->m_nRefCount, 4);
  }
  EXPECT_EQ(link->m_nRefCount, 3);
  stg().RemoveByDomainUserName(u"D");
  EXPECT_FALSE(stg().GetByUserName(u"A", nullptr, nullptr, nullptr));
  EXPECT_EQ(link->m_nRefCount, 2);
  EXPECT_EQ(conn->m_nRefCount, 2);
}

// Readers and writers at once: every look-up finds a whole record (a user with its own domain
// user, link and connector) or none. Under ThreadSanitizer a look-up outside the lock is a race.
TEST_F(Directory, LookupsWhileOtherThreadsFileAndRemoveRecordsSeeWholeRecords) {
  TestLink* link = Link();
  TestConnector* conn = Connector(u"P");
  constexpr int kNames = 8, kRounds = 300;
  auto user = [](int i) { return u"user" + std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  auto domain = [](int i) { return u"CORP\\user" + std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  std::atomic<int> torn{0}, found{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // The writers walk the same eight names three apart, so they keep filing and removing each
        // other's records.
        const int i = (r + w * 3) % kNames;
        stg().SetAssoc(user(i).c_str(), domain(i).c_str(), link, conn);
        // Every third round removes the name after the one just filed, so a writer's own newest
        // record is not its target.
        if (r % 3 == 2) stg().RemoveByDomainUserName(domain((i + 1) % kNames).c_str());
      }
    });
  for (int rd = 0; rd < 2; ++rd)
    threads.emplace_back([&, rd] {
      for (int r = 0; r < kRounds; ++r) {
        const int i = (r + rd) % kNames;
        std::u16string other;
        CKxSocketPtr sp;
        CExConnectorPtr cp;
        // One reader looks up by domain user, the other by user, and each gets the opposite name
        // back to compare.
        if (rd == 0 ? stg().GetByDomainUserName(domain(i).c_str(), &other, &sp, &cp)
                    : stg().GetByUserName(user(i).c_str(), &other, &sp, &cp)) {
          ++found;
          if (other != (rd == 0 ? user(i) : domain(i)) || sp.Get() != link || cp.Get() != conn) ++torn;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // In the last round, 299, one writer files name 3 and removes 4, the other files 6 and removes
  // 7. Whichever filing comes last is therefore not removed again, and the directory cannot end up
  // empty.
  EXPECT_GT(stg().m_lstRecords.size(), 0u);
  (void)found.load();
}

TEST_F(Directory, IterationVisitsEveryKeyInAddressOrderAndEndsWithNone) {
  TestLink* a = Link();
  TestLink* b = Link();
  TestLink* c = Link();
  std::vector<CKxSocket*> seen;
  CKxSocketPtr sp;
  CKxSocket* key = nullptr;
  while (stg().GetNextSocket(sp, key)) {
    seen.push_back(sp.Get());
    // The key only marks the position to go on from, and null starts at the first one. The
    // reference is held by sp.
    key = sp.Get();
  }
  std::vector<CKxSocket*> expected{a, b, c};
  // std::less gives a total order even for pointers to unrelated objects, which the plain operator
  // does not promise.
  std::sort(expected.begin(), expected.end(), std::less<CKxSocket*>());
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(stg().GetNextSocket(sp, expected.back()));
  EXPECT_FALSE(sp);
}

TEST_F(Directory, HasProfileIgnoresLetterCase) {
  Connector(u"Sales Profile");
  EXPECT_TRUE(stg().HasProfile(u"sales PROFILE"));
  // Only the whole name matches, not its beginning.
  EXPECT_FALSE(stg().HasProfile(u"Sales"));
}

// ---- bulk removals

TEST_F(Directory, RemoveSocketTellsEachUsersConnectorAndDropsTheKey) {
  TestLink* link = Link();
  TestLink* quiet = Link();  // greeted, never had users
  TestConnector* c1 = Connector(u"P1");
  TestConnector* c2 = Connector(u"P2");
  stg().SetAssoc(u"u1", u"d1", link, c1);
  stg().SetAssoc(u"u2", u"d2", link, c2);
  // Has no connector to tell, yet its record must go with the others.
  stg().SetAssoc(u"u3", u"d3", link, nullptr);

  stg().RemoveSocket(quiet);
  // Only the fixture's reference is left, so the directory no longer has the link as a key.
  EXPECT_EQ(quiet->m_nRefCount, 1);
  stg().RemoveSocket(link);
  EXPECT_EQ(link->m_nRefCount, 1);
  EXPECT_TRUE(stg().m_lstRecords.empty());
  for (auto [conn, user, domain] : {std::tuple{c1, u"u1", u"d1"}, std::tuple{c2, u"u2", u"d2"}}) {
    std::vector<Seen> seen = conn->rec.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, VLBE_USER_UNAVAILABLE);
    EXPECT_EQ(seen[0].reason, UUR_KX_DISCONNECTED);
    EXPECT_EQ(seen[0].user, user);
    EXPECT_EQ(seen[0].domain, domain);
  }
  CKxSocketPtr sp;
  EXPECT_FALSE(stg().GetNextSocket(sp, nullptr));
  EXPECT_TRUE(quiet->rec.Now().empty());
}

TEST_F(Directory, RemoveProfileAnswersQueuedRequestsAndReturnsAfterTheWorkerEnded) {
  TestLink* l1 = Link();
  TestLink* l2 = Link();
  TestConnector* conn = Connector(u"Exchange One");
  TestConnector* other = Connector(u"Exchange Two");
  stg().SetAssoc(u"u1", u"d1", l1, conn);
  stg().SetAssoc(u"u2", u"d2", l2, conn);
  stg().SetAssoc(u"u3", u"d3", l1, other);

  // A registration waits on the connector while its handler is held.
  conn->m_bLoggedOn = true;
  conn->Close();
  // Serves only to occupy the handler at the gate, so that whatever is put next stays in the
  // queue.
  conn->Put(new CNoMoreVoiceMailsEvent(u"u1"), false, false);
  conn->WaitEntered();
  LONG reason = 0;
  bool accepted = true;
  // Taken as the baseline while the handler is held; the loop below waits for the count to move
  // away from it, which shows that the request is queued.
  LONG untaken = conn->Untaken();
  std::thread requester([&] {
    std::u16string domain = u"d9", display, account;
    accepted = conn->HasAccessToUser(u"u9", domain, reason, display, account);
  });
  // The request is queued before the removal starts, so it is answered as removed.
  while (conn->Untaken() == untaken) std::this_thread::yield();
  // Needs its own thread, because the removal returns only after the worker has ended, and the
  // worker is still held at the gate.
  std::thread remover([&] { stg().RemoveProfile(u"EXCHANGE one"); });
  while (!conn->m_bRemoving) std::this_thread::yield();
  // Opened only once the removing flag is set. Any earlier, the request for u9 could take the
  // ordinary branch and be answered with UUR_NOT_FOUND.
  conn->Open();
  remover.join();
  requester.join();

  EXPECT_FALSE(accepted);
  EXPECT_EQ(reason, UUR_PROFILE_REMOVED);
  // The worker has ended: a request put now is answered at once, unhandled.
  CEvent* late = new CEvent(VLBE_HAS_ACCESS, true);
  conn->Put(late, true, false);
  EXPECT_EQ(late->Wait(INFINITE), E_ABORT);
  late->Release();
  std::vector<Seen> seen = conn->rec.Now();
  // The held event, the access request and the removal, in the order they were put. No waiting is
  // needed, as the worker has ended.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].type, VLBE_HAS_ACCESS);
  EXPECT_EQ(seen[2].type, VLBE_REMOVE_PROFILE);

  for (auto [link, user] : {std::pair{l1, u"u1"}, std::pair{l2, u"u2"}}) {
    std::vector<Seen> got = link->rec.WaitFor(1);
    // l1 also carries u3, but on the other profile, so it too hears of one user only.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, VLBE_USER_UNAVAILABLE);
    EXPECT_EQ(got[0].reason, UUR_PROFILE_REMOVED);
    EXPECT_EQ(got[0].user, user);
  }
  EXPECT_FALSE(stg().HasProfile(u"Exchange One"));
  EXPECT_EQ(DomainOf(u"u3"), u"d3");
  // The key and the two records have given their references back.
  EXPECT_EQ(conn->m_nRefCount, 1);
}

TEST_F(Directory, AccessCheckAsksTheWorkerOnlyWhenLoggedOn) {
  TestConnector* conn = Connector(u"P");
  struct Result {
    bool accepted;
    std::u16string domain, display, account;
    LONG reason;
  };
  auto ask = [conn](const WCHAR* user) {
    // The -1 and the given domain are marks that show afterwards whether the call wrote to them.
    Result r{false, u"corp\\given", u"", u"", -1};
    r.accepted = conn->HasAccessToUser(user, r.domain, r.reason, r.display, r.account);
    return r;
  };
  Result offline = ask(u"known");
  EXPECT_FALSE(offline.accepted);
  EXPECT_EQ(offline.reason, -1);  // untouched: the check did not run
  EXPECT_TRUE(conn->rec.Now().empty());

  conn->m_bLoggedOn = true;
  Result known = ask(u"known");
  EXPECT_TRUE(known.accepted);
  EXPECT_EQ(known.domain, u"known@example.org");
  EXPECT_EQ(known.display, u"Known User");
  EXPECT_EQ(known.account, u"CORP\\known");
  Result unknown = ask(u"stranger");
  EXPECT_FALSE(unknown.accepted);
  EXPECT_EQ(unknown.reason, UUR_NOT_FOUND);
  // A refused check leaves the caller's domain name as it was; the known user's was replaced by
  // the mail address.
  EXPECT_EQ(unknown.domain, u"corp\\given");
  // Two of the three questions were recorded: the one asked while logged off never reached the
  // handler.
  EXPECT_EQ(conn->rec.Now().size(), 2u);
}

TEST_F(Directory, RemoveProfileOfAnUnknownNameDoesNothing) {
  TestConnector* conn = Connector(u"P");
  stg().RemoveProfile(u"Q");
  EXPECT_FALSE(conn->m_bRemoving);
  // Still the fixture and the key, so the connector stays filed.
  EXPECT_EQ(conn->m_nRefCount, 2);
}

TEST_F(Directory, ShutdownStopsAndReleasesEveryConnector) {
  TestLink* link = Link();
  TestConnector* conn = Connector(u"P");
  stg().SetAssoc(u"u1", u"d1", link, conn);
  stg().Shutdown();
  EXPECT_EQ(conn->m_nRefCount, 1);
  EXPECT_TRUE(stg().m_lstRecords.empty());
  // Probes whether the worker has ended: an event put after that is answered with E_ABORT instead
  // of being handled.
  CEvent* late = new CEvent(VLBE_INITIALIZE, true);
  conn->Put(late, true, false);
  EXPECT_EQ(late->Wait(INFINITE), E_ABORT);
  late->Release();
}

// ---- outbound operations

TEST_F(Directory, OutboundOperationsReachTheUsersLinkUnderItsKxName) {
  TestLink* link = Link();
  TestConnector* conn = Connector(u"P");
  stg().SetAssoc(u"kxuser", u"Corp\\User", link, conn);
  // The look-up ignores letter case, and the event carries the user name of the record, not the
  // domain name passed in.
  EXPECT_TRUE(SendUserAvailable(u"corp\\user", u"Display", u"Account"));
  EXPECT_TRUE(SendUserUnavailable(u"corp\\user", UUR_EXCHANGE_PROBLEM));
  EXPECT_TRUE(SendVoiceMailInfo(u"corp\\user", 41, 3, VMS_DELETED, u"exists"));
  EXPECT_TRUE(SendProvideVoiceData(u"corp\\user", 42));
  // No record has this name, so the call reports failure and only four of the five calls produce
  // an event.
  EXPECT_FALSE(SendProvideVoiceData(u"nobody", 42));
  std::vector<Seen> seen = link->rec.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) EXPECT_EQ(s.user, u"kxuser");
  EXPECT_EQ(seen[0].type, VLBE_USER_AVAILABLE);
  EXPECT_EQ(seen[0].name, u"Display");
  EXPECT_EQ(seen[0].text, u"Account");
  EXPECT_EQ(seen[1].reason, UUR_EXCHANGE_PROBLEM);
  EXPECT_EQ(seen[2].mailId, 41);
  EXPECT_EQ(seen[2].sequence, 3);
  EXPECT_EQ(seen[3].type, VLBE_PROVIDE_VOICE_DATA);
}

TEST_F(Directory, UserWithoutKxNameGetsOnlyLogMessages) {
  TestLink* link = Link();
  stg().SetAssoc(u"", u"dom", link, nullptr);
  EXPECT_FALSE(SendUserAvailable(u"dom", u"x", u"y"));
  EXPECT_FALSE(SendUserUnavailable(u"dom", 1));
  EXPECT_FALSE(SendVoiceMailInfo(u"dom", 1, 1, 1, nullptr));
  EXPECT_FALSE(SendProvideVoiceData(u"dom", 1));
  // A log message needs no user name, only the link of the record. Had one of the four calls
  // before it sent something, the recorder would hold more than one event.
  EXPECT_TRUE(SendLogMessageV(u"dom", 4, u"plain %s", std::vector<win32::FmtArg>{u"text"}));
  std::vector<Seen> seen = link->rec.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, VLBE_LOGMSG);
  EXPECT_EQ(seen[0].sequence, 4);
  EXPECT_EQ(seen[0].text, u"plain text");
}

TEST_F(Directory, BroadcastLogMessagePutsOneEventOnEachOfThreeLinks) {
  // With no link in the directory there is nobody to send to, and the call says so.
  EXPECT_FALSE(SendLogMessage(nullptr, 11, 115, u"none yet"));
  TestLink* links3[] = {Link(), Link(), Link()};
  // A null user addresses every link, and each one gets its own event.
  EXPECT_TRUE(SendLogMessage(nullptr, 11, 115, u"Prof"));
  for (TestLink* l : links3) {
    std::vector<Seen> seen = l->rec.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sequence, 11);
    EXPECT_EQ(seen[0].text, u"Profile name = Prof");
  }
}

TEST_F(Directory, LogMessageKeepsTheUnitMarkerAndIsCutTo255) {
  TestLink* link = Link();
  stg().SetAssoc(u"u", u"d", link, nullptr);
  EXPECT_FALSE(SendLogMessage(u"d", 1, 99, 0));  // no such text: nothing is sent
  EXPECT_TRUE(SendLogMessage(u"d", 2, 110, u"bob", 7u));
  std::u16string longName(400, u'x');
  EXPECT_TRUE(SendLogMessage(u"d", 3, 115, longName));
  std::vector<Seen> seen = link->rec.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  // The %ls is literal text here: it came through the formatting without taking an argument.
  EXPECT_EQ(seen[0].text, u"KX = %ls; User = bob; Message ID = 7");
  // 15 characters of text and 400 of name make 415, so the cut at 255 leaves 240 of the name.
  EXPECT_EQ(seen[1].text.size(), 255u);
  EXPECT_EQ(seen[1].text.substr(0, 15), u"Profile name = ");
}

}  // namespace
