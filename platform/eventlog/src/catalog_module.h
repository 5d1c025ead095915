// Catalogs loaded by LoadLibraryExW, looked up by their module handle.
#pragma once

#include <functional>
#include <string>

#include "win32/types.h"

namespace eventlog {

// The text of a message in a loaded catalog. false with *error: ERROR_INVALID_HANDLE for a
// handle that is no loaded catalog, ERROR_MR_MID_NOT_FOUND for an id it lacks.
bool CatalogText(HMODULE module, DWORD id, std::u16string* text, DWORD* error);

// The system's text of a Win32 code or an HRESULT (one of facility 7 by its code), ending with
// CR LF; false when there is none.
bool SystemText(DWORD id, std::u16string* text);

// Appends insert n (1 .. 99) with its !format! (default "s"); false when it cannot be printed.
using InsertSource = std::function<bool(unsigned n, const std::u16string& spec, std::u16string* out)>;

// FormatMessageW's expansion of escapes, inserts and width (the low 8 bits of flags; also
// FORMAT_MESSAGE_IGNORE_INSERTS). An empty InsertSource fails a text that has inserts.
bool ExpandMessage(const std::u16string& text, DWORD flags, const InsertSource& inserts, std::u16string* out,
                   DWORD* error);

}  // namespace eventlog
