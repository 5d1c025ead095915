// The process-wide initialisation count of MAPI.
#include "mapi/init.h"

#include <mutex>

#include "mapi/errors.h"
#include "store.h"

namespace {
std::mutex g_init_lock;
long g_init_count = 0;
}  // namespace

HRESULT MAPIInitialize(LPVOID lpMapiInit) {
  if (lpMapiInit) {
    const auto* init = static_cast<const MAPIINIT_0*>(lpMapiInit);
    if (init->ulVersion != MAPI_INIT_VERSION) return MAPI_E_VERSION;
    if (init->ulFlags & ~(MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE))
      return MAPI_E_UNKNOWN_FLAGS;
  }
  mapi::detail::ActiveFault fault;
  bool faulted = mapi::detail::TakeFault("MAPI::MAPIInitialize", &fault);
  if (faulted && FAILED(fault.result)) return fault.result;
  std::lock_guard<std::mutex> guard(g_init_lock);
  ++g_init_count;
  return faulted ? fault.result : S_OK;
}

void MAPIUninitialize() {
  // The embedded store stays open after the last call: objects still held keep working, and
  // the next MAPIInitialize finds it ready.
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (g_init_count > 0) --g_init_count;
}

namespace mapi {
bool IsInitialized() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  return g_init_count > 0;
}
}  // namespace mapi
