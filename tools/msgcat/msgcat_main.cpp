// msgcat: compiles a message text file into a message catalog and, optionally, a header of
// message-id constants.
//   msgcat <messages.txt> <catalog> [<header.h>]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "eventlog/catalog.h"
#include "msgcat_parser.h"

namespace {

bool WriteFile(const std::string& path, const void* data, size_t size) {
  // Written beside the target and renamed, so a failed build never leaves half a file.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: msgcat <messages.txt> <catalog> [<header.h>]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "msgcat: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  msgcat::ParseResult parsed = msgcat::ParseMessages(text, argv[1]);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  std::vector<eventlog::CatalogMessage> messages;
  for (const msgcat::Message& m : parsed.messages) messages.push_back({m.id, m.text});
  std::vector<std::uint8_t> image = eventlog::EncodeCatalog(std::move(messages));
  if (image.size() > eventlog::kCatalogMaxSize || !WriteFile(argv[2], image.data(), image.size())) {
    std::fprintf(stderr, "msgcat: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 4) {
    std::string name = argv[1];
    name = name.substr(name.find_last_of('/') + 1);
    std::string header = msgcat::WriteHeader(parsed.messages, name);
    if (!WriteFile(argv[3], header.data(), header.size())) {
      std::fprintf(stderr, "msgcat: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  return 0;
}
