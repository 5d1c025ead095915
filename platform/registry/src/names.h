// Key paths and names as the store keeps them: each name as given, plus a folded form by which
// names are compared and ordered (ASCII and Latin-1 letters to lower case, as lstrcmpiW compares).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace registry {

// The folded form of a name, as big-endian UTF-16 bytes so that byte order is code-unit order.
std::string FoldName(std::u16string_view name);

// The name's code units as stored (native byte order).
std::string NameBytes(std::u16string_view name);
std::u16string NameFromBytes(const void* data, size_t size);

// Splits "A\B\C" into its components. A null or empty path gives no components; one trailing
// backslash is allowed. Returns false for an empty component or one longer than REG_MAX_KEY_NAME.
bool SplitKeyPath(LPCWSTR path, std::vector<std::u16string>* components);

// Length of a terminated wide string, or of nothing (0) for null.
size_t WideLength(LPCWSTR s);

}  // namespace registry
