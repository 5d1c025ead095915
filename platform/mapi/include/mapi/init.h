// MAPIInitialize / MAPIUninitialize: counted per process, callable from many threads.
// The subsystem is live while the count is above zero; the last MAPIUninitialize ends it.
#pragma once

#include "win32/types.h"

#define MAPI_INIT_VERSION 0
#define MAPI_MULTITHREAD_NOTIFICATIONS 0x00000001u
#define MAPI_NO_COINIT 0x00000008u
#define MAPI_NT_SERVICE 0x00010000u

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};
using LPMAPIINIT_0 = MAPIINIT_0*;
using MAPIINIT = MAPIINIT_0;
using LPMAPIINIT = MAPIINIT*;

// lpMapiInit may be null; a version other than MAPI_INIT_VERSION gives MAPI_E_VERSION.
HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();

namespace mapi {
// True while at least one MAPIInitialize is outstanding.
bool IsInitialized();
}  // namespace mapi
