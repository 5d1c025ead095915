// Each batch becomes, per advised sink, one NOTIFICATION array in one MAPI buffer that is freed
// after OnNotify returns. Sinks unadvised after the change are skipped.
#include "notifier.h"

#include <cstring>

#include "mapi/errors.h"
#include "mapi/memory.h"
#include "mapi/tags.h"

namespace mapi::detail {
namespace {

// Besides the object itself, a filter matches the event's parent, so an advise on a folder hears
// of its direct children but not of objects two levels down.
bool Matches(const Advise& a, const Event& ev) {
  if (!(a.mask & ev.type)) return false;
  if (a.filter.empty()) return true;
  return a.filter == ev.eid || a.filter == ev.parent;
}

// The copy is chained to root and goes when root is freed. Empty input is a success with a null
// pointer and count 0; false means only that the allocation failed.
bool CopyBytes(const std::string& bytes, void* root, ULONG* cb, LPENTRYID* out) {
  *cb = 0;
  *out = nullptr;
  if (bytes.empty()) return true;
  void* p = nullptr;
  if (MAPIAllocateMore(static_cast<ULONG>(bytes.size()), root, &p) != S_OK) return false;
  std::memcpy(p, bytes.data(), bytes.size());
  *cb = static_cast<ULONG>(bytes.size());
  *out = static_cast<LPENTRYID>(p);
  return true;
}

// On false, whatever was already allocated stays chained to root and is freed with it, so no
// cleanup is needed here.
bool Fill(const Event& ev, void* root, NOTIFICATION* n) {
  n->ulEventType = ev.type;
  if (ev.type == fnevNewMail) {
    auto& m = n->info.newmail;
    m.ulFlags = MAPI_UNICODE;
    m.ulMessageFlags = ev.msg_flags;
    m.lpszMessageClass = CopyString(ev.msg_class, root);
    return m.lpszMessageClass && CopyBytes(ev.eid, root, &m.cbEntryID, &m.lpEntryID) &&
           CopyBytes(ev.parent, root, &m.cbParentID, &m.lpParentID);
  }
  auto& o = n->info.obj;
  o.ulObjType = ev.obj_type;
  if (!CopyBytes(ev.eid, root, &o.cbEntryID, &o.lpEntryID) || !CopyBytes(ev.parent, root, &o.cbParentID, &o.lpParentID) ||
      !CopyBytes(ev.old_eid, root, &o.cbOldID, &o.lpOldID) ||
      !CopyBytes(ev.old_parent, root, &o.cbOldParentID, &o.lpOldParentID))
    return false;
  if (!ev.tags.empty()) {
    void* p = nullptr;
    if (MAPIAllocateMore(static_cast<ULONG>(CbNewSPropTagArray(ev.tags.size())), root, &p) != S_OK) return false;
    auto* tags = static_cast<LPSPropTagArray>(p);
    tags->cValues = static_cast<ULONG>(ev.tags.size());
    for (size_t i = 0; i < ev.tags.size(); ++i) tags->aulPropTag[i] = ev.tags[i];
    o.lpPropTagArray = tags;
  }
  return true;
}

}  // namespace

// thread_ is the last member declared, so the mutex, queue and flags exist before Run starts to
// use them. Keep it last.
Notifier::Notifier(std::function<void()> poll) : poll_(std::move(poll)), thread_([this] { Run(); }) {}

// Must not run on the notifier's own thread, since a thread cannot join itself; OnOwnThread lets a
// caller find out.
Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Notifier::StopSoon() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

// The batch shares ownership of its targets, so an Advise removed meanwhile stays valid until
// Deliver has passed it.
void Notifier::Post(std::vector<std::shared_ptr<Advise>> targets, std::vector<Event> events) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    queue_.push_back(Batch{std::move(targets), std::move(events)});
  }
  cv_.notify_all();
}

void Notifier::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // busy_ covers a batch already taken off the queue but still being delivered. A sink must not
  // call Flush from OnNotify: busy_ is set for as long as it runs, so the wait would never end.
  idle_cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Notifier::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Tested only once the queue is empty, which is what gets the remaining batches delivered
      // before the thread ends.
      if (stop_) break;
      idle_cv_.notify_all();
      // False means that 200 ms passed with neither a stop nor a batch. The lock is dropped around
      // poll_ because Post takes the same mutex.
      if (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_ || !queue_.empty(); })) {
        busy_ = true;
        lock.unlock();
        poll_();  // may post foreign events
        lock.lock();
        busy_ = false;
      }
      continue;
    }
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking, so Flush cannot see an empty queue and take it for finished work.
    busy_ = true;
    lock.unlock();
    Deliver(batch);
    batch = Batch{};  // the last references to unadvised sinks go here, outside the lock
    lock.lock();
    busy_ = false;
  }
  idle_cv_.notify_all();
}

void Notifier::Deliver(const Batch& batch) {
  for (const auto& target : batch.targets) {
    if (!target->active) continue;
    std::vector<const Event*> mine;
    for (const Event& ev : batch.events)
      if (Matches(*target, ev)) mine.push_back(&ev);
    if (mine.empty()) continue;
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(NOTIFICATION) * mine.size()), &block) != S_OK) continue;
    auto* notes = static_cast<NOTIFICATION*>(block);
    ULONG count = 0;
    // A failed Fill does not advance count, so the next event reuses the slot: if the second of
    // three fails, the sink gets two notifications, the first and the third.
    for (const Event* ev : mine)
      if (Fill(*ev, block, &notes[count])) ++count;
    if (count && target->active) target->sink->OnNotify(count, notes);
    MAPIFreeBuffer(block);
  }
}

}  // namespace mapi::detail
