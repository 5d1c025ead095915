/*
 * Keeps one process-wide list of callbacks behind a mutex and runs them in the order they were
 * added.
 */
#include "init_hooks.h"

#include <mutex>
#include <vector>

namespace mapi::detail {
namespace {
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
std::vector<std::function<void()>>& Hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
}  // namespace

void AddShutdownHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  Hooks().push_back(std::move(hook));
}

void RunShutdownHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    // Running a copy after the lock is released lets a hook call AddShutdownHook without a
    // deadlock.
    hooks = Hooks();
  }
  for (auto& hook : hooks) hook();
}
}  // namespace mapi::detail
