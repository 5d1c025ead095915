// MAPI memory: a root buffer owns every buffer allocated "more" onto it; freeing the root frees all.
// Safe from any thread; MAPIFreeBuffer(nullptr) is a no-op.
#pragma once

#include "win32/types.h"

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
