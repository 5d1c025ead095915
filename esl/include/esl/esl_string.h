// ESL_String: the support library's narrow string. Copies share one reference-counted
// representation; a change first takes a private copy when the text is shared (copy-on-write).
// Representations and buffers come from the string pool (esl_string_pool.h). Empty strings share
// one static representation and cost no allocation.
//
// A single ESL_String object is not guarded: one thread changes it at a time. Copies of one text
// may live and die on several threads (the reference count is changed by interlocked add).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "win32/types.h"

// The shared text: capacity + 1 bytes of characters, chars[length] always NUL. Every capacity the
// pool makes has the form 8k + 7, so the character buffer is a multiple of 8 bytes.
struct ESL_String_Rep {
  char* chars;
  LONG refs;
  std::uint32_t length;
  std::uint32_t capacity;
};

class ESL_String_List;

class ESL_String {
 public:
  // Longest text a string holds; a longer request throws ESL_Out_Of_Memory.
  static constexpr std::uint32_t max_length = 0x7FFFFF00u;

  // The shared empty string.
  ESL_String();
  // A copy of the text (NULL counts as empty) with room for at least min_capacity characters.
  // An empty text with min_capacity 0 takes the shared empty representation.
  ESL_String(const char* text, std::uint32_t min_capacity = 0);
  // An empty string with its own buffer of capacity n | 7.
  static ESL_String with_capacity(std::uint32_t n);

  ESL_String(const ESL_String& other);
  ESL_String(ESL_String&& other) noexcept;
  ESL_String& operator=(const ESL_String& other);
  ESL_String& operator=(ESL_String&& other) noexcept;
  ESL_String& operator=(const char* text) {
    assign(text);
    return *this;
  }
  ~ESL_String();

  const char* chars() const { return m_rep->chars; }
  const char* c_str() const { return m_rep->chars; }
  std::uint32_t length() const { return m_rep->length; }
  std::uint32_t capacity() const { return m_rep->capacity; }
  bool empty() const { return m_rep->length == 0; }
  // Holders of this representation (copies and string-list slots).
  LONG ref_count() const;
  bool is_shared_empty() const;
  const ESL_String_Rep* rep() const { return m_rep; }

  // Replaces the text. The source may lie inside this string's own buffer.
  void assign(const char* text);
  void assign(const char* data, std::uint32_t length);
  // Makes this the only holder with room for at least n | 7 characters.
  void reserve(std::uint32_t n);
  // Appends bytes; the source may lie inside this string's own buffer. Appending NULL or ""
  // changes nothing (a shared string stays shared).
  void append(const char* data, std::uint32_t length);
  void append(const char* text);
  void append(char c);
  // Removes leading and trailing bytes that are at most 0x20 read as signed: control characters,
  // the space and every byte from 0x80 up.
  void trim();

  // Replaces the text with the formatting engine's output (esl_format.h); returns its length.
  // Arguments may point into this string's own text.
  int printf(const char* format, ...);
  int vprintf(const char* format, va_list args);

  // strcmp with the text; NULL counts as empty.
  int compare(const char* text) const;
  // A new string: this text followed by the given one.
  ESL_String operator+(const char* text) const;
  bool operator==(const ESL_String& other) const;
  bool operator!=(const ESL_String& other) const { return !(*this == other); }

  // Makes this the shared empty string.
  void clear();
  // Keeps the first n characters when n is below the length.
  void truncate(std::uint32_t n);
  // Keeps the last n characters when n is not 0 and below the length.
  void keep_right(std::uint32_t n);
  // ASCII letters only.
  void to_lower();
  void to_upper();
  // Between the ANSI and the OEM code page; nothing for an empty string.
  void to_oem();
  void from_oem();
  // Reads a whole file in binary mode; the length becomes that of the text up to its first NUL.
  // False (and an empty string) when the file cannot be read.
  bool load_file(const char* path);

  // h = h * 5 + c over the characters taken as signed, 32-bit wrap-around.
  static std::uint32_t hash(const char* text);

 private:
  friend class ESL_String_List;
  struct Adopt {};
  // Takes over one reference the caller already holds.
  ESL_String(ESL_String_Rep* rep, Adopt) : m_rep(rep) {}

  static ESL_String_Rep* empty_rep();
  static ESL_String_Rep* new_rep(std::uint32_t capacity);
  static void add_ref(ESL_String_Rep* rep);
  static void release(ESL_String_Rep* rep);
  bool unique() const;
  // Replaces the held representation with rep (taking ownership) and releases the old one.
  void replace(ESL_String_Rep* rep);

  ESL_String_Rep* m_rep;
};

// Bounded copies and small helpers of the support library.

// strncpy of size bytes, then the last byte (index size - 1) becomes NUL when size is not 0.
char* esl_strlcpy(char* destination, const char* source, std::size_t size);
// Copies min(length, size - 1) bytes and a NUL; nothing when size is 0.
char* esl_strbcpy(char* destination, const char* source, std::size_t length, std::size_t size);
// The value with its four bytes in reverse order.
inline std::uint32_t esl_byte_swap32(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}
