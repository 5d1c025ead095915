// Fuzz target of the ini reader: every reading operation over a memory buffer and over a C stream
// on the same bytes, with a result buffer whose size comes from the input. Checks that nothing is
// written beyond the buffer, that every result is NUL-terminated where its value says, that both
// streams give the same result, and that ini_file finds each section it loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "esl/esl_ini.h"

namespace {

constexpr char kGuard = '\x5A';

// One result buffer of the given size with guard bytes behind it.
struct Result {
  explicit Result(std::uint32_t size) : size(size), bytes(size + 16, kGuard) {}
  void check() const {
    if (used >= size || bytes[used] != '\0') std::abort();
    for (std::size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) std::abort();
  }
  bool same_as(const Result& other) const {
    return used == other.used && std::memcmp(bytes.data(), other.bytes.data(), used + 1) == 0;
  }
  std::uint32_t size;
  std::vector<char> bytes;
  std::uint32_t used = 0;
};

using File_Holder = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File_Holder open_stream(std::string& text) {
  // fmemopen needs at least one byte; an empty input is a stream that is at its end at once.
  if (text.empty()) return File_Holder(std::tmpfile(), std::fclose);
  return File_Holder(fmemopen(text.data(), text.size(), "r"), std::fclose);
}

// Reads once from the buffer and once from the file stream into results of the given size,
// checks both and that they agree; returns the buffer's result.
template <typename Read_Buffer, typename Read_File>
Result read_both(std::uint32_t size, Read_Buffer read_buffer, Read_File read_file) {
  Result from_buffer(size);
  from_buffer.used = read_buffer(from_buffer.bytes.data());
  from_buffer.check();
  Result from_file(size);
  from_file.used = read_file(from_file.bytes.data());
  from_file.check();
  if (!from_buffer.same_as(from_file)) std::abort();
  return from_buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t result_size = 1 + data[0] % 96;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* begin = text.data();
  const char* end = begin + text.size();

  File_Holder file = open_stream(text);
  if (file == nullptr) return 0;

  ini_buffer_cursor cursor{begin, end};
  const auto read_bodies = [&] {
    read_both(
        result_size, [&](char* out) { return buffer_stream::read_section_body(&cursor, out, result_size); },
        [&](char* out) { return FILE_stream::read_section_body(file.get(), out, result_size); });
  };
  const Result names = read_both(
      result_size, [&](char* out) { return buffer_stream::read_section_names(&cursor, out, result_size); },
      [&](char* out) { return FILE_stream::read_section_names(file.get(), out, result_size); });

  for (const char* name = names.bytes.data(); *name != '\0'; name += std::strlen(name) + 1) {
    cursor.position = begin;
    std::rewind(file.get());
    read_both(
        result_size, [&](char* out) { return buffer_stream::read_section(&cursor, name, out, result_size); },
        [&](char* out) { return FILE_stream::read_section(file.get(), name, out, result_size); });
    // Both streams stand at the same place afterwards: the bodies read from there agree too.
    read_bodies();
  }
  cursor.position = begin;
  std::rewind(file.get());
  read_bodies();

  ini_file ini(begin, static_cast<std::uint32_t>(text.size()));
  for (std::uint32_t i = 0; i < ini.count(); ++i)
    if (ini.find(ini.section_at(i)->name.chars()) == nullptr) std::abort();
  return 0;
}
