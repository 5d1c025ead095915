// "key=value" lists of shared string representations. Each slot holds one reference.
#include "esl/esl_string_list.h"

#include <cstdlib>
#include <cstring>

#include "esl/esl_exception.h"
#include "win32/strings.h"

namespace {

// Length of the key of an entry: the text before the first "=", or -1 without one.
long key_length(const ESL_String_Rep* rep) {
  // The search is bounded by the length. "a=b=c" gives 1, so later signs belong to the value; "=x"
  // gives 0, an empty key, which differs from -1.
  const void* eq = std::memchr(rep->chars, '=', rep->length);
  return eq != nullptr ? static_cast<const char*>(eq) - rep->chars : -1;
}

std::uint32_t checked_length(std::size_t n) {
  if (n > ESL_String::max_length) throw ESL_Out_Of_Memory();
  return static_cast<std::uint32_t>(n);
}

ESL_String make_pair(const char* key, const char* value) {
  key = key != nullptr ? key : "";
  value = value != nullptr ? value : "";
  const std::uint32_t key_len = checked_length(std::strlen(key));
  const std::uint32_t value_len = checked_length(std::strlen(value));
  // Room for both parts and the sign is reserved at once, so the three appends write in place.
  ESL_String pair = ESL_String::with_capacity(checked_length(std::size_t{key_len} + value_len + 1));
  pair.append(key, key_len);
  pair.append('=');
  pair.append(value, value_len);
  return pair;
}

}  // namespace

ESL_String_List::~ESL_String_List() { clear(); }

void ESL_String_List::add(const char* text) { add(ESL_String(text)); }

void ESL_String_List::add(const ESL_String& text) {
  // The slot takes one reference of its own; a failed growth leaves the count as it was.
  ESL_String_Rep* rep = const_cast<ESL_String_Rep*>(text.rep());
  ESL_String::add_ref(rep);
  try {
    push_back(rep);
  } catch (...) {
    ESL_String::release(rep);
    throw;
  }
}

void ESL_String_List::add_pair(const char* key, const char* value) { add(make_pair(key, value)); }

// Compares lengths first, so "ab" does not match "abc=1", then ignores case. Entries without "="
// are skipped and the first match wins. A null key counts as the empty key.
int ESL_String_List::find_key(const char* key) const {
  const std::size_t wanted = key != nullptr ? std::strlen(key) : 0;
  for (std::uint32_t i = 0; i < count(); ++i) {
    const ESL_String_Rep* rep = rep_at(i);
    if (rep == nullptr) continue;
    const long len = key_length(rep);
    if (len < 0 || static_cast<std::size_t>(len) != wanted) continue;
    if (_strnicmp(rep->chars, key != nullptr ? key : "", wanted) == 0) return static_cast<int>(i);
  }
  return -1;
}

ESL_String ESL_String_List::get_value(const char* key) const {
  const int index = find_key(key);
  if (index < 0) return ESL_String();
  const ESL_String_Rep* rep = rep_at(static_cast<std::uint32_t>(index));
  // find_key returns only entries with "=", so key_length cannot be -1 here. The value is copied,
  // and a missing key looks the same as an empty value.
  return ESL_String(rep->chars + key_length(rep) + 1);
}

void ESL_String_List::set_value(const char* key, const char* value) {
  const int index = find_key(key);
  if (index < 0) {
    add_pair(key, value);
    return;
  }
  // The new pair is built before the slot changes, so a failed allocation leaves the list as it
  // was and value may point into the old entry.
  ESL_String pair = make_pair(key, value);
  ESL_String_Rep* old = rep_at(static_cast<std::uint32_t>(index));
  ESL_String_Rep* rep = const_cast<ESL_String_Rep*>(pair.rep());
  // This reference belongs to the slot; the one held by pair ends with the function.
  ESL_String::add_ref(rep);
  (*this)[static_cast<std::uint32_t>(index)] = rep;
  ESL_String::release(old);
}

ESL_String ESL_String_List::at(std::uint32_t index) const {
  ESL_String_Rep* rep = rep_at(index);
  if (rep == nullptr) return ESL_String();
  // Adopt takes over a reference without adding one, so it is added here; the text itself is
  // shared, not copied.
  ESL_String::add_ref(rep);
  return ESL_String(rep, ESL_String::Adopt{});
}

// The pointer is borrowed and lasts only while something holds the representation.
const char* ESL_String_List::text_at(std::uint32_t index) const {
  const ESL_String_Rep* rep = rep_at(index);
  return rep != nullptr ? rep->chars : "";
}

ESL_String ESL_String_List::value_at(std::uint32_t index) const {
  const ESL_String_Rep* rep = rep_at(index);
  if (rep == nullptr) return ESL_String();
  const long len = key_length(rep);
  return len < 0 ? ESL_String() : ESL_String(rep->chars + len + 1);
}

ESL_String ESL_String_List::key_at(std::uint32_t index) const {
  const ESL_String_Rep* rep = rep_at(index);
  if (rep == nullptr) return ESL_String();
  const long len = key_length(rep);
  // An entry without "=" is all key and is returned shared.
  if (len < 0) return at(index);
  ESL_String key;
  key.assign(rep->chars, static_cast<std::uint32_t>(len));
  return key;
}

// Matches the whole entry with case, unlike find_key.
int ESL_String_List::index_of(const char* text) const {
  for (std::uint32_t i = 0; i < count(); ++i) {
    const ESL_String_Rep* rep = rep_at(i);
    if (rep != nullptr && std::strcmp(rep->chars, text != nullptr ? text : "") == 0) return static_cast<int>(i);
  }
  return -1;
}

void ESL_String_List::remove_at(std::uint32_t index) {
  if (index >= count()) return;
  ESL_String_Rep* rep = rep_at(index);
  (*this)[index] = nullptr;
  compact();
  // Released after the slot has let go of it, so the list never points at freed text.
  if (rep != nullptr) ESL_String::release(rep);
}

void ESL_String_List::clear() {
  for (std::uint32_t i = 0; i < count(); ++i) {
    ESL_String_Rep* rep = rep_at(i);
    // The base array holds plain pointers, so the references must be dropped before its slots go.
    if (rep != nullptr) ESL_String::release(rep);
  }
  ESL_Ptr_Array::clear();
}

// Reads NUL-terminated entries up to an empty one. For "a=1", NUL, "b=2", NUL, NUL the entries
// start at 0 and 4, and the NUL at 8 equals start and ends the walk. A tail without a NUL inside
// length is not added. The list is cleared first, so buffer must not point into its own entries.
void ESL_String_List::parse(const char* buffer, std::uint32_t length) {
  clear();
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (buffer[i] != '\0') continue;
    if (i == start) return;
    add(buffer + start);
    start = i + 1;
  }
}

void ESL_String_List::flatten(char* buffer, std::uint32_t size) const {
  if (size == 0) return;
  // One byte is held back for the closing NUL. With size 5, "abcd" has room 4 and is cut to "abc"
  // plus its NUL, and the closing NUL takes the fifth byte.
  std::uint32_t room = size - 1;
  char* out = buffer;
  for (std::uint32_t i = 0; i < count() && room != 0; ++i) {
    const ESL_String_Rep* rep = rep_at(i);
    if (rep == nullptr) continue;
    const std::uint32_t n = rep->length + 1 < room ? rep->length + 1 : room;
    std::memcpy(out, rep->chars, n - 1);
    out[n - 1] = '\0';
    out += n;
    room -= n;
  }
  *out = '\0';
}

std::uint32_t ESL_String_List::flat_size() const {
  // The 1 is the closing NUL: "a=1" and "b=2" give 1 + 4 + 4 = 9.
  std::uint32_t size = 1;
  for (std::uint32_t i = 0; i < count(); ++i) {
    const ESL_String_Rep* rep = rep_at(i);
    if (rep != nullptr && rep->length != 0) size += rep->length + 1;
  }
  return size;
}

// Order and case count; an empty slot equals an empty text.
bool ESL_String_List::operator==(const ESL_String_List& other) const {
  if (count() != other.count()) return false;
  for (std::uint32_t i = 0; i < count(); ++i)
    if (std::strcmp(text_at(i), other.text_at(i)) != 0) return false;
  return true;
}

ESL_String ESL_String_List::join() const {
  ESL_String text;
  for (std::uint32_t i = 0; i < count(); ++i) {
    text.append(text_at(i));
    // The last entry gets its line break too.
    text.append("\r\n", 2);
  }
  return text;
}

void ESL_String_List::append_all(const ESL_String_List& other) {
  reserve(count() + other.count());
  for (std::uint32_t i = 0; i < other.count(); ++i) add(other.at(i));
}

bool ESL_String_List::load_lines(const char* path) {
  ESL_String text;
  // The file is read before the list is cleared, so a failed load keeps the old entries.
  if (!text.load_file(path)) return false;
  clear();
  const char* p = text.chars();
  const char* end = p + text.length();
  while (p < end) {
    const char* line = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    ESL_String entry;
    entry.assign(line, static_cast<std::uint32_t>(p - line));
    add(entry);
    // CR LF counts as one break, and a lone CR or LF as one each. Blank lines become empty
    // entries, but a break at the very end adds none.
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  return true;
}

void ESL_String_List::sort() {
  // The comparison reads through every slot without a null test, so compact() has to come first.
  compact();
  if (count() >= 2) std::qsort(items(), count(), sizeof(void*), esl_compare_keys);
}

// Orders by key bytes, with case; an entry without "=" is compared whole. "ab=1" sorts before
// "abc=0", as the first 2 bytes agree and the shorter key wins. Equal keys return 0, and qsort
// promises no order among them.
int esl_compare_keys(const void* a, const void* b) {
  const ESL_String_Rep* ra = *static_cast<ESL_String_Rep* const*>(a);
  const ESL_String_Rep* rb = *static_cast<ESL_String_Rep* const*>(b);
  const long ka = key_length(ra);
  const long kb = key_length(rb);
  const std::uint32_t la = ka < 0 ? ra->length : static_cast<std::uint32_t>(ka);
  const std::uint32_t lb = kb < 0 ? rb->length : static_cast<std::uint32_t>(kb);
  const int c = std::memcmp(ra->chars, rb->chars, la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}
