// Threads that each run a job a number of times per round, in step with the calling thread, so
// that both sides of a pair do the same calls from the same number of threads in each iteration.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Crew {
 public:
  // `helpers` threads besides the caller; each round runs the job `per_round` times on each.
  Crew(int helpers, int per_round, std::function<void()> job) : m_per_round(per_round), m_job(std::move(job)) {
    for (int i = 0; i < helpers; ++i) m_threads.emplace_back([this] { serve(); });
  }
  ~Crew() { stop(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs the job per_round times on the calling thread and on every helper; returns when all
  // are done.
  void round() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_generation;
      m_pending = static_cast<int>(m_threads.size());
    }
    m_changed.notify_all();
    for (int i = 0; i < m_per_round; ++i) m_job();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_pending == 0; });
    ++m_rounds;
  }
  // Jobs run in all rounds so far, on every thread together.
  uint64_t jobs() const { return m_rounds * m_per_round * (m_threads.size() + 1); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    for (auto& t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  void serve() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop) return;
        seen = m_generation;
      }
      for (int i = 0; i < m_per_round; ++i) m_job();
      bool last;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        last = --m_pending == 0;
      }
      if (last) m_changed.notify_all();
    }
  }

  const int m_per_round;
  std::function<void()> m_job;
  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_generation = 0;
  int m_pending = 0;
  bool m_stop = false;
  uint64_t m_rounds = 0;
};
