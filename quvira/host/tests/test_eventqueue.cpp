// Event queue: start and stop, order and front insertion during handling, requests answered when
// a queue stops, and the freeze watch driven by the test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/eventqueue.h"
#include "test_globals.h"
#include "win32/testclock.h"
#include "win32/time.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// A queue that records the mail id of each event it handles; the handler of one chosen mail id
// blocks until the test opens the gate.
class RecordingQueue : public CEventQueue {
 public:
  ~RecordingQueue() { Stop(); }
  void OnStart() override { started = true; }
  void OnEvent(CEvent* p) override {
    std::unique_lock<std::mutex> lock(m);
    handled.push_back(p->m_nMailId);
    cv.notify_all();
    if (p->m_nMailId == blockId) {
      cv.wait(lock, [this] { return open || permits > 0; });
      if (!open) --permits;
    }
    lock.unlock();
    if (hook) hook(p);
  }
  std::u16string GetName() override { return u"RecordingQueue"; }
  bool IsFreezeCheckEnabled() override { return freezeCheck; }

  void WaitHandled(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return handled.size() >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  // Lets one handling of the blocked id through; the next one blocks again.
  void Permit() {
    std::lock_guard<std::mutex> lock(m);
    ++permits;
    cv.notify_all();
  }
  void SetThreshold(DWORD n) {
    EnterCriticalSection(&m_cs);
    m_nFreezeThreshold = n;
    LeaveCriticalSection(&m_cs);
  }
  std::vector<LONG> Handled() {
    std::lock_guard<std::mutex> lock(m);
    return handled;
  }
  DWORD FreezeCount() {
    EnterCriticalSection(&m_cs);
    DWORD n = m_nFreezeCount;
    LeaveCriticalSection(&m_cs);
    return n;
  }
  const CEvent* LastOldest() {
    EnterCriticalSection(&m_cs);
    const CEvent* p = m_pLastOldest;
    LeaveCriticalSection(&m_cs);
    return p;
  }

  std::atomic<bool> started{false};
  std::atomic<bool> freezeCheck{true};
  LONG blockId = -100;
  std::function<void(CEvent*)> hook;

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<LONG> handled;
  bool open = false;
  int permits = 0;
};

CEvent* MailEvent(LONG id, bool waitable = false) {
  CEvent* p = new CEvent(VLBE_VOICEMAIL_INFO, waitable);
  p->m_nMailId = id;
  return p;
}

TEST(EventQueue, SecondStartReturnsFalseAndStartsNoThread) {
  RecordingQueue q;
  ASSERT_TRUE(q.Start());
  EXPECT_FALSE(q.Start());
  q.Put(MailEvent(1), false, false);
  q.WaitHandled(1);
  q.Stop();
  q.Stop();  // a second stop returns at once
  EXPECT_TRUE(q.started);
  EXPECT_THAT(q.Handled(), ElementsAre(1));
}

TEST(EventQueue, HandlerRemovesItsOwnEventWhenAnotherIsPutAtTheFront) {
  RecordingQueue q;
  q.blockId = 1;
  ASSERT_TRUE(q.Start());
  q.Put(MailEvent(1), false, false);
  q.WaitHandled(1);
  q.Put(MailEvent(2), false, false);
  q.Put(MailEvent(3), false, false);
  q.Put(MailEvent(4), false, true);  // goes to the head while 1 is handled
  q.Open();
  q.WaitHandled(4);
  q.Stop();
  EXPECT_THAT(q.Handled(), ElementsAre(1, 4, 2, 3));
}

TEST(EventQueue, EventPutBeforeStartIsHandledWhenTheFirstWaitTimesOut) {
  win32::testclock::Enable(1000);
  {
    RecordingQueue q;
    q.Put(MailEvent(7), false, false);
    ASSERT_TRUE(q.Start());
    // Worker (10 s wait) and freeze watch (5 s) asleep; the event has not been taken yet.
    ASSERT_TRUE(win32::testclock::WaitForSleepers(2));
    EXPECT_TRUE(q.Handled().empty());
    win32::testclock::Advance(CEventQueue::kDefaultWait);
    q.WaitHandled(1);
    q.Stop();
    EXPECT_THAT(q.Handled(), ElementsAre(7));
  }
  win32::testclock::Disable();
}

TEST(EventQueue, StopWaitsForTheHandlerAndAnswersQueuedRequestsWithAbort) {
  RecordingQueue q;
  q.blockId = 1;
  ASSERT_TRUE(q.Start());
  q.Put(MailEvent(1), false, false);
  q.WaitHandled(1);
  CEvent* request = MailEvent(2, true);
  q.Put(request, true, false);
  q.Put(MailEvent(3), false, false);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    q.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);  // still inside the handler of 1
  q.Open();
  EXPECT_EQ(request->Wait(INFINITE), E_ABORT);  // no requester waits for ever
  stopper.join();
  EXPECT_EQ(request->m_nRefCount, 1);  // the queue gave its reference back
  request->Release();
  EXPECT_THAT(q.Handled(), ElementsAre(1));
}

TEST(EventQueue, RequestPutOnAStoppedQueueIsAnsweredAtOnce) {
  RecordingQueue q;
  ASSERT_TRUE(q.Start());
  q.Stop();
  CEvent* request = MailEvent(5, true);
  q.Put(request, true, false);
  EXPECT_EQ(request->Wait(INFINITE), E_ABORT);
  request->Release();
  EXPECT_TRUE(q.Handled().empty());
}

TEST(EventQueue, RequestPutBeforeTheFirstStartWaitsForTheWorker) {
  RecordingQueue q;
  CEvent* request = MailEvent(5, true);
  q.hook = [](CEvent* p) { CEventReply reply(p, 17); };
  q.Put(request, true, false);
  EXPECT_EQ(request->Wait(0), static_cast<HRESULT>(0xFFFFFFFFu));
  ASSERT_TRUE(q.Start());
  q.Put(MailEvent(6), false, false);  // its semaphore count wakes the worker, which takes the head
  EXPECT_EQ(request->Wait(INFINITE), 17);
  request->Release();
  q.Stop();
  ASSERT_FALSE(q.Handled().empty());
  EXPECT_EQ(q.Handled()[0], 5);
}

TEST(EventQueue, HandlerExceptionAnswersTheRequesterAndTheWorkerGoesOn) {
  RecordingQueue q;
  q.hook = [](CEvent* p) {
    if (p->m_nMailId == 1) throw std::runtime_error("handler failed");
  };
  ASSERT_TRUE(q.Start());
  CEvent* request = MailEvent(1, true);
  q.Put(request, true, false);
  q.Put(MailEvent(2), false, false);
  EXPECT_EQ(request->Wait(INFINITE), E_UNEXPECTED);
  request->Release();
  q.WaitHandled(2);
  q.Stop();
  EXPECT_THAT(q.Handled(), ElementsAre(1, 2));
}

// ---- freeze watch on the test clock

class FreezeWatch : public ::testing::Test {
 protected:
  void TearDown() override {
    q.Open();
    q.Stop();
    win32::testclock::Disable();
  }
  // Starts the queue with one event stuck in its handler.
  void StartStuck(DWORD startTick) {
    win32::testclock::Enable(startTick);
    q.blockId = 5;
    ASSERT_TRUE(q.Start());
    q.Put(MailEvent(5), false, false);
    q.WaitHandled(1);
  }
  // One freeze check: the watch is asleep, the clock moves one period, the watch checks and sleeps.
  void Check() {
    ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
    win32::testclock::Advance(CEventQueue::kFreezeCheckPeriod);
    ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
  }
  RecordingQueue q;
};

TEST_F(FreezeWatch, CountRisesOncePerPeriodAndNotEarlierAcrossTheWrapOfTheTickCount) {
  // The tick count wraps 20 s after the event was put.
  StartStuck(0xFFFFFFFFu - 20000u);
  std::vector<DWORD> counts;
  for (int k = 1; k <= 27; ++k) {
    Check();
    counts.push_back(q.FreezeCount());
  }
  // Checks at 5 s .. 60 s find it not yet older than 60 s; 65 s gives the first finding, which
  // moves its time stamp, so the next comes 65 s later.
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(counts[k - 1], 0u) << "check " << k;
  for (int k = 13; k <= 25; ++k) EXPECT_EQ(counts[k - 1], 1u) << "check " << k;
  EXPECT_EQ(counts[25], 2u);
  EXPECT_EQ(counts[26], 2u);
}

TEST_F(FreezeWatch, SecondEventQueuedBeforeTheFirstFindingKeepsTheCountAtOneAtMost) {
  StartStuck(100);
  q.Put(MailEvent(6), false, false);
  DWORD highest = 0;
  for (int k = 1; k <= 300; ++k) {
    Check();
    highest = std::max(highest, q.FreezeCount());
  }
  EXPECT_EQ(highest, 1u);
}

TEST_F(FreezeWatch, EventsPutEitherSideOfTheWrapOfTheTickCountTakeTurnsAsOldest) {
  // A wrong choice of the oldest shows in the count instead of ending the test program.
  q.SetThreshold(1000);
  StartStuck(0xFFFFFFFFu - 2000u);
  Check();  // the tick count has wrapped since the stuck event was put
  q.Put(MailEvent(6), false, false);
  DWORD highest = 0;
  for (int k = 1; k <= 300; ++k) {
    Check();
    highest = std::max(highest, q.FreezeCount());
  }
  EXPECT_EQ(highest, 1u);
}

TEST_F(FreezeWatch, RecordThatLeftTheQueueIsNotRememberedWhenItComesBack) {
  // The same record put again stands for a new event allocated where a handled one was.
  win32::testclock::Enable(0);
  q.blockId = 5;
  ASSERT_TRUE(q.Start());
  CEvent* e = MailEvent(5);
  q.Put(e, true, false);
  q.WaitHandled(1);
  for (int k = 1; k <= 13; ++k) Check();
  EXPECT_EQ(q.FreezeCount(), 1u);  // found stuck at 65 s
  q.Permit();
  q.Put(e, true, false);
  q.WaitHandled(2);  // the first handling has ended and left the list
  Check();
  EXPECT_EQ(q.FreezeCount(), 0u);
  EXPECT_EQ(q.LastOldest(), e);
  for (int k = 1; k <= 13; ++k) Check();
  EXPECT_EQ(q.FreezeCount(), 1u);
  e->Release();
}

TEST_F(FreezeWatch, EmptyQueueNeverCounts) {
  win32::testclock::Enable(0);
  ASSERT_TRUE(q.Start());
  for (int k = 1; k <= 30; ++k) {
    // The idle worker sleeps in its own timed wait as well.
    ASSERT_TRUE(win32::testclock::WaitForSleepers(2));
    win32::testclock::Advance(CEventQueue::kFreezeCheckPeriod);
  }
  ASSERT_TRUE(win32::testclock::WaitForSleepers(2));
  EXPECT_EQ(q.FreezeCount(), 0u);
  EXPECT_EQ(q.LastOldest(), nullptr);
}

TEST_F(FreezeWatch, QueueWithoutFreezeCheckIsNeverEnded) {
  q.freezeCheck = false;
  StartStuck(0);
  for (int k = 1; k <= 150; ++k) Check();
  EXPECT_EQ(q.FreezeCount(), 0u);
}

// A queue whose handler forwards each event to another queue, keeping its own reference until
// it returns: both queues' freeze watches look at the same record at once.
// After its first event the worker stays in its next wait (off the test clock) until let go, so
// the slot of the handled event is still listed while the freeze watch checks.
class LingeringQueue : public RecordingQueue {
 public:
  ~LingeringQueue() {
    Let();
    Stop();
  }
  DWORD OnWait(HANDLE h) override {
    if (!Handled().empty()) {
      std::unique_lock<std::mutex> lock(gate);
      waiting = true;
      gateChanged.notify_all();
      gateChanged.wait(lock, [this] { return let; });
    }
    return CEventQueue::OnWait(h);
  }
  void WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(gate);
    gateChanged.wait(lock, [this] { return waiting; });
  }
  void Let() {
    std::lock_guard<std::mutex> lock(gate);
    let = true;
    gateChanged.notify_all();
  }

 private:
  std::mutex gate;
  std::condition_variable gateChanged;
  bool waiting = false;
  bool let = false;
};

TEST(FreezeWatchHandled, HandledEventIsNotWatchedWhileTheWorkerWaitsAgain) {
  win32::testclock::Enable(0);
  {
    LingeringQueue q;
    ASSERT_TRUE(q.Start());
    q.Put(MailEvent(7), false, false);
    q.WaitUntilWaiting();
    for (int k = 1; k <= 30; ++k) {  // 150 s: a queued event would have been found stuck twice
      ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
      win32::testclock::Advance(CEventQueue::kFreezeCheckPeriod);
    }
    ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
    EXPECT_EQ(q.FreezeCount(), 0u);
    EXPECT_EQ(q.LastOldest(), nullptr);  // the queue counts as empty
    q.Let();
    q.Put(MailEvent(8), false, false);
    q.WaitHandled(2);
    EXPECT_THAT(q.Handled(), ElementsAre(7, 8));
  }
  win32::testclock::Disable();
}

class ForwardingQueue : public CEventQueue {
 public:
  explicit ForwardingQueue(CEventQueue& next) : m_next(next) {}
  ~ForwardingQueue() { Stop(); }
  void OnStart() override {}
  void OnEvent(CEvent* p) override { m_next.Put(p, true, false); }
  std::u16string GetName() override { return u"ForwardingQueue"; }

 private:
  CEventQueue& m_next;
};

TEST(FreezeWatchForwarding, ForwardedEventsAreWatchedByBothQueuesWithoutARace) {
  win32::testclock::Enable(0);
  {
    RecordingQueue last;
    ForwardingQueue first(last);
    ASSERT_TRUE(last.Start());
    ASSERT_TRUE(first.Start());
    // Twenty checks at most: far fewer than ten findings need, so the process is never ended.
    std::thread clock([] {
      for (int k = 0; k < 20; ++k) {
        win32::testclock::Advance(CEventQueue::kFreezeCheckPeriod);
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 300; ++i) first.Put(MailEvent(i), false, false);
    clock.join();
    last.WaitHandled(300);
    first.Stop();
    last.Stop();
    std::vector<LONG> handled = last.Handled();
    ASSERT_EQ(handled.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(handled[i], i);
  }
  win32::testclock::Disable();
}

// In the child: one event stuck in its handler and nothing behind it; 200 periods pass, which
// is far more than the ten findings need. Returning means the process was not ended.
void RunStuckQueueUntilEnded(ULONGLONG startFileTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  win32::testclock::Enable(5000, startFileTime);
  RecordingQueue* q = new RecordingQueue;  // never destroyed: the process ends inside the loop
  q->blockId = 5;
  if (!q->Start()) _exit(2);
  q->Put(MailEvent(5), false, false);
  q->WaitHandled(1);
  for (int k = 0; k < 200; ++k) {
    win32::testclock::WaitForSleepers(1);
    win32::testclock::Advance(CEventQueue::kFreezeCheckPeriod);
  }
  _exit(3);
}

std::vector<std::string> TraceLogs() {
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(hosttest::ProgramDir())) {
    std::string name = e.path().filename().string();
    if (name.rfind("vrel-test-", 0) == 0) logs.push_back(e.path().string());
  }
  return logs;
}

TEST(FreezeWatchDeathTest, OneStuckEventEndsTheProcessAfterTenFindingsWithADump) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SYSTEMTIME st{2031, 2, 0, 3, 4, 5, 6, 7};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // Findings at 65 s, 130 s, ... 650 s after the put; the dump is named by that time.
  std::string dump = hosttest::ProgramDir() + "/dumps/2031_02_03-04_15_56_007_kd.dmp";
  std::error_code ec;
  fs::remove(dump, ec);
  std::vector<std::string> before = TraceLogs();

  EXPECT_EXIT(RunStuckQueueUntilEnded(FileTimeToU64(ft)), ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(fs::exists(dump)) << dump;
  EXPECT_GT(fs::file_size(dump), 0u);
  fs::remove(dump, ec);
  // The child's trace log: findings 1 to 10 in order, then the end.
  std::string log;
  for (const std::string& path : TraceLogs()) {
    if (std::find(before.begin(), before.end(), path) != before.end()) continue;
    std::string text = hosttest::ReadFile(path);
    if (text.find("Freeze detected, Terminate") != std::string::npos) {
      log = text;
      fs::remove(path, ec);
    }
  }
  ASSERT_FALSE(log.empty());
  std::string::size_type at = 0;
  for (int n = 1; n <= 10; ++n) {
    std::string line = "Potential freeze for type=RecordingQueue, event=5, freezeCount=" + std::to_string(n) + "\r\n";
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
  EXPECT_NE(log.find("Freeze detected, Terminate", at), std::string::npos);
  EXPECT_EQ(log.find("freezeCount=11"), std::string::npos);
}

TEST(EventQueueDeathTest, QueueDestroyedWhileItsThreadsRunEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Careless final : CEventQueue {
    void OnStart() override {}
    void OnEvent(CEvent*) override {}
    std::u16string GetName() override { return u"Careless"; }
  };
  EXPECT_DEATH(
      {
        Careless* q = new Careless;
        q->Start();
        delete q;  // no Stop: the base must not let the worker call into a destroyed class
      },
      "");
}

}  // namespace
