// Catalogs loaded by LoadLibraryExW, looked up by their module handle.
#pragma once

#include <string>

#include "win32/types.h"

namespace eventlog {

// The text of a message in a loaded catalog. false with *error: ERROR_INVALID_HANDLE for a
// handle that is no loaded catalog, ERROR_MR_MID_NOT_FOUND for an id it lacks.
bool CatalogText(HMODULE module, DWORD id, std::u16string* text, DWORD* error);

// The system's text of a Win32 code or an HRESULT (one of facility 7 by its code), ending with
// CR LF; false when there is none.
bool SystemText(DWORD id, std::u16string* text);

}  // namespace eventlog
