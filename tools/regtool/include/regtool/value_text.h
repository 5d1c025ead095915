// Value data as an operator writes it on the command line of qvreg, and as qvreg shows it:
// REG_SZ and REG_EXPAND_SZ as text, REG_MULTI_SZ as strings joined by a separator ("\0" unless
// one character is given), REG_DWORD in decimal or 0x hex, REG_BINARY as hex digits.
// Text on the command line and in the output is UTF-8; the registry holds UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace regtool {

// "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_BINARY" (case ignored).
bool ParseTypeName(std::string_view name, DWORD* type);
// The name of a value type for display; "0x..." for a type without a name.
std::string TypeName(DWORD type);

// The bytes that RegSetValueExW stores for the text. Strings are stored with their terminators.
// separator is empty for the default "\0" or one character. On failure returns false and says why.
bool ParseValueData(DWORD type, std::string_view text, std::string_view separator, std::vector<BYTE>* out,
                    std::string* error);

// Value data for display as qvreg query shows it (the inverse of ParseValueData where the data is
// well formed; data that is not shows as hex).
std::string FormatValueData(DWORD type, const std::vector<BYTE>& data);

// A line of an export: "name"=data, @=data for the default value.
std::string ExportValueLine(std::u16string_view name, DWORD type, const std::vector<BYTE>& data);

// Strict UTF-8 to UTF-16 (false for malformed text); UTF-16 to UTF-8 (unpaired surrogates become
// U+FFFD).
bool Utf8ToWide(std::string_view in, std::u16string* out);
std::string WideToUtf8(std::u16string_view in);

}  // namespace regtool
