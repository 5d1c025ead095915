// The manager daemon decodes every request a local caller sends: the field reader must stay
// within the frame whatever the bytes, whichever fields are asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the order of the fields asked for; the rest is the frame's body.
  std::uint8_t plan = data[0];
  scm::wire::Reader r(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  for (int i = 0; i < 16 && r.ok(); ++i) {
    switch ((plan >> ((i % 4) * 2)) & 3) {
      case 0: {
        std::uint32_t v = 0;
        r.U32(&v);
        break;
      }
      case 1: {
        std::u16string s;
        r.Str(&s);
        break;
      }
      case 2: {
        bool present = false;
        std::u16string s;
        r.OptStr(&present, &s);
        break;
      }
      default: {
        std::vector<std::u16string> v;
        r.List(&v);
        break;
      }
    }
  }
  // What a writer makes, a reader takes back.
  scm::wire::Writer w;
  w.U32(plan).Str(u"MSExchangeIS").OptStr(nullptr).List({u"a", u""});
  scm::wire::Reader back(w.bytes());
  std::uint32_t p = 0;
  std::u16string s;
  bool present = true;
  std::vector<std::u16string> list;
  if (!back.U32(&p) || p != plan || !back.Str(&s) || s != u"MSExchangeIS" || !back.OptStr(&present, &s) || present ||
      !back.List(&list) || list.size() != 2)
    __builtin_trap();
  return 0;
}
