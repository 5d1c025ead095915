// The message text reader and the catalog decoder over arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "eventlog/catalog.h"
#include "msgcat_parser.h"

// Feeds each input down two paths: as message text, whose messages must come back from an encoded
// catalog in the same number or the run traps, and as a catalog image, where either answer of the
// decoder will do.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A text with a fault gives no messages, so the round trip then runs on an empty catalog.
  msgcat::ParseResult r = msgcat::ParseMessages(text, "fuzz.txt");
  std::vector<eventlog::CatalogMessage> messages;
  for (const msgcat::Message& m : r.messages) messages.push_back({m.id, m.text});
  std::vector<std::uint8_t> image = eventlog::EncodeCatalog(messages);
  std::vector<eventlog::CatalogMessage> back;
  if (!eventlog::DecodeCatalog(image.data(), image.size(), &back) || back.size() != messages.size()) __builtin_trap();
  eventlog::DecodeCatalog(data, size, &back);
  return 0;
}
