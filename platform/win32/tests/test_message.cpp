// The thread message queue: messages and quit posted before a thread's loop starts are kept,
// quit comes after the messages already queued, posts to unknown threads fail.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32/message.h"
#include "win32/sync.h"
#include "handle_holder.h"

namespace {

struct LoopResult {
  HANDLE go;
  std::vector<MSG> seen;
  int quitCode = -1;
};

// A service's main loop: waits to be let go, then runs GetMessageW until WM_QUIT.
DWORD MessageLoop(LPVOID param) {
  auto* r = static_cast<LoopResult*>(param);
  WaitForSingleObject(r->go, INFINITE);
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    r->seen.push_back(msg);
  }
  r->quitCode = static_cast<int>(msg.wParam);
  return 0;
}

TEST(MessageQueue, QuitPostedBeforeTheLoopStartsIsKept) {
  LoopResult r;
  r.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  Handle t(CreateThread(nullptr, 0, MessageLoop, &r, 0, &id));
  ASSERT_TRUE(PostThreadMessageW(id, WM_USER + 1, 7, 8));
  ASSERT_TRUE(PostThreadMessageW(id, WM_QUIT, 3, 0));
  SetEvent(r.go);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].message, static_cast<UINT>(WM_USER + 1));
  EXPECT_EQ(r.seen[0].wParam, 7u);
  EXPECT_EQ(r.seen[0].lParam, 8);
  EXPECT_EQ(r.quitCode, 3);
  CloseHandle(r.go);
}

TEST(MessageQueue, PostQuitMessageComesAfterQueuedMessages) {
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
  PostQuitMessage(5);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 2, 0));
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 1u);  // still queued
  EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the quit was taken
}

TEST(MessageQueue, MessageFromAnotherThreadWakesABlockedLoop) {
  DWORD mainId = GetCurrentThreadId();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostThreadMessageW(mainId, WM_QUIT, 0, 0);  // as a service's stop handler does
  });
  MSG msg;
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
  poster.join();
}

TEST(MessageQueue, PostToAThreadThatDoesNotExistFails) {
  EXPECT_FALSE(PostThreadMessageW(0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  DWORD gone = 0;
  std::thread([&] {
    gone = GetCurrentThreadId();
    PostThreadMessageW(gone, WM_USER, 0, 0);  // left unread when the thread ends
  }).join();
  EXPECT_FALSE(PostThreadMessageW(gone, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

}  // namespace
