// Events: completion results, the answer guard on every path, typed constructors, ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/event.h"
#include "mapi/memory.h"
#include "mapi/types.h"

namespace {

// Checks CEvent and its typed subclasses directly, with no queue involved. Most tests build a
// record, read its public fields or wait on it, and drop the creator's reference with Release,
// which frees the record once the count reaches zero. Two tests bring in threads: one answers a
// waiting requester through CEventReply, the other passes records from making threads to releasing
// ones. The constant is the result Wait gives when its time runs out.
const HRESULT kAllOnes = static_cast<HRESULT>(0xFFFFFFFFu);

TEST(Event, WaitOnEventThatIsNotWaitableFailsAtOnce) {
  CEvent* p = new CEvent(VLBE_NOTIFY, false);
  EXPECT_EQ(p->m_hDone, nullptr);
  // Without a completion handle even an endless wait must return at once, or a caller would block
  // for ever.
  EXPECT_EQ(p->Wait(INFINITE), E_FAIL);
  p->Signal(3);  // recorded only
  EXPECT_TRUE(p->IsSignalled());
  EXPECT_EQ(p->m_hrResult.load(), 3);
  p->Release();
}

TEST(Event, FirstAnswerCountsAndTheEventStaysSignalled) {
  CEvent* p = new CEvent(VLBE_HAS_ACCESS, true);
  ASSERT_NE(p->m_hDone, nullptr);
  p->Signal(5);
  p->Signal(7);
  EXPECT_EQ(p->Wait(0), 5);
  // The first wait must not use up the signal; if it did, this second, endless wait would hang.
  EXPECT_EQ(p->Wait(INFINITE), 5);
  p->Release();
}

TEST(Event, FiniteWaitThatRunsOutGivesAllOnesEvenWithAZeroResult) {
  CEvent* p = new CEvent(VLBE_INITIALIZE, true);
  // Zero is also the initial result, so a wait that runs out needs a value of its own; returning
  // the stored result would look like success.
  EXPECT_EQ(p->m_hrResult.load(), 0);
  EXPECT_EQ(p->Wait(0), kAllOnes);
  EXPECT_EQ(p->Wait(20), kAllOnes);
  p->Release();
}

TEST(Event, ConstructorSetsSequenceMinusOneAndEverythingElseEmpty) {
  CEvent* p = new CEvent(VLBE_REMOVE_PROFILE, false);
  EXPECT_EQ(p->m_nRefCount, 1);
  // Zero is a usable sequence number, so -1 marks a record that has none.
  EXPECT_EQ(p->m_nSequence, -1);
  EXPECT_EQ(p->m_nMailId, 0);
  EXPECT_EQ(p->m_dwPutTick.load(), 0u);
  EXPECT_EQ(p->m_pData, nullptr);
  EXPECT_EQ(p->m_pNotifications, nullptr);
  EXPECT_TRUE(p->m_strUserName.empty() && p->m_strDomainUserName.empty() && p->m_strName.empty() &&
              p->m_strText.empty() && p->m_strUserData.empty());
  p->Release();
}

// How a handler leaves its scope: normally without setting a result, normally after setting
// one, or by an exception after setting one.
enum class Exit { DefaultResult, SetResult, ThrowAfterSet };

// The answer is sent when reply leaves scope, with whatever m_hr holds then: E_FAIL if nothing was
// set, otherwise 42. Stack unwinding runs the same destructor, so the exception path still answers
// with 42.
void Handle(CEvent* p, Exit how) {
  CEventReply reply(p, E_FAIL);
  if (how == Exit::DefaultResult) return;
  reply.m_hr = 42;
  if (how == Exit::ThrowAfterSet) throw std::runtime_error("handler failed");
}

// GoogleTest finds this overload by argument lookup; PrintToString uses it below to build the test
// name suffixes, which must stay plain identifiers.
void PrintTo(Exit how, std::ostream* os) {
  *os << (how == Exit::DefaultResult ? "DefaultResult" : how == Exit::SetResult ? "SetResult" : "ThrowAfterSet");
}

class ReplyOnEveryPath : public ::testing::TestWithParam<Exit> {};

TEST_P(ReplyOnEveryPath, RequesterOnAnotherThreadGetsExactlyOneAnswer) {
  CEvent* p = new CEvent(VLBE_HAS_ACCESS, true);
  // Taken before the thread starts, so the record outlives the handler whichever side finishes
  // first.
  p->AddRef();  // the handling queue's reference
  std::thread handler([p] {
    try {
      Handle(p, GetParam());
    } catch (const std::runtime_error&) {
    }
    p->Signal(99);  // a late answer changes nothing
    p->Release();
  });
  HRESULT hr = p->Wait(INFINITE);
  // Joining comes before the count is read: the handler releases its reference only after it has
  // answered, so a check straight after Wait could still see 2.
  handler.join();
  EXPECT_EQ(hr, GetParam() == Exit::DefaultResult ? E_FAIL : 42);
  EXPECT_EQ(p->Wait(0), hr);
  EXPECT_EQ(p->m_nRefCount, 1);  // the guard's own reference was given back
  p->Release();
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplyOnEveryPath,
                         ::testing::Values(Exit::DefaultResult, Exit::SetResult, Exit::ThrowAfterSet),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(Event, VoiceDataWithoutSizeOrBlockKeepsNoData) {
  FILETIME ft{1, 2};
  BYTE* block = static_cast<BYTE*>(::operator new(8));
  // A block with size 0 is not adopted, so it must outlive the event and be freed by the test; the
  // null subject becomes an empty string.
  CEvent* noSize = new CVoiceDataEvent(u"u", 1, nullptr, ft, nullptr, MI_HIGH, MS_PRIVATE, MT_FAX, 0, block);
  CEvent* noBlock = new CVoiceDataEvent(u"u", 1, u"subject", ft, u"body", 0, 0, 0, 8, nullptr);
  EXPECT_EQ(noSize->m_cbData, 0u);
  EXPECT_EQ(noSize->m_pData, nullptr);
  EXPECT_TRUE(noSize->m_strName.empty());
  EXPECT_EQ(noSize->m_nMsgType, MT_FAX);
  EXPECT_EQ(noBlock->m_cbData, 0u);
  EXPECT_EQ(noBlock->m_pData, nullptr);
  EXPECT_EQ(noBlock->m_strName, u"subject");
  EXPECT_EQ(noBlock->m_strText, u"body");
  noSize->Release();
  noBlock->Release();
  ::operator delete(block);  // not taken over, still the caller's
}

// An empty string alone can't show whether user data was given, so the flag decides whether
// UserData returns null or a pointer to an empty string.
TEST(Event, VoiceMailInfoTellsNullUserDataFromEmpty) {
  CEvent* none = new CVoiceMailInfoEvent(u"u", 3, 4, VMS_READ, nullptr);
  CEvent* empty = new CVoiceMailInfoEvent(u"u", 3, 4, VMS_READ, u"");
  EXPECT_FALSE(none->m_bHasUserData);
  EXPECT_EQ(none->UserData(), nullptr);
  EXPECT_TRUE(empty->m_bHasUserData);
  ASSERT_NE(empty->UserData(), nullptr);
  EXPECT_EQ(std::u16string(empty->UserData()), u"");
  EXPECT_EQ(empty->m_nSequence, 4);
  EXPECT_EQ(empty->m_nState, VMS_READ);
  none->Release();
  empty->Release();
}

// Both edges are covered: 13 is the first value past VLBE_LOGMSG, and -1 lies below VLBE_NONE.
TEST(Event, TypeNamesAndUnknownOutsideTheRange) {
  const struct {
    LONG value;
    const char16_t* name;
  } cases[] = {{0, u"VLBE_NONE"},          {1, u"VLBE_REGISTER_USER"},    {2, u"VLBE_USER_AVAILABLE"},
               {3, u"VLBE_USER_UNAVAILABLE"}, {4, u"VLBE_NO_MORE_VOICEMAILS"}, {5, u"VLBE_VOICEMAIL_INFO"},
               {6, u"VLBE_PROVIDE_VOICE_DATA"}, {7, u"VLBE_VOICE_DATA"},     {8, u"VLBE_INITIALIZE"},
               {9, u"VLBE_HAS_ACCESS"},    {10, u"VLBE_NOTIFY"},          {11, u"VLBE_REMOVE_PROFILE"},
               {12, u"VLBE_LOGMSG"},       {13, u"Unknown"},              {-1, u"Unknown"}};
  for (const auto& c : cases) {
    VLBE_TYPE t = static_cast<VLBE_TYPE>(c.value);
    EXPECT_EQ(std::u16string(GetEventTypeName(t)), c.name) << c.value;
  }
}

TEST(Event, LastReleaseFreesNotificationCopyAndDataBlock) {
  // The leak checker of the sanitizer build fails the test if either block survives.
  CEvent* notify = new CEvent(VLBE_NOTIFY, false);
  void* buf = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(2 * sizeof(NOTIFICATION), &buf), 0);
  void* more = nullptr;
  // Memory from MAPIAllocateMore is tied to buf and goes when buf is freed, so the event needs to
  // hold only the first pointer.
  ASSERT_EQ(MAPIAllocateMore(64, buf, &more), 0);
  notify->m_pNotifications = static_cast<NOTIFICATION*>(buf);
  notify->m_nNotifications = 2;
  notify->AddRef();
  // The count goes 1, 2, 1, 0 here; this release must leave the buffer alone and the next one
  // frees it.
  notify->Release();
  notify->Release();

  BYTE* block = static_cast<BYTE*>(::operator new(16));
  // With both a size and a block the event takes ownership, so the test must not delete the block
  // itself.
  CEvent* data = new CVoiceDataEvent(u"u", 1, nullptr, FILETIME{}, nullptr, 0, 0, 0, 16, block);
  EXPECT_EQ(data->m_pData, block);
  data->Release();
}

// Records are made on some threads and released on others, as connections and queue workers do;
// their blocks pass between the threads' caches. Every record keeps what it was made with, and
// the threads end with blocks still cached.
TEST(Event, RecordsMadeOnSomeThreadsAndReleasedOnOthersKeepTheirContents) {
  constexpr int kMakers = 4;
  constexpr int kReleasers = 2;
  constexpr int kEach = 5000;
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<CEvent*> handed;
  int makersLeft = kMakers;
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&, m] {
      for (int i = 0; i < kEach; ++i) {
        // Each maker has its own range of ids, so the id alone gives the maker back: maker 2 at i
        // = 7 makes 10007, and 10007 / 5000 is 2, hence the letter c.
        const LONG id = m * kEach + i;
        // Longer than a string keeps inline, so that each record owns heap blocks too.
        std::u16string user = u"user-with-a-long-name-" + std::u16string(1, static_cast<char16_t>(u'a' + m));
        CEvent* p = new CVoiceMailInfoEvent(user.c_str(), id, id + 1, 0, nullptr);
        // Locked only after the record is built, so that the makers allocate at the same time.
        std::lock_guard<std::mutex> g(lock);
        handed.push_back(p);
        arrived.notify_one();
      }
      std::lock_guard<std::mutex> g(lock);
      // The last maker wakes every releaser; with a single wake-up one of them could sleep on and
      // the join would hang.
      if (--makersLeft == 0) arrived.notify_all();
    });
  }
  for (int r = 0; r < kReleasers; ++r) {
    threads.emplace_back([&] {
      for (;;) {
        CEvent* p = nullptr;
        {
          std::unique_lock<std::mutex> g(lock);
          arrived.wait(g, [&] { return !handed.empty() || makersLeft == 0; });
          // An empty deque after the wait means that no maker is left, so records still queued are
          // drained before a releaser ends.
          if (handed.empty()) return;
          p = handed.front();
          handed.pop_front();
        }
        // Copied out first, because p may not be touched after Release.
        const LONG id = p->m_nMailId;
        const auto maker = static_cast<char16_t>(u'a' + id / kEach);
        EXPECT_EQ(p->m_nSequence, id + 1);
        EXPECT_EQ(p->m_strUserName, u"user-with-a-long-name-" + std::u16string(1, maker));
        EXPECT_EQ(p->m_dwPutTick.load(), 0u);
        p->Release();
        checked.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), kMakers * kEach);
}

TEST(Event, LogMessageCarriesItsIdInTheSequence) {
  CEvent* p = new CLogMessageEvent(12, u"state");
  EXPECT_EQ(p->m_nType, VLBE_LOGMSG);
  EXPECT_EQ(p->m_nSequence, 12);
  EXPECT_EQ(p->m_strText, u"state");
  p->Release();
}

}  // namespace
