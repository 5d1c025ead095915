// The ini-file reader: "[name]" section headers at the start of a line and "key = value" lines.
// Each reading operation writes its result as NUL-terminated texts followed by one more NUL into a
// caller's buffer of fixed size (the form ESL_String_List::parse takes) and returns the bytes used
// before the closing NUL. Lines and names that do not fit are dropped whole.
//
// There is no comment syntax: a line without "=" is ignored and ";x=1" is the key ";x". Keys lose
// their surrounding blanks, values their leading blanks only. Header names match wanted names
// when each pair of characters is equal or differs by exactly 32 (ASCII letters in either case).
#pragma once

#include <cstdint>
#include <cstdio>

#include "esl/esl_ptr_array.h"
#include "esl/esl_string.h"
#include "esl/esl_string_list.h"

// A character source: get gives the next character 0..255 or -1 at the end; unget steps back one
// character (at most one between two gets).
class ini_parser_stream {
 public:
  virtual int get() = 0;
  virtual void unget(int c) = 0;

  // The names of all section headers from here to the end of the input.
  std::uint32_t list_section_names(char* buffer, std::uint32_t size);
  // The key lines of the first section from here whose header matches name; empty when none does.
  // Afterwards the stream stands at the "[" of the next section (or at the end).
  std::uint32_t find_section(const char* name, char* buffer, std::uint32_t size);
  // The key lines from here up to the next section header.
  std::uint32_t read_key_lines(char* buffer, std::uint32_t size);

 protected:
  ~ini_parser_stream() = default;

 private:
  int next() { return get(); }
  void step_back(int c) {
    if (c >= 0) unget(c);
  }
  void skip_line_breaks();
  void skip_rest_of_line();
  void skip_blanks();
  char* read_name(char* w, char* limit);
  bool match_header(const char* name);
  char* read_key_line(char* w, char* limit);
};

// A C stream (not owned): get is getc, unget is ungetc.
class FILE_stream : public ini_parser_stream {
 public:
  explicit FILE_stream(std::FILE* file) : m_file(file) {}
  int get() override;
  void unget(int c) override;

  static std::uint32_t read_section_names(std::FILE* file, char* buffer, std::uint32_t size);
  static std::uint32_t read_section(std::FILE* file, const char* name, char* buffer, std::uint32_t size);
  static std::uint32_t read_section_body(std::FILE* file, char* buffer, std::uint32_t size);

 private:
  std::FILE* m_file;
};

// The caller's cursor over a memory buffer; the reading operations advance it.
struct ini_buffer_cursor {
  const char* position;
  const char* end;
};

class buffer_stream : public ini_parser_stream {
 public:
  explicit buffer_stream(ini_buffer_cursor* cursor) : m_cursor(cursor) {}
  int get() override;
  void unget(int c) override;

  static std::uint32_t read_section_names(ini_buffer_cursor* cursor, char* buffer, std::uint32_t size);
  static std::uint32_t read_section(ini_buffer_cursor* cursor, const char* name, char* buffer, std::uint32_t size);
  static std::uint32_t read_section_body(ini_buffer_cursor* cursor, char* buffer, std::uint32_t size);

 private:
  ini_buffer_cursor* m_cursor;
};

// One section of an ini_file: its name and its "key=value" entries.
struct ini_section {
  ESL_String name;
  ESL_String_List entries;
};

// Every section of a file or a memory buffer, in file order; a name seen again (ignoring case)
// keeps its first section. Key lines of a file without any header form one section named "".
class ini_file {
 public:
  // A file that cannot be opened gives no sections.
  explicit ini_file(const char* path);
  ini_file(const char* data, std::uint32_t length);
  ~ini_file();
  ini_file(const ini_file&) = delete;
  ini_file& operator=(const ini_file&) = delete;

  std::uint32_t count() const { return m_sections.count(); }
  const ini_section* section_at(std::uint32_t index) const {
    return static_cast<const ini_section*>(m_sections[index]);
  }
  // The first section whose name equals name ignoring case, else NULL.
  const ini_section* find(const char* name) const;
  // Clears list and appends shared copies of the section's entries.
  static void entries(const ini_section* section, ESL_String_List& list);
  void clear();

 private:
  void load(ini_parser_stream& stream, void (*rewind)(void* context), void* context, std::uint32_t work_size);
  void add_section(const char* name, const char* texts, std::uint32_t length);

  ESL_Ptr_Array m_sections{16};
  bool m_owns_items = true;
};
