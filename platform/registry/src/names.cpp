// Name folding and key path splitting.
#include "names.h"

#include <cstring>

#include "registry/registry.h"

namespace registry {

namespace {
// Prepares names for storage and lookup. Folding maps each code unit by itself, so a folded name
// keeps its length and names differing only in the covered letters' case give equal bytes.
// Splitting checks and separates a path but leaves the case as given.
char16_t FoldUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  // Latin-1 capitals À..Þ, except the multiplication sign.
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<char16_t>(c + 0x20);
  // The capital of y with diaeresis lies outside Latin-1.
  if (c == 0x0178) return 0x00FF;
  return c;
}
}  // namespace

std::string FoldName(std::u16string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    char16_t f = FoldUnit(c);
    // High byte first makes U+0100 (01 00) sort after U+00FF (00 FF).
    out.push_back(static_cast<char>(f >> 8));
    out.push_back(static_cast<char>(f & 0xFF));
  }
  return out;
}

std::string NameBytes(std::u16string_view name) {
  return std::string(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(char16_t));
}

std::u16string NameFromBytes(const void* data, size_t size) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  std::u16string out(size / sizeof(char16_t), u'\0');
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(char16_t));
  return out;
}

size_t WideLength(LPCWSTR s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

bool SplitKeyPath(LPCWSTR path, std::vector<std::u16string>* components) {
  components->clear();
  std::u16string_view rest(path ? path : u"", WideLength(path));
  // Only one backslash goes, so "A\" gives A and "\" gives no components, while "A\\" fails below.
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  if (rest.empty()) return true;
  for (;;) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    if (part.empty() || part.size() > REG_MAX_KEY_NAME) return false;
    components->emplace_back(part);
    if (cut == std::u16string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace registry
