// The version-note search over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elf_note.h"

// Drives the version-note search with the fuzzer's bytes as the whole file; the read callback
// refuses ranges outside them, and results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = [data, size](std::uint64_t offset, void* buf, std::size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(buf, data + offset, n);
    return true;
  };
  VS_FIXEDFILEINFO info;
  version::FindVersionNote(read, &info);
  return 0;
}
