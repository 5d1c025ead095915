// The notification thread: delivers batches of events to advise sinks, one OnNotify per sink
// and batch, outside every lock of the store.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store.h"

namespace mapi::detail {

class Notifier {
 public:
  // poll is called on the thread about every 200 ms while idle (catching up with other processes).
  explicit Notifier(std::function<void()> poll);
  ~Notifier();  // delivers what is queued, then ends the thread
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Post(std::vector<std::shared_ptr<Advise>> targets, std::vector<Event> events);
  // Waits until everything posted before the call has been delivered.
  void Flush();
  // True on the notifier's own thread (where a sink's release may drop the last store reference).
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The thread ends once the queue is drained and polls no more; the destructor still joins it.
  void StopSoon();

 private:
  struct Batch {
    std::vector<std::shared_ptr<Advise>> targets;
    std::vector<Event> events;
  };
  void Run();
  static void Deliver(const Batch& batch);

  std::function<void()> poll_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Batch> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mapi::detail
