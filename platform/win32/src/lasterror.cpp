// The last error of each thread.
#include "win32/errors.h"

namespace {
// Each thread reads and writes its own error code, and ERROR_SUCCESS converts to E_FAIL, never
// success.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

HRESULT HResultFromLastError() {
  DWORD e = t_lastError;
  return e == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(e);
}
