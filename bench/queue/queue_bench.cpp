// Events through one CEventQueue with a trivial handler, against a plain queue of a std::mutex, a
// std::condition_variable and a deque served by one thread, carrying an allocated record of the
// event's size. Each run is repeated in a child process per "LogEnabled" value (0 and 1), because
// the trace log reads it once; the target holds with logging off.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/eventqueue.h"
#include "host/tracelog.h"
#include "paired.h"

namespace {

const int kEventsPerIteration = 2000;

// Counts handled events; the producer side waits until the batch is through.
struct Counter {
  std::atomic<long> handled{0};
  void Done() {
    handled.fetch_add(1, std::memory_order_release);
    handled.notify_all();
  }
  void WaitFor(long n) {
    for (long seen = handled.load(std::memory_order_acquire); seen < n; seen = handled.load(std::memory_order_acquire))
      handled.wait(seen);
  }
};

class CountingQueue : public CEventQueue {
 public:
  explicit CountingQueue(Counter& c) : m_counter(c) {}
  ~CountingQueue() { Stop(); }
  void OnStart() override {}
  void OnEvent(CEvent*) override { m_counter.Done(); }
  std::u16string GetName() override { return u"CountingQueue"; }

 private:
  Counter& m_counter;
};

// The peer: a plain queue with one consumer thread.
class PlainQueue {
 public:
  // As large as an event, so that both sides allocate and free a record of the same size.
  struct Item {
    long value;
    char rest[sizeof(CEvent) - sizeof(long)];
  };
  explicit PlainQueue(Counter& c) : m_counter(c), m_worker([this] { Run(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_cv.notify_one();
    m_worker.join();
  }
  void Put(Item* p) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_items.push_back(p);
    }
    m_cv.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_cv.wait(lock, [this] { return m_stop || !m_items.empty(); });
      if (m_stop) break;
      Item* p = m_items.front();
      m_items.pop_front();
      lock.unlock();
      m_counter.Done();
      delete p;
      lock.lock();
    }
    for (Item* p : m_items) delete p;
  }
  Counter& m_counter;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Item*> m_items;
  bool m_stop = false;
  std::thread m_worker;
};

template <class PutOne>
void Produce(int producers, PutOne put) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&put, p, producers] {
      for (int i = p; i < kEventsPerIteration; i += producers) put(i);
    });
  for (auto& t : threads) t.join();
}

void Ours(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  Counter counter;
  CountingQueue queue(counter);
  queue.Start();
  long target = 0;
  for (auto _ : state) {
    Produce(producers, [&queue](int i) {
      CEvent* p = new CEvent(VLBE_VOICEMAIL_INFO, false);
      p->m_nMailId = i;
      queue.Put(p, false, false);
    });
    target += kEventsPerIteration;
    counter.WaitFor(target);
  }
  queue.Stop();
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
}

void Plain(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  Counter counter;
  PlainQueue queue(counter);
  long target = 0;
  for (auto _ : state) {
    Produce(producers, [&queue](int i) { queue.Put(new PlainQueue::Item{i, {}}); });
    target += kEventsPerIteration;
    counter.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
}

BENCHMARK(Ours)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(Plain)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* mode = getenv("QV_QUEUE_BENCH_LOG");
  if (!mode) {
    // Parent: one child per "LogEnabled" value, each with its own platform root.
    int status = 0;
    for (const char* value : {"0", "1"}) {
      std::fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
        setenv("QV_QUEUE_BENCH_LOG", value, 1);
        execv("/proc/self/exe", argv);
        _exit(127);
      }
      int childStatus = 0;
      if (pid < 0 || waitpid(pid, &childStatus, 0) < 0 || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
        status = 1;
    }
    return status;
  }
  const bool logging = g_TraceLog.IsLevelEnabled(2);
  std::vector<qvbench::Pair> pairs;
  for (const char* producers : {"1", "4", "16"}) {
    std::string path = std::string("events through CEventQueue, ") + producers + " producer(s), logging " +
                       (logging ? "on" : "off");
    pairs.push_back({path, std::string("Ours/") + producers + "/real_time",
                     std::string("Plain/") + producers + "/real_time", qvbench::Goal::kTime, logging ? 0.0 : 1.25});
  }
  return qvbench::Main(argc, argv, pairs);
}
