// Encoding and decoding of the message catalog file.
#include "eventlog/catalog.h"

#include <algorithm>
#include <cstring>

namespace eventlog {
namespace {

// Stores v low byte first whatever the host's byte order. It does not grow the vector, so at + 4
// must lie within it.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte moved by
// 24 could run into the sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The full size is worked out before anything is written, so every offset is final when its entry
// is stored. Repeated ids are not looked for here, but DecodeCatalog refuses an image that has
// them.
std::vector<std::uint8_t> EncodeCatalog(std::vector<CatalogMessage> messages) {
  std::sort(messages.begin(), messages.end(),
            [](const CatalogMessage& a, const CatalogMessage& b) { return a.id < b.id; });
  // With two messages the texts start at 16 + 2 * 12 = 40. If the first is "Hi", it takes (2 + 1)
  // * 2 = 6 bytes and the second starts at 46.
  std::size_t texts = kCatalogHeaderSize + messages.size() * kCatalogEntrySize;
  std::size_t size = texts;
  for (const CatalogMessage& m : messages) size += (m.text.size() + 1) * 2;
  std::vector<std::uint8_t> out(size, 0);
  std::memcpy(out.data(), kCatalogMagic, sizeof(kCatalogMagic));
  Put32(out, 8, kCatalogVersion);
  Put32(out, 12, static_cast<std::uint32_t>(messages.size()));
  std::size_t at = texts;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const CatalogMessage& m = messages[i];
    std::size_t entry = kCatalogHeaderSize + i * kCatalogEntrySize;
    Put32(out, entry, m.id);
    Put32(out, entry + 4, static_cast<std::uint32_t>(at));
    Put32(out, entry + 8, static_cast<std::uint32_t>(m.text.size()));
    for (char16_t c : m.text) {
      out[at++] = static_cast<std::uint8_t>(c);
      out[at++] = static_cast<std::uint8_t>(c >> 8);
    }
    // The vector was filled with zeros, so stepping over two bytes is enough.
    at += 2;  // the terminator
  }
  return out;
}

// Entries are added as they pass, so after a false return the list may hold the ones before the
// bad entry; use it only on true.
bool DecodeCatalog(const std::uint8_t* data, std::size_t size, std::vector<CatalogMessage>* messages) {
  messages->clear();
  if (!data || size < kCatalogHeaderSize || size > kCatalogMaxSize) return false;
  if (std::memcmp(data, kCatalogMagic, sizeof(kCatalogMagic)) != 0 || Get32(data + 8) != kCatalogVersion)
    return false;
  // Held in 64 bits so that the largest count a file can state, times 12, cannot wrap and slip
  // past the size check.
  std::uint64_t count = Get32(data + 12);
  std::uint64_t texts = kCatalogHeaderSize + count * kCatalogEntrySize;
  if (texts > size) return false;
  // Comes after the size check, so the memory reserved is bounded by the file's real size and not
  // by the number it claims.
  messages->reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = data + kCatalogHeaderSize + i * kCatalogEntrySize;
    std::uint32_t id = Get32(entry);
    std::uint64_t offset = Get32(entry + 4);
    std::uint64_t length = Get32(entry + 8);
    // Demanding strictly rising ids checks the order and rules out duplicates in one test.
    if (!messages->empty() && id <= messages->back().id) return false;
    // offset > size has to be tested before size - offset, which is unsigned and would wrap. The +
    // 1 makes room for the terminator: a text of 2 units needs 6 bytes.
    if (offset < texts || offset % 2 != 0 || offset > size || (length + 1) * 2 > size - offset) return false;
    const std::uint8_t* p = data + offset;
    if (p[length * 2] != 0 || p[length * 2 + 1] != 0) return false;
    CatalogMessage m{id, std::u16string(static_cast<std::size_t>(length), u'\0')};
    for (std::uint64_t k = 0; k < length; ++k)
      m.text[static_cast<std::size_t>(k)] = static_cast<char16_t>(p[2 * k] | p[2 * k + 1] << 8);
    messages->push_back(std::move(m));
  }
  return true;
}

}  // namespace eventlog
