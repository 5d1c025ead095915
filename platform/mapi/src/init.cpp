// The process-wide initialisation count of MAPI.
#include "mapi/init.h"

#include <mutex>

#include "mapi/errors.h"
#include "init_hooks.h"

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
  std::lock_guard<std::mutex> guard(g_init_lock);
  ++g_init_count;
  return S_OK;
}

void MAPIUninitialize() {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_init_count == 0) return;
    last = --g_init_count == 0;
  }
  if (last) mapi::detail::RunShutdownHooks();
}

namespace mapi {
bool IsInitialized() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  return g_init_count > 0;
}
}  // namespace mapi
