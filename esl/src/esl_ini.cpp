// The ini reader's line scanner. Every text stored in the result buffer keeps room for its own NUL
// and for the closing NUL in the last byte, so a text may end (with its NUL) at index size - 2.
#include "esl/esl_ini.h"

#include <cstring>
#include <memory>

#include "esl/esl_memory.h"
#include "win32/strings.h"

namespace {

// Reads sections and "key=value" lines from ini text. The scanner takes characters through get and
// unget, which a FILE or a memory cursor supplies, and writes NUL-terminated texts one after
// another with a closing NUL behind the last. ini_file loads in two passes with a rewind between
// them: the first lists the section names, the second fetches each section's lines in file order.
// Scanning goes forward from the stream's current position, so the order of calls decides what is
// found.
constexpr int CR = 13;
constexpr int LF = 10;

bool line_break(int c) { return c == CR || c == LF; }
bool blank(int c) { return c == ' ' || c == '\t'; }

// Inside a "[...]" header: the next character, or -1 at the end of the input or of the line (a line
// break is left for the next line).
int next_in_header(ini_parser_stream& stream) {
  const int c = stream.get();
  if (line_break(c)) {
    stream.unget(c);
    return -1;
  }
  return c;
}

// Largest work buffer of ini_file; a bigger input is read only as far as it fits.
constexpr std::uint32_t kMaxWork = 1048576;

class Work_Buffer {
 public:
  explicit Work_Buffer(std::uint32_t size) : m_data(static_cast<char*>(esl_malloc(size))), m_size(size) {}
  ~Work_Buffer() { esl_free(m_data); }
  Work_Buffer(const Work_Buffer&) = delete;
  Work_Buffer& operator=(const Work_Buffer&) = delete;
  char* data() const { return m_data; }
  std::uint32_t size() const { return m_size; }

 private:
  char* m_data;
  std::uint32_t m_size;
};

}  // namespace

void ini_parser_stream::skip_line_breaks() {
  int c = next();
  while (line_break(c)) c = next();
  step_back(c);
}

void ini_parser_stream::skip_rest_of_line() {
  int c = next();
  while (c >= 0 && !line_break(c)) c = next();
  step_back(c);
}

void ini_parser_stream::skip_blanks() {
  int c = next();
  while (blank(c)) c = next();
  step_back(c);
}

// After "[": stores the name up to "]" behind w; returns the new write position (w when dropped).
char* ini_parser_stream::read_name(char* w, char* limit) {
  char* p = w;
  for (;;) {
    const int c = next_in_header(*this);
    // A header cut off by the end of its line is dropped: returning the old w lets the next name
    // overwrite what was stored.
    if (c < 0) return w;
    if (c == ']') {
      skip_rest_of_line();
      if (p == w) return w;
      *p = '\0';
      return p + 1;
    }
    // limit is the last byte of the buffer. With size 10 it is index 9, so characters go up to
    // index 7, the NUL up to 8 and the closing NUL up to 9.
    if (p >= limit - 1) {
      skip_rest_of_line();
      return w;
    }
    *p++ = static_cast<char>(c);
  }
}

// For sections a and bc the buffer holds a, NUL, bc, NUL, NUL and the result is 5, as the closing
// NUL is not counted. Only a "[" at the very start of a line opens a header.
std::uint32_t ini_parser_stream::list_section_names(char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  char* w = buffer;
  char* const limit = buffer + size - 1;
  while (w < limit) {
    const int c = next();
    if (c < 0) break;
    if (c == '[') {
      w = read_name(w, limit);
    } else {
      step_back(c);
      skip_rest_of_line();
    }
    skip_line_breaks();
  }
  *w = '\0';
  return static_cast<std::uint32_t>(w - buffer);
}

// After "[": true when the header names exactly the wanted name.
bool ini_parser_stream::match_header(const char* name) {
  // Read as unsigned to compare equal with buffer_stream::get, which returns bytes above 127 as
  // positive values.
  const unsigned char* wanted = reinterpret_cast<const unsigned char*>(name != nullptr ? name : "");
  for (;;) {
    const int c = next_in_header(*this);
    if (c < 0) return false;
    if (c == ']') {
      skip_rest_of_line();
      return *wanted == 0;
    }
    const int w = *wanted;
    // ASCII letters differ by 32 between the cases, so 'A' (65) matches 'a' (97). The test for w
    // == 0 rejects a header that is longer than the name.
    if (w == 0 || (c != w && c - w != 32 && w - c != 32)) {
      skip_rest_of_line();
      return false;
    }
    ++wanted;
  }
}

// Stores one "key=value" line behind w; returns the new write position (w when dropped).
char* ini_parser_stream::read_key_line(char* w, char* limit) {
  // Blanks before the key and on both sides of the first "=" are dropped, so " key = v " is stored
  // as "key=v " with its last blank. Later "=" signs belong to the value.
  skip_blanks();
  char* p = w;
  bool has_separator = false;
  for (;;) {
    const int c = next();
    if (c < 0) break;
    if (line_break(c)) {
      step_back(c);
      break;
    }
    if (c == '=' && !has_separator) {
      if (p == w) {
        skip_rest_of_line();
        return w;
      }
      while (p > w && blank(static_cast<unsigned char>(p[-1]))) --p;
      if (p >= limit - 1) {
        skip_rest_of_line();
        return w;
      }
      *p++ = '=';
      has_separator = true;
      skip_blanks();
      continue;
    }
    if (p >= limit - 1) {
      skip_rest_of_line();
      return w;
    }
    *p++ = static_cast<char>(c);
  }
  // A line without "=" stores nothing, since w has not moved.
  if (!has_separator) return w;
  *p = '\0';
  return p + 1;
}

std::uint32_t ini_parser_stream::read_key_lines(char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  char* w = buffer;
  char* const limit = buffer + size - 1;
  while (w < limit) {
    const int c = next();
    if (c < 0) break;
    // Put back before the test, so that a following header is still unread when the section ends.
    step_back(c);
    if (c == '[') break;
    w = read_key_line(w, limit);
    skip_line_breaks();
  }
  *w = '\0';
  return static_cast<std::uint32_t>(w - buffer);
}

std::uint32_t ini_parser_stream::find_section(const char* name, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // A section that is not found leaves an empty text; the result 0 does not tell it from a section
  // without entries.
  buffer[0] = '\0';
  if (size <= 1) return 0;
  for (;;) {
    const int c = next();
    if (c < 0) return 0;
    if (c == '[') {
      const bool matched = match_header(name);
      skip_line_breaks();
      if (matched) return read_key_lines(buffer, size);
    } else {
      step_back(c);
      skip_rest_of_line();
      skip_line_breaks();
    }
  }
}

int FILE_stream::get() { return std::getc(m_file); }
void FILE_stream::unget(int c) { std::ungetc(c, m_file); }

std::uint32_t FILE_stream::read_section_names(std::FILE* file, char* buffer, std::uint32_t size) {
  FILE_stream stream(file);
  return stream.list_section_names(buffer, size);
}

std::uint32_t FILE_stream::read_section(std::FILE* file, const char* name, char* buffer, std::uint32_t size) {
  FILE_stream stream(file);
  return stream.find_section(name, buffer, size);
}

std::uint32_t FILE_stream::read_section_body(std::FILE* file, char* buffer, std::uint32_t size) {
  FILE_stream stream(file);
  return stream.read_key_lines(buffer, size);
}

int buffer_stream::get() {
  if (m_cursor->position >= m_cursor->end) return -1;
  // Without the cast a byte such as 0xFF could turn negative and pass for the end of the input.
  return static_cast<unsigned char>(*m_cursor->position++);
}

// Relies on a preceding get that returned a character; a get at the end moves nothing, so it must
// not be undone.
void buffer_stream::unget(int) { --m_cursor->position; }

std::uint32_t buffer_stream::read_section_names(ini_buffer_cursor* cursor, char* buffer, std::uint32_t size) {
  buffer_stream stream(cursor);
  return stream.list_section_names(buffer, size);
}

std::uint32_t buffer_stream::read_section(ini_buffer_cursor* cursor, const char* name, char* buffer,
                                          std::uint32_t size) {
  buffer_stream stream(cursor);
  return stream.find_section(name, buffer, size);
}

std::uint32_t buffer_stream::read_section_body(ini_buffer_cursor* cursor, char* buffer, std::uint32_t size) {
  buffer_stream stream(cursor);
  return stream.read_key_lines(buffer, size);
}

// ---- ini_file

namespace {

// The work buffer covers the whole input: each line's break pays for the NUL of its text, and
// two more bytes hold the last text's NUL and the closing NUL.
std::uint32_t work_size_for(long input_size) {
  if (input_size <= 0) return 4096;
  if (input_size >= static_cast<long>(kMaxWork)) return kMaxWork;
  return static_cast<std::uint32_t>(input_size) + 2;
}

void rewind_file(void* context) { std::rewind(static_cast<std::FILE*>(context)); }

struct Buffer_Context {
  ini_buffer_cursor* cursor;
  const char* start;
};

void rewind_buffer(void* context) {
  Buffer_Context* b = static_cast<Buffer_Context*>(context);
  b->cursor->position = b->start;
}

}  // namespace

ini_file::ini_file(const char* path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(path != nullptr ? std::fopen(path, "r") : nullptr,
                                                              std::fclose);
  // A null path or a failed open leaves an object without sections.
  if (file == nullptr) return;
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  std::rewind(file.get());
  FILE_stream stream(file.get());
  load(stream, rewind_file, file.get(), work_size_for(size));
}

ini_file::ini_file(const char* data, std::uint32_t length) {
  ini_buffer_cursor cursor{data, data + length};
  Buffer_Context context{&cursor, data};
  buffer_stream stream(&cursor);
  load(stream, rewind_buffer, &context, work_size_for(static_cast<long>(length)));
}

ini_file::~ini_file() { clear(); }

void ini_file::load(ini_parser_stream& stream, void (*rewind)(void* context), void* context,
                    std::uint32_t work_size) {
  Work_Buffer work(work_size);
  ESL_String_List names;
  // The + 1 takes in the closing NUL, which the returned length leaves out.
  names.parse(work.data(), stream.list_section_names(work.data(), work.size()) + 1);
  rewind(context);
  // Keys outside a section are kept, under the name "", only if no section name was listed;
  // otherwise lines before the first header are skipped.
  if (names.count() == 0) {
    const std::uint32_t used = stream.read_key_lines(work.data(), work.size());
    if (used != 0) add_section("", work.data(), used + 1);
    return;
  }
  for (std::uint32_t i = 0; i < names.count(); ++i) {
    const char* name = names.text_at(i);
    // Runs even for a repeated name, because it also moves the stream past that section, where the
    // next search starts. Of sections with the same name the first is kept.
    const std::uint32_t used = stream.find_section(name, work.data(), work.size());
    if (find(name) == nullptr) add_section(name, work.data(), used + 1);
  }
}

void ini_file::add_section(const char* name, const char* texts, std::uint32_t length) {
  ini_section* section = new ini_section;
  // Until push_back succeeds only this function knows the section, so it must delete it if
  // anything throws; afterwards that falls to clear.
  try {
    section->name.assign(name);
    section->entries.parse(texts, length);
    m_sections.push_back(section);
  } catch (...) {
    delete section;
    throw;
  }
}

// Ignores case, as match_header does, and treats a null name as "".
const ini_section* ini_file::find(const char* name) const {
  for (std::uint32_t i = 0; i < m_sections.count(); ++i) {
    const ini_section* section = section_at(i);
    if (section != nullptr && _stricmp(section->name.chars(), name != nullptr ? name : "") == 0) return section;
  }
  return nullptr;
}

void ini_file::entries(const ini_section* section, ESL_String_List& list) {
  list.clear();
  if (section == nullptr) return;
  for (std::uint32_t i = 0; i < section->entries.count(); ++i) list.add(section->entries.at(i));
}

void ini_file::clear() {
  // The list holds plain pointers, so the sections are deleted before it forgets them, and only if
  // this object owns them.
  if (m_owns_items) {
    for (std::uint32_t i = 0; i < m_sections.count(); ++i) delete static_cast<ini_section*>(m_sections[i]);
  }
  m_sections.clear();
}
