// The adaptor list and the thread registry.
//
// The adaptor list is process-wide and so is its lock: an adaptor created on first use before
// library start links itself like any other, and the walks at thread start and end need no
// registry object. Lock order: the list lock, then an adaptor's own lock.
#include "esl/esl_tls.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_registry_lock;
ESL_TSS_Adaptor_Base* g_adaptors = nullptr;  // newest first
std::atomic<ESL_Thread_Registry*> g_registry{nullptr};
}  // namespace

ESL_TSS_Adaptor_Base::ESL_TSS_Adaptor_Base() : m_key(TlsAlloc()) {
  if (m_key == TLS_OUT_OF_INDEXES) throw ESL_Exception("Cannot allocate TSS key");
  std::lock_guard<std::mutex> guard(g_registry_lock);
  m_next = g_adaptors;
  if (m_next != nullptr) m_next->m_prev = this;
  g_adaptors = this;
  m_linked = true;
}

ESL_TSS_Adaptor_Base::~ESL_TSS_Adaptor_Base() {
  unlink();
  TlsFree(m_key);
}

void ESL_TSS_Adaptor_Base::unlink() {
  std::lock_guard<std::mutex> guard(g_registry_lock);
  if (!m_linked) return;
  if (m_prev != nullptr) m_prev->m_next = m_next;
  else g_adaptors = m_next;
  if (m_next != nullptr) m_next->m_prev = m_prev;
  m_prev = m_next = nullptr;
  m_linked = false;
}

ESL_Thread_Registry::ESL_Thread_Registry() = default;

ESL_Thread_Registry::~ESL_Thread_Registry() = default;

void ESL_Thread_Registry::create() {
  // The adaptor is complete before the registry is published, so readers never see it half made.
  auto* registry = new ESL_Thread_Registry();
  registry->m_thread_data = std::make_unique<ESL_TSS_Adaptor<__esl_tss_data>>();
  g_registry.store(registry, std::memory_order_release);
}

void ESL_Thread_Registry::destroy() {
  ESL_Thread_Registry* registry = g_registry.exchange(nullptr, std::memory_order_acq_rel);
  if (registry == nullptr) return;
  registry->m_thread_data.reset();  // deletes every value still recorded
  delete registry;
}

ESL_Thread_Registry* ESL_Thread_Registry::instance() { return g_registry.load(std::memory_order_acquire); }

void ESL_Thread_Registry::register_thread(ESL_Thread* thread) {
  {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (ESL_TSS_Adaptor_Base* adaptor = g_adaptors; adaptor != nullptr; adaptor = adaptor->m_next)
      adaptor->thread_start();
  }
  ESL_Thread_Registry* registry = instance();
  if (registry != nullptr && registry->m_thread_data) registry->m_thread_data->get()->thread = thread;
}

void ESL_Thread_Registry::unregister_thread() {
  std::lock_guard<std::mutex> guard(g_registry_lock);
  for (ESL_TSS_Adaptor_Base* adaptor = g_adaptors; adaptor != nullptr; adaptor = adaptor->m_next)
    adaptor->thread_end();
}

ESL_Thread* ESL_Thread_Registry::current_thread() {
  ESL_Thread_Registry* registry = instance();
  if (registry == nullptr || !registry->m_thread_data) return nullptr;
  __esl_tss_data* data = registry->m_thread_data->find();
  return data != nullptr ? data->thread : nullptr;
}
