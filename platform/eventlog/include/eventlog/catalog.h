// The message catalog file: the message texts of an event source, compiled at build time by
// msgcat from a text file and loaded by LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE.
//
// Layout, all numbers little-endian:
//   0   "QVMSGCAT"                       magic, 8 bytes
//   8   u32 format version (1)
//   12  u32 count of messages
//   16  count entries, by ascending id: u32 message id, u32 offset of the text from the file's
//       start, u32 length of the text in UTF-16 units (without its terminator)
//   ... the texts, UTF-16LE, each followed by one zero unit
// A text keeps the escapes that FormatMessageW expands (%1 .. %99 with an optional !format!,
// %0, %n, %r, %t, %%, %space, %., %!); each line of the source text ends with CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eventlog {

inline constexpr char kCatalogMagic[8] = {'Q', 'V', 'M', 'S', 'G', 'C', 'A', 'T'};
inline constexpr std::uint32_t kCatalogVersion = 1;
inline constexpr std::size_t kCatalogHeaderSize = 16;
inline constexpr std::size_t kCatalogEntrySize = 12;
// A catalog file larger than this is refused.
inline constexpr std::size_t kCatalogMaxSize = 16u << 20;

struct CatalogMessage {
  std::uint32_t id;
  std::u16string text;
};

// The file image of the messages (sorted by id here; ids must be unique).
std::vector<std::uint8_t> EncodeCatalog(std::vector<CatalogMessage> messages);
// Reads a file image; false when it is no well-formed catalog (bad magic, version, bounds,
// order, duplicate ids or a missing terminator).
bool DecodeCatalog(const std::uint8_t* data, std::size_t size, std::vector<CatalogMessage>* messages);

}  // namespace eventlog
