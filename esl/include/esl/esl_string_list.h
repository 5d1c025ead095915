// ESL_String_List: a pointer array of strings used as a "key=value" list. The ini reader fills it
// and the trace configuration reads it. Each slot holds one reference to a string representation;
// the list releases them when it is cleared or destroyed. The key of an entry is the text before
// its first "=", the value the text after it.
#pragma once

#include <cstdint>

#include "esl/esl_ptr_array.h"
#include "esl/esl_string.h"

class ESL_String_List : public ESL_Ptr_Array {
 public:
  ESL_String_List() : ESL_Ptr_Array(16) {}
  ~ESL_String_List();

  // Appends a copy of the text (NULL counts as empty).
  void add(const char* text);
  // Appends a shared copy.
  void add(const ESL_String& text);
  // Appends key "=" value.
  void add_pair(const char* key, const char* value);
  // The value of the first entry whose key has the key's length and equals it ignoring case;
  // entries without "=" are skipped; an empty string when none matches.
  ESL_String get_value(const char* key) const;
  // Rewrites the first matching entry to key "=" value (with this call's letter case), else adds it.
  void set_value(const char* key, const char* value);
  // The entry at index (a shared copy) and its text.
  ESL_String at(std::uint32_t index) const;
  const char* text_at(std::uint32_t index) const;
  // The text after the first "=", or empty; the text before it, or the whole entry.
  ESL_String value_at(std::uint32_t index) const;
  ESL_String key_at(std::uint32_t index) const;
  // The first index whose entry equals the text (strcmp), else -1.
  int index_of(const char* text) const;
  // Takes the entry out (the array is compacted), then releases it.
  void remove_at(std::uint32_t index);
  // Releases every entry; count 0, the storage stays.
  void clear();

  // Clear, then one entry per NUL-terminated text of the buffer, up to length bytes; an empty
  // text (two NULs in a row) ends the scan, and text after the last NUL is ignored.
  void parse(const char* buffer, std::uint32_t length);
  // The reverse of parse into size bytes (size at least 1): entries cut to fit, then one more NUL.
  void flatten(char* buffer, std::uint32_t size) const;
  // 1 + the sum over non-empty entries of length + 1.
  std::uint32_t flat_size() const;

  bool operator==(const ESL_String_List& other) const;
  bool operator!=(const ESL_String_List& other) const { return !(*this == other); }
  // Every entry followed by "\r\n".
  ESL_String join() const;
  // Appends shared copies of the other list's entries.
  void append_all(const ESL_String_List& other);
  // One entry per line of the file (CR, LF or CR LF end a line); false when it cannot be read.
  bool load_lines(const char* path);
  // Sorts by key with esl_compare_keys.
  void sort();

 private:
  ESL_String_Rep* rep_at(std::uint32_t index) const {
    return static_cast<ESL_String_Rep*>((*this)[index]);
  }
  int find_key(const char* key) const;
};

// Orders two entries by key (text before "=", or the whole entry): memcmp over the shorter key,
// then the shorter key first; case-sensitive. Arguments point to ESL_String_Rep pointers (qsort).
int esl_compare_keys(const void* a, const void* b);
