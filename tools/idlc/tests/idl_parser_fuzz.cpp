// Feeds arbitrary text to the definition parser and, when it parses, to the writers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "idl_model.h"
#include "idl_writer.h"

namespace {
// Imports resolve to one fixed small file, so that the import path is exercised too.
bool ReadImport(const std::string&, std::string* text, void*) {
  *text = "typedef enum tagE { E_A = 1, E_B } E;\n";
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    idl::File f = idl::Parse(text, "fuzz/input.idl", &ReadImport, nullptr);
    idl::WriteHeader(f, "input");
    idl::WriteSource(f, "input");
  } catch (const idl::Error&) {
  }
  return 0;
}
