// Library start and stop, exit handlers, create on first use, the program path and the time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esl/esl_context.h"
#include "esl/esl_exception.h"
#include "win32/testclock.h"

namespace {

// Drives library start and stop, exit handlers, objects created on first use, the program path and
// the clock through their public calls. The handlers append a letter to this shared list, so its
// content shows which ran and in what order. No fixture resets the state: the first test relies on
// an empty list and a stopped library, later tests that read the list clear it first, and a test
// that starts the library also stops it.
std::vector<char> g_ran;

void handler_a() { g_ran.push_back('A'); }
void handler_b() {
  // The letter is stored before the throw, so the list shows that the handler was reached.
  g_ran.push_back('B');
  throw ESL_Exception("handler %s failed", "B");
}
void handler_c() { g_ran.push_back('C'); }
void handler_d() {
  g_ran.push_back('D');
  // An int has no exception base class, so stopping the library gets past this one only with a
  // catch-all.
  throw 42;
}

struct Counted {
  // Constructions minus destructions, so 0 after a stop proves that the destructor ran.
  static inline int live = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
};

ESL_Global_Object<Counted> g_counted;
// An exit handler is a plain function without arguments, which is why the object it destroys is a
// global.
void destroy_counted() { g_counted.destroy(); }

}  // namespace

TEST(LibraryContext, SecondInitNeedsSecondFiniToStop) {
  EXPECT_EQ(esl_library(), nullptr);
  EXPECT_FALSE(esl_library_started());
  esl_init();
  esl_init();
  esl_library()->add_exit_handler(&handler_a);
  esl_fini();
  EXPECT_NE(esl_library(), nullptr);
  // Two starts and one stop leave a count of one, so the handler must not have run yet.
  EXPECT_TRUE(esl_library_started());
  EXPECT_TRUE(g_ran.empty());
  esl_fini();
  EXPECT_EQ(esl_library(), nullptr);
  EXPECT_FALSE(esl_library_started());
  EXPECT_EQ(g_ran, std::vector<char>{'A'});
}

TEST(LibraryContext, ExitHandlersRunLastFirstPastThrowingOnes) {
  g_ran.clear();
  esl_init();
  // Registered as A, B, C, D and run in reverse. D and B throw, yet C and A still follow them.
  for (ESL_Exit_Handler handler : {&handler_a, &handler_b, &handler_c, &handler_d})
    esl_library()->add_exit_handler(handler);
  esl_fini();
  EXPECT_EQ(g_ran, (std::vector<char>{'D', 'C', 'B', 'A'}));
}

// An esl_fini without its esl_init does not carry the count below zero: the next esl_init still
// starts the library, and its esl_fini stops it.
TEST(LibraryContext, UnbalancedFiniLeavesTheNextInitStartingTheLibrary) {
  ASSERT_FALSE(esl_library_started());
  esl_fini();
  esl_fini();
  esl_init();
  EXPECT_TRUE(esl_library_started());
  EXPECT_NE(esl_library(), nullptr);
  esl_fini();
  EXPECT_FALSE(esl_library_started());
  EXPECT_EQ(esl_library(), nullptr);
}

TEST(LibraryContext, RestartedLibraryHasEmptyHandlerList) {
  g_ran.clear();
  esl_init();
  esl_library()->add_exit_handler(&handler_a);
  esl_fini();
  esl_init();
  esl_library()->add_exit_handler(&handler_c);
  esl_fini();
  EXPECT_EQ(g_ran, (std::vector<char>{'A', 'C'}));
}

TEST(LibraryContext, ObjectFirstUsedBeforeStartOutlivesLibraryStop) {
  // No library is running to take the exit handler, so the later start and stop leave this object
  // alone.
  Counted* before = g_counted.get(&destroy_counted);
  ASSERT_NE(before, nullptr);
  esl_init();
  EXPECT_EQ(g_counted.get(&destroy_counted), before);
  esl_fini();
  EXPECT_EQ(g_counted.peek(), before);
  EXPECT_EQ(Counted::live, 1);
  // Nothing else destroys the object, and the next test expects a live count of exactly 1 after
  // creating its own.
  g_counted.destroy();
}

TEST(LibraryContext, ObjectFirstUsedWhileStartedIsDestroyedAtStopAndMadeAgain) {
  esl_init();
  ASSERT_NE(g_counted.get(&destroy_counted), nullptr);
  EXPECT_EQ(Counted::live, 1);
  esl_fini();
  // peek reports the object without creating one, whereas get would make a new one and hide the
  // destruction.
  EXPECT_EQ(g_counted.peek(), nullptr);
  EXPECT_EQ(Counted::live, 0);
  ASSERT_NE(g_counted.get(&destroy_counted), nullptr);
  EXPECT_EQ(Counted::live, 1);
  g_counted.destroy();
}

TEST(LibraryContext, ExecutablePathNamesTheRunningProgram) {
  const ESL_String path = esl_executable_path();
  const std::string text = path.chars();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '/');
  // Holds only while the test program's file name contains this text.
  EXPECT_NE(text.find("esl_test_context"), std::string::npos) << text;
}

TEST(LibraryContext, TimeNowSplitsSecondsAndNanoseconds) {
  // 1970-01-01 00:00:01.5 UTC
  win32::testclock::Enable(0, 116444736000000000ull + 15000000ull);
  const ESL_Time now = esl_time_now();
  win32::testclock::Disable();
  EXPECT_EQ(now.seconds, 1u);
  EXPECT_EQ(now.nanoseconds, 500000000u);
}
