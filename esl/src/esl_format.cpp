// The formatting engine: one pass over the format, each conversion built in a 512-byte buffer on
// the stack and handed to the sink, which is flushed through its callback when full. The engine is
// written once over an argument reader, so a va_list and a captured argument source share it.
#include "esl/esl_format.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "esl/esl_format_args.h"
#include "esl/esl_string.h"
#include "esl_format_internal.h"

namespace {

// Expands printf-style formats into a sink made of a pos and an end pointer. format_engine walks
// the format once, parses flags, width, precision and modifier into a Field, builds the
// conversion's text and passes it to emit, which pads it and writes through Output. Output works
// on its own copies of the sink's pointers, so they are written back before a flush and when the
// engine returns. The public functions differ in where arguments come from and in the flush
// callback, which either stops at the end of a fixed buffer or empties a staging buffer into a
// stream.
constexpr int kConversionBuffer = 512;
constexpr std::int64_t kSaturated = INT_MAX;
const char kBogus[] = "bogus %p";
const char kNull[] = "(null)";

std::atomic<esl_format_handler> g_handlers[52];

// Maps 'A' to 'Z' onto 0 to 25 and 'a' to 'z' onto 26 to 51, so 'c' gives 28; -1 means that the
// character can have no handler.
int handler_slot(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return 26 + (letter - 'a');
  return -1;
}

int stop_sink(esl_format_sink*) { return -1; }

// Output side of the engine: counts every character and flushes the sink when it is full.
class Output {
 public:
  Output(esl_flush_callback flush, esl_format_sink* sink)
      : m_flush(flush != nullptr ? flush : stop_sink), m_sink(sink), m_pos(sink->pos), m_end(sink->end) {}

  bool stopped() const { return m_stopped; }
  std::int64_t count() const { return m_count; }
  void finish() { m_sink->pos = m_pos; }

  bool put(char c) {
    if (m_pos >= m_end && !make_room()) return false;
    *m_pos++ = c;
    ++m_count;
    return true;
  }

  // Copies in pieces as large as the free room, so a text longer than the sink passes through
  // several flushes: 1000 characters into an empty 512-byte sink go as 512 and 488.
  bool put(const char* text, std::size_t n) {
    while (n != 0) {
      if (m_pos >= m_end && !make_room()) return false;
      std::size_t room = static_cast<std::size_t>(m_end - m_pos);
      if (room > n) room = n;
      std::memcpy(m_pos, text, room);
      m_pos += room;
      m_count += static_cast<std::int64_t>(room);
      text += room;
      n -= room;
    }
    return true;
  }

  bool pad(char c, std::int64_t n) {
    while (n > 0) {
      if (m_pos >= m_end && !make_room()) return false;
      std::int64_t room = m_end - m_pos;
      if (room > n) room = n;
      std::memset(m_pos, c, static_cast<std::size_t>(room));
      m_pos += room;
      m_count += room;
      n -= room;
    }
    return true;
  }

 private:
  // Writes m_pos back first because the callback sees only the sink, then reloads both pointers
  // since the callback may have moved them. Once this fails, m_stopped makes result_of return -1.
  bool make_room() {
    m_sink->pos = m_pos;
    if (m_flush(m_sink) != 0) {
      m_stopped = true;
      return false;
    }
    m_pos = m_sink->pos;
    m_end = m_sink->end;
    if (m_pos >= m_end) {  // a callback that made no room stops the engine
      m_stopped = true;
      return false;
    }
    return true;
  }

  esl_flush_callback m_flush;
  esl_format_sink* m_sink;
  char* m_pos;
  char* m_end;
  std::int64_t m_count = 0;
  bool m_stopped = false;
};

struct Field {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  std::int64_t width = -1;  // -1: none
  int precision = -1;       // -1: none
};

// Writes one field: the sign character (0 for none), then the text, padded to the width. Zeros
// pad only where zero_pad allows it, and then go between the sign and the text.
bool emit(Output& out, const Field& field, char sign, const char* text, std::size_t n, bool zero_pad) {
  const std::int64_t length = static_cast<std::int64_t>(n) + (sign != 0 ? 1 : 0);
  // The sign counts towards the width: width 6 with '-' and "42" has length 3 and fill 3, which
  // prints "-00042" with zeros and "   -42" with blanks.
  const std::int64_t fill = field.width > length ? field.width - length : 0;
  if (field.left) {
    if (sign != 0 && !out.put(sign)) return false;
    return out.put(text, n) && out.pad(' ', fill);
  }
  if (fill > 0 && field.zero && zero_pad) {
    if (sign != 0 && !out.put(sign)) return false;
    return out.pad('0', fill) && out.put(text, n);
  }
  if (!out.pad(' ', fill)) return false;
  if (sign != 0 && !out.put(sign)) return false;
  return out.put(text, n);
}

char sign_of(bool negative, const Field& field) {
  if (negative) return '-';
  if (field.plus) return '+';
  if (field.space) return ' ';
  return 0;
}

// Digits of value written backwards ending at end; returns the start. The precision puts zeros in
// front, as far as the conversion buffer allows (room for a sign and a prefix stays).
char* integer_text(std::uint64_t value, unsigned base, bool upper, int precision, char* buffer, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  if (base == 10) {
    if (value >> 32 == 0) {
      std::uint32_t v = static_cast<std::uint32_t>(value);
      do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
    } else {
      do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value != 0);
    }
  } else {
    const unsigned shift = base == 16 ? 4 : 3;
    const unsigned mask = base - 1;
    if (value >> 32 == 0) {
      std::uint32_t v = static_cast<std::uint32_t>(value);
      do {
        *--p = digits[v & mask];
        v >>= shift;
      } while (v != 0);
    } else {
      do {
        *--p = digits[value & mask];
        value >>= shift;
      } while (value != 0);
    }
  }
  if (precision > 0) {
    // Stopping at buffer + 3 limits a 512-byte buffer to 509 digits, so that "0x" can still go in
    // front.
    char* const limit = buffer + 3;
    while (end - p < precision && p > limit) *--p = '0';
  }
  return p;
}

// On entry c is the current character and f points behind it; on return c is the first non-digit
// and f is again one further. Clamping after each digit keeps n * 10 + 9 inside 64 bits, however
// many digits follow.
std::int64_t saturating_digits(const char*& f, char& c) {
  std::int64_t n = 0;
  while (c >= '0' && c <= '9') {
    n = n * 10 + (c - '0');
    if (n > kSaturated) n = kSaturated;
    c = *f++;
  }
  return n;
}

class Va_Args {
 public:
  // va_copy leaves the caller's list where it was. The copy needs its own va_end, which the
  // destructor supplies.
  explicit Va_Args(va_list args) { va_copy(m_args, args); }
  ~Va_Args() { va_end(m_args); }
  Va_Args(const Va_Args&) = delete;
  Va_Args& operator=(const Va_Args&) = delete;

  std::int32_t next_int() { return va_arg(m_args, int); }
  std::int64_t next_int64() { return va_arg(m_args, long long); }
  std::size_t next_size() { return va_arg(m_args, std::size_t); }
  double next_double() { return va_arg(m_args, double); }
  void* next_pointer() { return va_arg(m_args, void*); }

 private:
  va_list m_args;
};

class Source_Args {
 public:
  explicit Source_Args(ESL_Format_Arg_Source& source) : m_source(source) {}
  std::int32_t next_int() { return m_source.next_int(); }
  std::int64_t next_int64() { return m_source.next_int64(); }
  std::size_t next_size() { return m_source.next_size(); }
  double next_double() { return m_source.next_double(); }
  void* next_pointer() { return m_source.next_pointer(); }

 private:
  ESL_Format_Arg_Source& m_source;
};

// The returns of format_engine go through here, so the sink's position is current even after a
// stop.
int result_of(Output& out) {
  out.finish();
  if (out.stopped()) return -1;
  return static_cast<int>(out.count() > kSaturated ? kSaturated : out.count());
}

template <class Args>
int format_engine(esl_flush_callback flush, esl_format_sink* sink, const char* format, Args& args) {
  Output out(flush, sink);
  char buffer[kConversionBuffer];
  char* const buffer_end = buffer + kConversionBuffer;
  const char* f = format;

  for (;;) {
    // Literal text up to the next "%" goes out in one piece.
    const char* run = f;
    while (*f != '\0' && *f != '%') ++f;
    if (f != run && !out.put(run, static_cast<std::size_t>(f - run))) return result_of(out);
    if (*f == '\0') return result_of(out);
    ++f;  // the "%"

    Field field;
    char c = *f++;
    // A lower-case letter is already a modifier or a conversion, so parsing of flags, width and
    // precision is skipped. An upper-case one such as 'X' passes through that parsing without
    // matching.
    if (!(c >= 'a' && c <= 'z')) {
      for (;; c = *f++) {
        if (c == '-') field.left = true;
        else if (c == '+') field.plus = true;
        else if (c == ' ') field.space = true;
        else if (c == '#') field.alternate = true;
        else if (c == '0') field.zero = true;
        else break;
      }
      if (c == '*') {
        const std::int64_t w = args.next_int();
        if (w < 0) field.left = true;
        // w is 64 bits wide so that the smallest int can be negated: -2147483648 becomes
        // 2147483648 and is clamped to INT_MAX.
        field.width = w < 0 ? (-w > kSaturated ? kSaturated : -w) : w;
        c = *f++;
      } else if (c >= '0' && c <= '9') {
        field.width = saturating_digits(f, c);
      }
      if (c == '.') {
        c = *f++;
        if (c == '*') {
          const std::int32_t p = args.next_int();
          // A negative starred precision counts as 0, not as missing. A lone "." also gives 0,
          // because saturating_digits then finds no digit.
          field.precision = p < 0 ? 0 : p;
          c = *f++;
        } else {
          field.precision = static_cast<int>(saturating_digits(f, c));
        }
      }
    }
    if (c == '\0') return result_of(out);

    char modifier = 0;
    // One modifier letter is taken: 'q' reads 64 bits, 'h' narrows to 16, 'z' reads a size_t, and
    // 'l' reads an int, as no modifier does.
    if (c == 'q' || c == 'h' || c == 'l' || c == 'z') {
      modifier = c;
      c = *f++;
      if (c == '\0') return result_of(out);
    }
    if (field.left) field.zero = false;

    bool ok = true;
    switch (c) {
      case 'd':
      case 'i': {
        std::int64_t v;
        if (modifier == 'q') v = args.next_int64();
        else if (modifier == 'h') v = static_cast<std::int16_t>(args.next_int());
        else if (modifier == 'z') v = static_cast<std::int64_t>(args.next_size());
        else v = args.next_int();
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude 2^63 does not fit in a signed one.
        const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        char* text = integer_text(magnitude, 10, false, field.precision, buffer, buffer_end);
        ok = emit(out, field, sign_of(v < 0, field), text, static_cast<std::size_t>(buffer_end - text), true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        // Without 'q', 'h' or 'z' the int is cast to 32 bits before it is widened, so -1 prints as
        // ffffffff and not as sixteen f digits.
        std::uint64_t v;
        if (modifier == 'q') v = static_cast<std::uint64_t>(args.next_int64());
        else if (modifier == 'h') v = static_cast<std::uint16_t>(args.next_int());
        else if (modifier == 'z') v = args.next_size();
        else v = static_cast<std::uint32_t>(args.next_int());
        const unsigned base = c == 'u' ? 10 : (c == 'o' ? 8 : 16);
        char* text = integer_text(v, base, c == 'X', field.precision, buffer, buffer_end);
        // The prefix goes into the bytes that integer_text kept free. Octal gets a 0 only if the
        // text does not start with one, and hex gets its prefix only for a nonzero value: 42 gives
        // "0x2a", 0 stays "0".
        if (field.alternate) {
          if (c == 'o' && *text != '0') *--text = '0';
          if ((c == 'x' || c == 'X') && v != 0) {
            *--text = c;
            *--text = '0';
          }
        }
        ok = emit(out, field, 0, text, static_cast<std::size_t>(buffer_end - text), true);
        break;
      }
      case 'c': {
        const char ch = static_cast<char>(args.next_int());
        ok = emit(out, field, 0, &ch, 1, false);
        break;
      }
      case 's': {
        const char* text = static_cast<const char*>(args.next_pointer());
        std::size_t n;
        if (text == nullptr) {
          text = kNull;
          n = sizeof kNull - 1;
        } else {
          // With a precision, strnlen looks at no more than that many bytes, so a text of at least
          // that length needs no NUL.
          n = field.precision >= 0 ? strnlen(text, static_cast<std::size_t>(field.precision)) : std::strlen(text);
        }
        ok = emit(out, field, 0, text, n, false);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        const double v = args.next_double();
        bool negative = false;
        bool special = false;
        const std::uint32_t n = esl_format_detail::format_double(v, c, field.precision, field.alternate, buffer + 1,
                                                                 &negative, &special);
        // Zero padding is off for infinities and NaNs, so width 6 gives "   inf" and not "000inf".
        ok = emit(out, field, sign_of(negative, field), buffer + 1, n, !special);
        break;
      }
      // Stores the number of characters written so far, clamped to INT_MAX. The modifier picks how
      // many bytes are stored, so it must match the variable pointed to; a null target uses up its
      // argument and stores nothing.
      case 'n': {
        void* target = args.next_pointer();
        const std::int64_t count = out.count() > kSaturated ? kSaturated : out.count();
        if (target != nullptr) {
          if (modifier == 'q') *static_cast<std::int64_t*>(target) = count;
          else if (modifier == 'h') *static_cast<std::int16_t*>(target) = static_cast<std::int16_t>(count);
          else if (modifier == 'z') *static_cast<std::size_t*>(target) = static_cast<std::size_t>(count);
          else *static_cast<std::int32_t*>(target) = static_cast<std::int32_t>(count);
        }
        break;
      }
      case 'p': {
        const char selector = *f++;
        if (selector == '\0') return result_of(out);
        const char* text = buffer;
        std::size_t n = 0;
        bool limited = true;
        bool bogus = false;
        switch (selector) {
          case 'a':
            n = esl_format_ipv4(static_cast<std::uint32_t>(args.next_int()), buffer);
            break;
          case 'A':
            n = esl_format_ipv4(esl_byte_swap32(static_cast<std::uint32_t>(args.next_int())), buffer);
            break;
          case 'B':
          case 'b': {
            const std::uint8_t* address = static_cast<const std::uint8_t*>(args.next_pointer());
            if (address == nullptr) {
              text = kNull;
              n = sizeof kNull - 1;
            } else {
              n = esl_format_ipv6(address, buffer, selector == 'b');
            }
            break;
          }
          case 'p': {
            const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(args.next_pointer());
            text = integer_text(v, 16, false, -1, buffer, buffer_end);
            n = static_cast<std::size_t>(buffer_end - text);
            limited = false;
            break;
          }
          default: {
            // The argument is consumed even without a handler, so that the conversions behind this
            // one still read their own.
            void* argument = args.next_pointer();
            const int slot = handler_slot(selector);
            const esl_format_handler handler =
                slot >= 0 ? g_handlers[slot].load(std::memory_order_acquire) : nullptr;
            // length carries the buffer's capacity in and the text's length out. The text is taken
            // from the returned pointer, which need not be buffer, and a null return falls back to
            // the bogus text.
            std::uint32_t length = kConversionBuffer;
            const char* handled = handler != nullptr ? handler(argument, buffer, &length) : nullptr;
            if (handled != nullptr) {
              text = handled;
              n = length;
            } else {
              text = kBogus;
              n = sizeof kBogus - 1;
              bogus = true;
              limited = false;
            }
            break;
          }
        }
        if (limited && field.precision >= 0 && n > static_cast<std::size_t>(field.precision))
          n = static_cast<std::size_t>(field.precision);
        ok = emit(out, field, 0, text, n, bogus);
        break;
      }
      case '%':
        ok = emit(out, field, 0, "%", 1, false);
        break;
      default: {
        // An unknown letter is printed behind a "%" and reads no argument of its own.
        const char unknown[2] = {'%', c};
        ok = emit(out, field, 0, unknown, 2, false);
        break;
      }
    }
    if (!ok) return result_of(out);
  }
}

// The fixed-buffer sink stops the engine when full.
int fixed_buffer_result(int count, std::size_t size) {
  // A negative count means that the text was cut. With size 10, nine characters return 9 and ten
  // or more return 10, so a result equal to a nonzero size reports truncation.
  if (count >= 0) return count;
  return size > static_cast<std::size_t>(kSaturated) ? static_cast<int>(kSaturated) : static_cast<int>(size);
}

// Adds the stream and the start of the staging buffer to the plain sink. flush_stream casts the
// base pointer back to this type, so it must be given no other sink.
struct Stream_Sink : esl_format_sink {
  std::FILE* stream;
  char* start;
};

int flush_stream(esl_format_sink* sink) {
  Stream_Sink* s = static_cast<Stream_Sink*>(sink);
  if (s->pos != s->start) std::fwrite(s->start, 1, static_cast<std::size_t>(s->pos - s->start), s->stream);
  s->pos = s->start;
  return 0;
}

}  // namespace

int esl_vformat(esl_flush_callback flush, esl_format_sink* sink, const char* format, va_list args) {
  Va_Args reader(args);
  return format_engine(flush, sink, format, reader);
}

int esl_vformat_from(esl_flush_callback flush, esl_format_sink* sink, const char* format,
                     ESL_Format_Arg_Source& args) {
  Source_Args reader(args);
  return format_engine(flush, sink, format, reader);
}

int esl_vsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  // end lies one byte before the end of the buffer, which reserves the place of the NUL; with size
  // 1 the sink starts out full.
  esl_format_sink sink{buffer, buffer + size - 1};
  const int count = esl_vformat(stop_sink, &sink, format, args);
  *sink.pos = '\0';
  return fixed_buffer_result(count, size);
}

int esl_snprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = esl_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

int esl_vfprintf(std::FILE* stream, const char* format, va_list args) {
  char staging[kConversionBuffer];
  Stream_Sink sink;
  sink.pos = staging;
  sink.end = staging + sizeof staging;
  sink.stream = stream;
  sink.start = staging;
  const int count = esl_vformat(flush_stream, &sink, format, args);
  // Text still in the staging buffer when the engine returns would be lost without this last
  // flush.
  flush_stream(&sink);
  return count;
}

int esl_fprintf(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = esl_vfprintf(stream, format, args);
  va_end(args);
  return result;
}

// The first handler for a letter stays, as the exchange succeeds only on a null slot; later ones,
// and characters that are not letters, are ignored without notice. The engine handles a, A, b, B
// and p before it looks at the table, so handlers for these are never called. The release here
// pairs with the acquire load in the engine.
void esl_register_format_handler(char letter, esl_format_handler handler) {
  const int slot = handler_slot(letter);
  if (slot < 0) return;
  esl_format_handler expected = nullptr;
  g_handlers[slot].compare_exchange_strong(expected, handler, std::memory_order_acq_rel);
}
