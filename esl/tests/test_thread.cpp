// ESL_Thread's states and stop, the thread registry, thread-specific storage and the waits.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_context.h"
#include "esl/esl_exception.h"
#include "esl/esl_thread.h"
#include "esl/esl_tls.h"
#include "esl/esl_wait.h"
#include "win32/process.h"

namespace {

// Drives real threads through start, stop, exceptions and destruction, then checks per-thread
// values and event waits. Thread leaks are found by counting the entries of /proc/self/task before
// and after. Most tests wrap a lambda in Test_Thread, start it, end it with stop_and_wait() and
// delete it; results travel through atomics captured by reference, so the wait has to come before
// those locals go away. Tests of what the ESL_Thread destructor does by itself derive from
// ESL_Thread directly. Each test runs between esl_init() and esl_fini().
int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The thread count with the sanitizers' own helper threads already started.
int baseline_thread_count() {
  std::thread([] {}).join();
  // Gives the joined thread's entry time to leave /proc/self/task, so that it is not counted in
  // the baseline.
  Sleep(50);
  return thread_count();
}

// Waits (in real time) until the process has the given number of threads.
bool settles_at(int count) {
  // Up to 500 tries 10 ms apart, about five seconds, because an ended thread may stay listed for a
  // moment.
  for (int i = 0; i < 500; ++i) {
    if (thread_count() == count) return true;
    Sleep(10);
  }
  return false;
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override { esl_init(); }
  void TearDown() override { esl_fini(); }
};

// A thread whose body is a function of the test; never started by its constructor.
template <class Body>
class Test_Thread : public ESL_Thread {
 public:
  explicit Test_Thread(Body body, const char* name = "test") : ESL_Thread(name, 0, 0), m_body(body) {}
  // Must wait here and not leave it to the base destructor: by then m_body would be destroyed
  // while run() might still be using it.
  ~Test_Thread() override { stop_and_wait(); }
  using ESL_Thread::start;

 protected:
  // The body receives the thread itself, so a lambda can ask stop_requested() without knowing the
  // pointer that make_thread returns.
  void run() override { m_body(*this); }

 private:
  Body m_body;
};

// Lets the compiler deduce the lambda's type, which cannot be written out. The caller owns the
// thread and deletes it.
template <class Body>
Test_Thread<Body>* make_thread(Body body, const char* name = "test") {
  return new Test_Thread<Body>(body, name);
}

// Meaningful after the thread has ended; for a running thread Windows semantics give STILL_ACTIVE
// instead of an exit code.
DWORD exit_code_of(const ESL_Thread& thread) {
  DWORD code = 0;
  GetExitCodeThread(thread.handle(), &code);
  return code;
}

}  // namespace

TEST_F(Library, StopBeforeStartResumesThreadWhichSeesTheRequestAtOnce) {
  std::atomic<bool> ran{false}, saw_stop{false};
  auto* thread = make_thread([&](ESL_Thread& self) {
    ran = true;
    saw_stop = self.stop_requested();
  });
  EXPECT_FALSE(thread->finished());
  // The thread was never started, yet stopping it does not skip run(): the body executes once with
  // the request already set, and the exit code is the normal 0.
  thread->stop_and_wait();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(thread->finished());
  EXPECT_EQ(exit_code_of(*thread), 0u);
  delete thread;
}

TEST_F(Library, StartAfterStopKeepsTheStopRequest) {
  std::atomic<bool> saw_stop{false};
  auto* thread = make_thread([&](ESL_Thread& self) { saw_stop = self.stop_requested(); });
  thread->stop();
  // Starting must not clear a request made earlier, or the body would run as if nobody had asked
  // it to stop.
  thread->start();
  thread->stop_and_wait();
  EXPECT_TRUE(saw_stop);
  delete thread;
}

TEST_F(Library, StopOfFinishedThreadChangesNothing) {
  auto* thread = make_thread([](ESL_Thread&) {});
  thread->start();
  // Waits on the handle directly, so the thread ends by itself with no stop request. The later
  // stop_and_wait() must then return at once and leave stop_requested() false.
  WaitForSingleObject(thread->handle(), INFINITE);
  EXPECT_TRUE(thread->finished());
  thread->stop_and_wait();
  EXPECT_TRUE(thread->finished());
  EXPECT_FALSE(thread->stop_requested());
  delete thread;
}

TEST_F(Library, ThrowingRunFinishesWithExitCodeDeadBeef) {
  // Round 0 throws the library's own exception and round 1 a standard one. Both must be caught at
  // the thread's top level, as an exception leaving a thread function would end the process.
  for (int kind = 0; kind < 2; ++kind) {
    auto* thread = make_thread([kind](ESL_Thread&) {
      if (kind == 0) throw ESL_Exception("run failed");
      throw std::runtime_error("run failed");
    });
    thread->start();
    thread->stop_and_wait();
    EXPECT_TRUE(thread->finished());
    EXPECT_EQ(exit_code_of(*thread), ESL_THREAD_EXIT_EXCEPTION);
    delete thread;
  }
}

namespace {
// Kept outside the test because a local class cannot use the function's local variables, and the
// count has to be readable after the object is gone.
std::atomic<int> g_self_deleting_live{0};
}  // namespace

TEST_F(Library, StopWithAutoDeleteLetsTheThreadDeleteItsObject) {
  struct Self_Deleting : ESL_Thread {
    Self_Deleting() : ESL_Thread("self deleting", 0, 0) { ++g_self_deleting_live; }
    ~Self_Deleting() override { --g_self_deleting_live; }
    // Blocks until a stop is requested, so the object cannot end and delete itself early.
    void run() override { esl_wait(*esl_current_cancel_event(), INFINITE); }
  };
  auto* thread = new Self_Deleting();
  HANDLE handle = nullptr;
  // The object will be deleted by its own thread, so the test needs its own handle to wait on and
  // to read the exit code from. It is made before the start, while the object surely exists.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->handle(), GetCurrentProcess(), &handle, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  thread->start();
  // From here on the pointer must not be used; the thread may delete the object at any moment.
  thread->stop_and_delete();
  ASSERT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  CloseHandle(handle);
  EXPECT_EQ(code, ESL_THREAD_EXIT_DELETED);
  EXPECT_EQ(g_self_deleting_live.load(), 0);
}

TEST_F(Library, NameIsCutToNineteenCharacters) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"xrpc_tcp_srv", "xrpc_tcp_srv"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The thread is deleted without being started, so the destructor of Test_Thread stops it and
    // waits.
    auto* thread = make_thread([](ESL_Thread&) {}, c.given);
    EXPECT_STREQ(thread->name(), c.kept);
    delete thread;
  }
}

TEST_F(Library, ThreadDestroyedWithoutStartNeverRunsAndLeavesNoThread) {
  const int before = baseline_thread_count();
  std::atomic<bool> ran{false};
  // Derives from ESL_Thread directly, because the stop_and_wait() in Test_Thread's destructor
  // would let the body run, as stopping an unstarted thread does.
  struct Never_Started : ESL_Thread {
    explicit Never_Started(std::atomic<bool>& ran) : ESL_Thread("idle", 0, 0), m_ran(ran) {}
    void run() override { m_ran = true; }
    std::atomic<bool>& m_ran;
  };
  // Five threads make a leak plain in the count: each one left behind would keep it above the
  // baseline.
  for (int i = 0; i < 5; ++i) delete new Never_Started(ran);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(settles_at(before));
}

namespace {
// The body sets these flags after the derived part of the object may already be destroyed, so they
// cannot be members.
std::atomic<bool> g_in_run{false}, g_finished_run{false};
}  // namespace

TEST_F(Library, ThreadDestroyedWhileRunningIsStoppedAndWaitedFor) {
  const int before = baseline_thread_count();
  // A derived class that forgets to wait in its destructor; its body touches none of its members
  // once it waits, so the base may still stop it and wait for it.
  struct Careless : ESL_Thread {
    Careless() : ESL_Thread("careless", 0, 0) { start(); }
    void run() override {
      g_in_run = true;
      esl_wait(*esl_current_cancel_event(), INFINITE);
      g_finished_run = true;
    }
  };
  auto* careless = new Careless();
  while (!g_in_run) Sleep(1);
  // Reached once g_in_run is set, so the thread has already entered the derived run(); deleting
  // earlier could destroy the derived part before that virtual call.
  delete careless;
  // Set after the wait in run(), so it is true here just if the destructor both requested the stop
  // and waited for the body to finish.
  EXPECT_TRUE(g_finished_run);
  EXPECT_TRUE(settles_at(before));
}

TEST_F(Library, CancelEventIsTheStopEventOfTheRunningThread) {
  // The test's own thread is not an ESL_Thread and has no cancel event.
  EXPECT_EQ(esl_current_cancel_event(), nullptr);
  std::atomic<ESL_Event*> seen{nullptr};
  // Starts as WAIT_FAILED so that a body that never stored its result cannot pass for
  // WAIT_OBJECT_0.
  std::atomic<DWORD> waited{WAIT_FAILED};
  auto* thread = make_thread([&](ESL_Thread&) {
    seen = esl_current_cancel_event();
    waited = esl_wait(*esl_current_cancel_event(), 10000);
  });
  thread->start();
  thread->stop_and_wait();
  EXPECT_EQ(seen.load(), &thread->stop_event());
  EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
  delete thread;
}

namespace {
// Counts its living instances, which shows when per-thread values are made and deleted; the 17
// shows that the constructor ran.
struct Tracked {
  static inline std::atomic<int> live{0};
  int value = 17;
  Tracked() { ++live; }
  ~Tracked() { --live; }
};
}  // namespace

TEST_F(Library, PerThreadValueIsMadeOnFirstGetAndDeletedWhenItsThreadEnds) {
  ESL_TSS_Adaptor<Tracked> adaptor;
  std::atomic<Tracked*> first{nullptr}, second{nullptr};
  std::atomic<int> live_inside{0}, value{0};
  auto* user = make_thread([&](ESL_Thread&) {
    first = adaptor.get();
    second = adaptor.get();
    // Read inside the thread, because the value is deleted when the thread ends. Afterwards the
    // test compares the pointers and does not follow them.
    value = first.load()->value;
    live_inside = Tracked::live.load();
  });
  auto* bystander = make_thread([](ESL_Thread&) {});
  user->start();
  bystander->start();
  user->stop_and_wait();
  bystander->stop_and_wait();
  EXPECT_NE(first.load(), nullptr);
  EXPECT_EQ(first.load(), second.load());
  EXPECT_EQ(value.load(), 17);
  EXPECT_EQ(live_inside.load(), 1);
  EXPECT_EQ(Tracked::live.load(), 0);  // deleted at the end of its thread; none made for the other
  delete user;
  delete bystander;
}

TEST_F(Library, ValuesOfOtherThreadsGoWithTheAdaptor) {
  {
    ESL_TSS_Adaptor<Tracked> adaptor;
    // Made on the test's own thread, which outlives the adaptor, so it is the adaptor's destructor
    // that has to delete the value.
    Tracked* mine = adaptor.get();
    EXPECT_EQ(adaptor.find(), mine);
    EXPECT_EQ(Tracked::live.load(), 1);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST_F(Library, AdaptorWithoutAFreeKeyThrowsAndLinksNothing) {
  std::vector<DWORD> taken;
  // Takes keys until none is left, so the adaptor's constructor must fail.
  for (DWORD key = TlsAlloc(); key != TLS_OUT_OF_INDEXES; key = TlsAlloc()) taken.push_back(key);
  ASSERT_FALSE(taken.empty());
  try {
    ESL_TSS_Adaptor<Tracked> adaptor;
    ADD_FAILURE() << "an adaptor was made without a key";
  } catch (const ESL_Exception& e) {
    EXPECT_STREQ(e.message.chars(), "Cannot allocate TSS key");
  }
  // Returns the keys before another thread is made, and so that later tests find free ones.
  for (DWORD key : taken) TlsFree(key);
  // Threads still start and end: the failed adaptor is not in the list their walks follow.
  auto* thread = make_thread([](ESL_Thread&) {});
  thread->start();
  thread->stop_and_wait();
  EXPECT_TRUE(thread->finished());
  delete thread;
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST_F(Library, WaitOnTwoReportsTheSignalledOneOrTheTimeOut) {
  // The first event is reset by hand and the second resets itself when a wait is satisfied; the
  // checks below depend on that difference.
  ESL_Event first(true), second(false);
  EXPECT_EQ(esl_wait2(first, second, 0, false), WAIT_TIMEOUT);
  second.set();
  EXPECT_EQ(esl_wait2(first, second, 1000, false), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(esl_wait2(first, second, 0, false), WAIT_TIMEOUT);  // automatic reset consumed it
  first.set();
  second.set();
  // With true the wait needs both events and returns plain WAIT_OBJECT_0, not an index. It also
  // consumes the second event.
  EXPECT_EQ(esl_wait2(first, second, 1000, true), WAIT_OBJECT_0);
  EXPECT_EQ(esl_wait(first, 0), WAIT_OBJECT_0);  // manual reset stays signalled
  first.reset();
  EXPECT_EQ(esl_wait(first, 0), WAIT_TIMEOUT);
}
