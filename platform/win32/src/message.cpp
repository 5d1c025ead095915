// Thread message queues: posted thread messages and the quit flag, for message loops that have no
// windows. A queue is made by the first post to an existing thread of the process or by the
// thread's own first GetMessageW / PeekMessageW, and dropped when its thread ends.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "win32/message.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

struct MessageQueue {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<MSG> messages;
  bool quit = false;  // PostQuitMessage: delivered as WM_QUIT once no message is left
  int quitCode = 0;
};

struct QueueDirectory {
  std::mutex lock;
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
  std::unordered_set<DWORD> ended;  // threads that ended; bounded, see EndThreadMessages
};

QueueDirectory& Directory() {
  static QueueDirectory* d = new QueueDirectory;  // threads end after static destruction starts
  return *d;
}

bool ThreadOfThisProcess(DWORD id) {
  if (id == 0) return false;
  {
    QueueDirectory& d = Directory();
    std::lock_guard<std::mutex> g(d.lock);
    if (d.ended.count(id)) return false;
  }
  std::string path = "/proc/self/task/" + std::to_string(id);
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The queue of a thread; made when `create` is set.
std::shared_ptr<MessageQueue> QueueOf(DWORD id, bool create) {
  QueueDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  auto it = d.queues.find(id);
  if (it != d.queues.end()) return it->second;
  if (!create) return nullptr;
  auto q = std::make_shared<MessageQueue>();
  d.queues.emplace(id, q);
  return q;
}

std::shared_ptr<MessageQueue> OwnQueue() {
  win32::detail::TouchThreadRecord();  // so the queue goes when this thread ends
  return QueueOf(GetCurrentThreadId(), true);
}

MSG MakeMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  return m;
}

// With the queue lock held: the next message, if any; `remove` takes it off the queue.
bool Next(MessageQueue& q, bool remove, MSG* out) {
  if (!q.messages.empty()) {
    *out = q.messages.front();
    if (remove) q.messages.pop_front();
    return true;
  }
  if (q.quit) {
    *out = MakeMessage(WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

}  // namespace

namespace win32::detail {
void DropMessageQueue(DWORD threadId) {
  QueueDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  d.queues.erase(threadId);
}
void EndThreadMessages(DWORD threadId) {
  QueueDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  d.queues.erase(threadId);
  // Only the moments right after a thread ended matter (later the system no longer lists it),
  // so the set is emptied rather than let grow.
  if (d.ended.size() >= 4096) d.ended.clear();
  d.ended.insert(threadId);
}
void BeginThreadMessages(DWORD threadId) {
  QueueDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.lock);
  d.queues.erase(threadId);  // left by an earlier thread that had the same id
  d.ended.erase(threadId);
}
}  // namespace win32::detail

BOOL GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<MessageQueue> q = OwnQueue();
  std::unique_lock<std::mutex> g(q->lock);
  q->arrived.wait(g, [&] { return Next(*q, true, lpMsg); });
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND, UINT, UINT, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<MessageQueue> q = OwnQueue();
  std::lock_guard<std::mutex> g(q->lock);
  return Next(*q, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (idThread == GetCurrentThreadId()) {
    win32::detail::TouchThreadRecord();
  } else if (!ThreadOfThisProcess(idThread)) {
    win32::detail::DropMessageQueue(idThread);  // its thread has ended
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  std::shared_ptr<MessageQueue> q = QueueOf(idThread, true);
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->messages.push_back(MakeMessage(Msg, wParam, lParam));
  }
  q->arrived.notify_all();
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  std::shared_ptr<MessageQueue> q = OwnQueue();
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->quit = true;
    q->quitCode = nExitCode;
  }
  q->arrived.notify_all();
}

// Thread messages have no window to go to.
LRESULT DispatchMessageW(const MSG*) { return 0; }

BOOL TranslateMessage(const MSG*) { return FALSE; }
