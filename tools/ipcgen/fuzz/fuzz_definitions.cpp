// Feeds the input to the definition reader and, when it is read, to the writer.
#include <cstdint>
#include <sstream>
#include <string>

#include "ipcgen_model.h"
#include "ipcgen_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ipcgen::Type_Table types;
  try {
    ipcgen::Definition def = ipcgen::parse_definition(text, "fuzz.x", types);
    std::ostringstream h, c;
    ipcgen::write_header(h, def, types, "fuzz");
    ipcgen::write_source(c, def, types, "fuzz");
  } catch (const ipcgen::Parse_Error&) {
  }
  return 0;
}
