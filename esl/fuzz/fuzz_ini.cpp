// Fuzz target of the ini reader: every reading operation over a memory buffer and a C stream,
// with a result buffer whose size comes from the input. Checks that nothing is written beyond the
// buffer and that every result is NUL-terminated where its value says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "esl/esl_ini.h"

namespace {

void check(const std::vector<char>& buffer, std::uint32_t size, std::uint32_t used) {
  if (used >= size || buffer[used] != '\0') std::abort();
  for (std::size_t i = size; i < buffer.size(); ++i)
    if (buffer[i] != '\x5A') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t result_size = 1 + data[0] % 96;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  std::vector<char> buffer(result_size + 16, '\x5A');

  ini_buffer_cursor cursor{text, text + length};
  std::uint32_t used = buffer_stream::read_section_names(&cursor, buffer.data(), result_size);
  check(buffer, result_size, used);
  std::vector<char> names(buffer.begin(), buffer.begin() + used + 1);

  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    cursor.position = text;
    used = buffer_stream::read_section(&cursor, name, buffer.data(), result_size);
    check(buffer, result_size, used);
  }
  cursor.position = text;
  used = buffer_stream::read_section_body(&cursor, buffer.data(), result_size);
  check(buffer, result_size, used);

  std::FILE* file = fmemopen(const_cast<char*>(text), length != 0 ? length : 1, "r");
  if (file != nullptr) {
    used = FILE_stream::read_section_names(file, buffer.data(), result_size);
    check(buffer, result_size, used);
    std::rewind(file);
    used = FILE_stream::read_section(file, names.data(), buffer.data(), result_size);
    check(buffer, result_size, used);
    std::fclose(file);
  }

  ini_file ini(text, static_cast<std::uint32_t>(length));
  for (std::uint32_t i = 0; i < ini.count(); ++i)
    if (ini.find(ini.section_at(i)->name.chars()) == nullptr) std::abort();
  return 0;
}
