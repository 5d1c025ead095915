// Copy-on-write strings over the string pool. A change writes in place only while the string holds
// the only reference and a large enough buffer; otherwise it builds a new representation and
// releases the old one after the new text is complete, so a source inside the old text stays
// readable for the whole operation.
#include "esl/esl_string.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_string_pool.h"
#include "win32/codepage.h"
#include "win32/sync.h"

namespace {

// Keeps text in counted representations that several strings may point to, each string holding one
// reference. A change asks unique() first, then either edits the buffer or fills a fresh one from
// new_rep() and hands it to replace(), which drops the old reference. Empty strings share one
// static representation that is counted like the others. Formatted output goes through a sink that
// swaps in larger buffers while the engine runs.
char g_empty_text[8] = "";
// Starts at 2 so that it never reaches 0; its characters are never written.
ESL_String_Rep g_empty_rep = {g_empty_text, 2, 0, 7};

// Setting the low three bits makes capacity plus the terminator a multiple of 8: 0 gives 7, 8
// gives 15, 63 stays 63. The parameter is 64 bits wide so that a sum or a doubled size reaches the
// limit check without wrapping.
std::uint32_t checked_capacity(std::uint64_t n) {
  if (n > ESL_String::max_length) throw ESL_Out_Of_Memory();
  return static_cast<std::uint32_t>(n) | 7u;
}

// The sink of printf into a string: grows the buffer by doubling.
struct String_Sink : esl_format_sink {
  ESL_String_Rep* rep;
};

// Called when the buffer is full, so all old_capacity bytes are text and are copied. Capacities
// run 63, 127, 255. If the size check or the allocation throws, rep still describes the old buffer
// and vprintf can release it.
int grow_string_sink(esl_format_sink* sink) {
  String_Sink* s = static_cast<String_Sink*>(sink);
  ESL_String_Rep* rep = s->rep;
  const std::uint32_t old_capacity = rep->capacity;
  const std::uint32_t new_capacity = checked_capacity(std::uint64_t{old_capacity} * 2);
  char* buffer = static_cast<char*>(esl_pool_alloc(std::size_t{new_capacity} + 1));
  std::memcpy(buffer, rep->chars, old_capacity);
  esl_pool_free(rep->chars, std::size_t{old_capacity} + 1);
  rep->chars = buffer;
  rep->capacity = new_capacity;
  // The engine writes on through pos and end, so both must move to the new buffer; end leaves out
  // the extra byte kept for the terminator.
  s->pos = buffer + old_capacity;
  s->end = buffer + new_capacity;
  return 0;
}

}  // namespace

ESL_String_Rep* ESL_String::empty_rep() { return &g_empty_rep; }

// Returns an empty text with one reference, which the caller must store or release.
ESL_String_Rep* ESL_String::new_rep(std::uint32_t capacity) {
  capacity = checked_capacity(capacity);
  ESL_String_Rep* rep = static_cast<ESL_String_Rep*>(esl_pool_alloc(sizeof(ESL_String_Rep)));
  try {
    rep->chars = static_cast<char*>(esl_pool_alloc(std::size_t{capacity} + 1));
  } catch (...) {
    // The header is already allocated here and would leak if the second allocation threw.
    esl_pool_free(rep, sizeof(ESL_String_Rep));
    throw;
  }
  rep->refs = 1;
  rep->length = 0;
  rep->capacity = capacity;
  rep->chars[0] = '\0';
  return rep;
}

void ESL_String::add_ref(ESL_String_Rep* rep) { InterlockedIncrement(&rep->refs); }

void ESL_String::release(ESL_String_Rep* rep) {
  if (InterlockedDecrement(&rep->refs) == 0) {
    // The pool picks its list by size, so a block must go back with the size it was requested
    // with. That is why capacity may change only together with chars.
    esl_pool_free(rep->chars, std::size_t{rep->capacity} + 1);
    esl_pool_free(rep, sizeof(ESL_String_Rep));
  }
}

// Adding 0 reads the count atomically. The shared empty representation is excluded whatever its
// count, because its buffer must not be written.
bool ESL_String::unique() const { return m_rep != &g_empty_rep && InterlockedExchangeAdd(&m_rep->refs, 0) < 2; }

// Takes over a reference the caller already holds on rep and adds none. The old text may be freed
// here, so pointers into it end with this call.
void ESL_String::replace(ESL_String_Rep* rep) {
  ESL_String_Rep* old = m_rep;
  m_rep = rep;
  release(old);
}

ESL_String::ESL_String() : m_rep(&g_empty_rep) { add_ref(m_rep); }

ESL_String::ESL_String(const char* text, std::uint32_t min_capacity) {
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length == 0 && min_capacity == 0) {
    m_rep = &g_empty_rep;
    add_ref(m_rep);
    return;
  }
  if (length > max_length) throw ESL_Out_Of_Memory();
  const std::uint32_t n = static_cast<std::uint32_t>(length);
  m_rep = new_rep(n > min_capacity ? n : min_capacity);
  // The extra byte copies the terminator. A null text with a minimum capacity copies just that
  // byte from the empty literal.
  std::memcpy(m_rep->chars, text != nullptr ? text : "", length + 1);
  m_rep->length = n;
}

ESL_String ESL_String::with_capacity(std::uint32_t n) { return ESL_String(new_rep(n), Adopt{}); }

ESL_String::ESL_String(const ESL_String& other) : m_rep(other.m_rep) { add_ref(m_rep); }

// The source is left on the shared empty text with a reference of its own, so its destructor and
// later calls work as usual.
ESL_String::ESL_String(ESL_String&& other) noexcept : m_rep(other.m_rep) {
  other.m_rep = &g_empty_rep;
  add_ref(other.m_rep);
}

ESL_String& ESL_String::operator=(const ESL_String& other) {
  if (m_rep != other.m_rep) {
    // The new reference is taken before replace() gives up the old one, as replace() expects to
    // own what it stores.
    add_ref(other.m_rep);
    replace(other.m_rep);
  }
  return *this;
}

ESL_String& ESL_String::operator=(ESL_String&& other) noexcept {
  // Without this test a self-move would put the empty text in place and then store the old one
  // over it, losing count of a reference.
  if (this != &other) {
    ESL_String_Rep* rep = other.m_rep;
    other.m_rep = &g_empty_rep;
    add_ref(other.m_rep);
    replace(rep);
  }
  return *this;
}

ESL_String::~ESL_String() { release(m_rep); }

LONG ESL_String::ref_count() const { return InterlockedExchangeAdd(&m_rep->refs, 0); }

bool ESL_String::is_shared_empty() const { return m_rep == &g_empty_rep; }

void ESL_String::assign(const char* text) {
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > max_length) throw ESL_Out_Of_Memory();
  assign(text, static_cast<std::uint32_t>(length));
}

void ESL_String::assign(const char* data, std::uint32_t length) {
  if (length == 0 || data == nullptr) {
    clear();
    return;
  }
  if (unique() && m_rep->capacity >= length) {
    // memmove is needed because data may lie inside this same buffer, for example when a string is
    // assigned its own tail.
    std::memmove(m_rep->chars, data, length);
  } else {
    ESL_String_Rep* rep = new_rep(length);
    std::memcpy(rep->chars, data, length);
    replace(rep);
  }
  m_rep->chars[length] = '\0';
  m_rep->length = length;
}

// Also serves as the step that makes the text private: on return the string is the only holder,
// even when the capacity was already sufficient. The case and code page methods call it with the
// current length for that reason. It never lowers the capacity.
void ESL_String::reserve(std::uint32_t n) {
  const std::uint32_t wanted = checked_capacity(n);
  if (unique() && m_rep->capacity >= wanted) return;
  ESL_String_Rep* rep = new_rep(m_rep->capacity > wanted ? m_rep->capacity : wanted);
  std::memcpy(rep->chars, m_rep->chars, std::size_t{m_rep->length} + 1);
  rep->length = m_rep->length;
  replace(rep);
}

void ESL_String::append(const char* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return;
  // Added in 64 bits so that two large lengths cannot wrap. Length 5 plus 4 gives 9, rounded to
  // 15, so a buffer of capacity 7 is replaced.
  const std::uint64_t total = std::uint64_t{m_rep->length} + length;
  const std::uint32_t wanted = checked_capacity(total);
  const std::uint32_t old_length = m_rep->length;
  if (unique() && m_rep->capacity >= wanted) {
    std::memmove(m_rep->chars + old_length, data, length);
  } else {
    // The old text stays alive until the new one is complete: data may point into it.
    ESL_String_Rep* rep = new_rep(m_rep->capacity > wanted ? m_rep->capacity : wanted);
    std::memcpy(rep->chars, m_rep->chars, old_length);
    std::memcpy(rep->chars + old_length, data, length);
    replace(rep);
  }
  m_rep->length = static_cast<std::uint32_t>(total);
  m_rep->chars[m_rep->length] = '\0';
}

void ESL_String::append(const char* text) {
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (length > max_length) throw ESL_Out_Of_Memory();
  append(text, static_cast<std::uint32_t>(length));
}

void ESL_String::append(char c) { append(&c, 1); }

// Cuts blanks at both ends: for two spaces, "ab" and one space, start is 2, end is 4 and 2 bytes
// are kept. An untouched text returns before any copy, so it stays shared.
void ESL_String::trim() {
  const std::uint32_t length = m_rep->length;
  if (length == 0) return;
  // The signed cast makes bytes from 0x80 up negative, so they count as blank along with the
  // control characters and the space.
  auto blank = [](char c) { return static_cast<signed char>(c) <= 32; };
  const char* text = m_rep->chars;
  std::uint32_t start = 0;
  while (start < length && blank(text[start])) ++start;
  std::uint32_t end = length;
  while (end > start && blank(text[end - 1])) --end;
  const std::uint32_t kept = end - start;
  if (kept == length) return;
  if (unique()) {
    if (start != 0) std::memmove(m_rep->chars, m_rep->chars + start, kept);
    m_rep->chars[kept] = '\0';
    m_rep->length = kept;
    return;
  }
  // Other holders still read the old text, so the kept part goes to a new buffer; text stays valid
  // until replace().
  ESL_String_Rep* rep = new_rep(kept);
  std::memcpy(rep->chars, text + start, kept);
  rep->chars[kept] = '\0';
  rep->length = kept;
  replace(rep);
}

int ESL_String::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count;
  try {
    count = vprintf(format, args);
  } catch (...) {
    // va_end must run on the throwing path too, hence the catch and rethrow.
    va_end(args);
    throw;
  }
  va_end(args);
  return count;
}

int ESL_String::vprintf(const char* format, va_list args) {
  // The text is built in a fresh buffer of the current capacity (63 for the empty string) and
  // takes the string's place only when complete, so arguments may point into the old text.
  const std::uint32_t capacity = m_rep == &g_empty_rep ? 63u : m_rep->capacity;
  ESL_String_Rep* rep = new_rep(capacity);
  String_Sink sink;
  sink.pos = rep->chars;
  sink.end = rep->chars + rep->capacity;
  sink.rep = rep;
  int count;
  try {
    count = esl_vformat(grow_string_sink, &sink, format, args);
  } catch (...) {
    // The sink keeps rep up to date as it grows, so this frees the current buffer, and the string
    // keeps its old text.
    release(rep);
    throw;
  }
  // The growing sink never stops the engine, so the count is the number of bytes in the buffer.
  const std::uint32_t length = static_cast<std::uint32_t>(sink.pos - rep->chars);
  rep->chars[length] = '\0';
  rep->length = length;
  replace(rep);
  return count;
}

int ESL_String::compare(const char* text) const { return std::strcmp(m_rep->chars, text != nullptr ? text : ""); }

ESL_String ESL_String::operator+(const char* text) const {
  const std::size_t added = text != nullptr ? std::strlen(text) : 0;
  const std::uint64_t total = std::uint64_t{m_rep->length} + added;
  if (total > max_length) throw ESL_Out_Of_Memory();
  // The result is allocated once at its final size and owns the representation before the copying
  // starts.
  ESL_String result(new_rep(static_cast<std::uint32_t>(total)), Adopt{});
  std::memcpy(result.m_rep->chars, m_rep->chars, m_rep->length);
  if (added != 0) std::memcpy(result.m_rep->chars + m_rep->length, text, added);
  result.m_rep->length = static_cast<std::uint32_t>(total);
  result.m_rep->chars[total] = '\0';
  return result;
}

bool ESL_String::operator==(const ESL_String& other) const {
  return m_rep->length == other.m_rep->length && std::strcmp(m_rep->chars, other.m_rep->chars) == 0;
}

// Gives up the buffer as well as the text, so the next append allocates again.
void ESL_String::clear() {
  if (m_rep == &g_empty_rep) return;
  add_ref(&g_empty_rep);
  replace(&g_empty_rep);
}

void ESL_String::truncate(std::uint32_t n) {
  if (n >= m_rep->length) return;
  // Makes the buffer private before the cut, so other holders keep the full text.
  reserve(m_rep->length);
  m_rep->length = n;
  m_rep->chars[n] = '\0';
}

// Keeps the last n bytes: "abcdef" with n = 2 starts at 4 and leaves "ef". With n = 0, or n at
// least the length, the text is left unchanged.
void ESL_String::keep_right(std::uint32_t n) {
  if (n == 0 || n >= m_rep->length) return;
  const std::uint32_t start = m_rep->length - n;
  if (unique()) {
    std::memmove(m_rep->chars, m_rep->chars + start, n);
    m_rep->chars[n] = '\0';
    m_rep->length = n;
    return;
  }
  ESL_String_Rep* rep = new_rep(n);
  std::memcpy(rep->chars, m_rep->chars + start, n);
  rep->chars[n] = '\0';
  rep->length = n;
  replace(rep);
}

// Changes only the ASCII letters, whatever the locale; 'A' (65) plus 32 is 'a' (97).
void ESL_String::to_lower() {
  if (m_rep->length == 0) return;
  reserve(m_rep->length);
  for (char* p = m_rep->chars; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
}

void ESL_String::to_upper() {
  if (m_rep->length == 0) return;
  reserve(m_rep->length);
  for (char* p = m_rep->chars; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
}

void ESL_String::to_oem() {
  if (m_rep->length == 0) return;
  reserve(m_rep->length);
  // Each conversion runs twice, first without a buffer to learn the size. The text passes through
  // UTF-16 because there is no direct call between two code pages here. The byte count may change,
  // so the result gets its own buffer, and a failed size query leaves the text as it was.
  const int wide_length = MultiByteToWideChar(CP_ACP, 0, m_rep->chars, static_cast<int>(m_rep->length), nullptr, 0);
  if (wide_length <= 0) return;
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  MultiByteToWideChar(CP_ACP, 0, m_rep->chars, static_cast<int>(m_rep->length), wide.data(), wide_length);
  const int oem_length = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (oem_length <= 0) return;
  ESL_String_Rep* rep = new_rep(static_cast<std::uint32_t>(oem_length));
  WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wide_length, rep->chars, oem_length, nullptr, nullptr);
  rep->chars[oem_length] = '\0';
  rep->length = static_cast<std::uint32_t>(oem_length);
  replace(rep);
}

void ESL_String::from_oem() {
  if (m_rep->length == 0) return;
  reserve(m_rep->length);
  // Converts in place, which OemToCharA permits, so the buffer must be private first.
  OemToCharA(m_rep->chars, m_rep->chars);
  m_rep->length = static_cast<std::uint32_t>(std::strlen(m_rep->chars));
}

bool ESL_String::load_file(const char* path) {
  // Clearing first means that every failure leaves the string empty.
  clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (file == nullptr) return false;
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0 || static_cast<unsigned long>(size) > max_length)
    return false;
  // A file that reports size 0 (a pipe or a special file) is read in one piece of at most 4096.
  const std::uint32_t wanted = size == 0 ? 4096u : static_cast<std::uint32_t>(size);
  // Reading goes to a local string, so a short read never shows in this one. Its buffer has a byte
  // beyond wanted for the terminator.
  ESL_String text = with_capacity(wanted);
  const std::size_t got = std::fread(text.m_rep->chars, 1, wanted, file.get());
  if (size != 0 && got != wanted) return false;
  text.m_rep->chars[got] = '\0';
  // The length is taken up to the first NUL, so a file with a zero byte inside is cut there.
  text.m_rep->length = static_cast<std::uint32_t>(std::strlen(text.m_rep->chars));
  *this = text;
  return true;
}

std::uint32_t ESL_String::hash(const char* text) {
  std::uint32_t h = 0;
  if (text == nullptr) return h;
  // For "ab" this gives 97 * 5 + 98 = 583, wrapping modulo 2^32. Bytes from 0x80 up are
  // sign-extended, so 0xFF adds -1; without the casts the value would depend on the signedness of
  // char.
  for (; *text != '\0'; ++text) h = h * 5 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*text)));
  return h;
}

char* esl_strlcpy(char* destination, const char* source, std::size_t size) {
  // strncpy fills the rest of the buffer with zeros but writes no terminator when the source is
  // too long, so the last byte is set separately.
  std::strncpy(destination, source, size);
  if (size != 0) destination[size - 1] = '\0';
  return destination;
}

// Copies by count and does not stop at a NUL, so source must have n readable bytes. Length 10 into
// size 8 copies 7 and ends at index 7.
char* esl_strbcpy(char* destination, const char* source, std::size_t length, std::size_t size) {
  if (size == 0) return destination;
  const std::size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return destination;
}
