// The bounded printf engine behind FormatW / FormatA, one template for both widths.
// Text goes straight into the caller's buffer (nothing is allocated on the bounded path) and
// formatting stops as soon as the buffer is full. Doubles are printed by the C library's
// snprintf so that %e, %f, %g and %a read exactly as glibc prints them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "textcodec.h"
#include "win32/codepage.h"
#include "win32/format.h"

namespace win32 {
namespace {

using detail::AnsiCodePage;

// Field widths and precisions beyond this are cut to it, so a format cannot ask for gigabytes.
constexpr int kMaxField = 100'000;
// The C library prints every digit a double has within this precision.
constexpr int kMaxDoublePrecision = 1100;

constexpr char kBadArg[] = "<bad arg>";
constexpr char kNull[] = "(null)";

template <class C>
class BoundedSink {
 public:
  BoundedSink(C* buf, size_t cap) : buf_(buf), cap_(cap) {}
  void Put(C c) {
    if (len_ < cap_) {
      buf_[len_++] = c;
    } else {
      truncated_ = true;
    }
  }
  void Put(const C* s, size_t n) {
    size_t room = cap_ - len_;
    if (n > room) {
      n = room;
      truncated_ = true;
    }
    std::memcpy(buf_ + len_, s, n * sizeof(C));
    len_ += n;
  }
  void Pad(C c, size_t n) {
    if (n == 0) return;
    size_t room = cap_ - len_;
    if (n > room) {
      n = room;
      truncated_ = true;
    }
    for (size_t i = 0; i < n; ++i) buf_[len_ + i] = c;
    len_ += n;
  }
  // Copies text up to the next "%" or the end of the format in one pass; returns where it stopped.
  const C* PutRun(const C* p) {
    C* d = buf_ + len_;
    C* const end = buf_ + cap_;
    while (*p && *p != C('%')) {
      if (d == end) {
        truncated_ = true;
        break;
      }
      *d++ = *p++;
    }
    len_ = static_cast<size_t>(d - buf_);
    return p;
  }
  bool Full() const { return truncated_; }
  size_t Room() const { return cap_ - len_; }
  size_t Length() const { return len_; }
  // A cut must not leave the first half of a surrogate pair behind.
  void DropSplitPair() {
    if constexpr (sizeof(C) == 2) {
      if (truncated_ && len_ > 0 && buf_[len_ - 1] >= 0xD800 && buf_[len_ - 1] <= 0xDBFF) --len_;
    }
  }

 private:
  C* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool truncated_ = false;
};

template <class C>
class StringSink {
 public:
  explicit StringSink(std::basic_string<C>& s) : s_(s) {}
  void Put(C c) { s_.push_back(c); }
  void Put(const C* s, size_t n) { s_.append(s, n); }
  void Pad(C c, size_t n) { s_.append(n, c); }
  const C* PutRun(const C* p) {
    const C* e = p;
    while (*e && *e != C('%')) ++e;
    s_.append(p, e - p);
    return e;
  }
  bool Full() const { return false; }
  size_t Room() const { return static_cast<size_t>(-1) / 4; }

 private:
  std::basic_string<C>& s_;
};

template <class C, class Sink>
void PutAscii(Sink& out, const char* s, size_t n) {
  if constexpr (sizeof(C) == 1) {
    out.Put(s, n);
  } else {
    for (size_t i = 0; i < n; ++i) out.Put(static_cast<C>(static_cast<unsigned char>(s[i])));
  }
}

enum class Length : std::uint8_t { None, Hh, H, L, Ll, Size, Wide };

// One conversion of the format: its flags, width, precision and length.
struct Field {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool badStar = false;  // a "*" whose argument was missing or not an integer
  int width = 0;
  int precision = -1;
  Length length = Length::None;
};

class ArgReader {
 public:
  explicit ArgReader(std::span<const FmtArg> args) : args_(args) {}
  const FmtArg* Next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

 private:
  std::span<const FmtArg> args_;
  size_t next_ = 0;
};

bool IsIntegerKind(const FmtArg& a) {
  return a.kind == FmtArg::Int || a.kind == FmtArg::UInt || a.kind == FmtArg::Char || a.kind == FmtArg::WChar;
}

// The bits of an integer argument as an unsigned 64-bit value (signed values sign-extended).
std::uint64_t RawBits(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Int:
      return static_cast<std::uint64_t>(a.i);
    case FmtArg::Char:  // promoted as the C compiler promotes a (signed) char
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(a.i)));
    case FmtArg::Pointer:
      return reinterpret_cast<std::uintptr_t>(a.p);
    default:
      return a.u;
  }
}

// Argument bits, as the length modifier sizes them: none and "l" are 32 bits, as on Windows.
unsigned LengthBits(Length l) {
  switch (l) {
    case Length::Hh:
      return 8;
    case Length::H:
      return 16;
    case Length::Ll:
    case Length::Size:
      return 64;
    default:
      return 32;
  }
}

template <class C, class Sink>
void PutPadded(Sink& out, const Field& field, size_t contentLength) {
  if (!field.left && static_cast<size_t>(field.width) > contentLength) out.Pad(C(' '), field.width - contentLength);
}

template <class C, class Sink>
void PutTrailingPad(Sink& out, const Field& field, size_t contentLength) {
  if (field.left && static_cast<size_t>(field.width) > contentLength) out.Pad(C(' '), field.width - contentLength);
}

template <class C, class Sink>
void PutBadArg(Sink& out) {
  PutAscii<C>(out, kBadArg, sizeof kBadArg - 1);
}

template <class C, class Sink>
void FormatInteger(Sink& out, const Field& field, char conv, const FmtArg& arg) {
  unsigned bits = LengthBits(field.length);
  std::uint64_t v = RawBits(arg);
  if (bits < 64) v &= (std::uint64_t{1} << bits) - 1;
  bool negative = false;
  if (conv == 'd' || conv == 'i') {
    if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~((std::uint64_t{1} << bits) - 1);  // sign-extend
    if (static_cast<std::int64_t>(v) < 0) {
      negative = true;
      v = 0 - v;
    }
  }

  char digits[24];
  size_t nd = 0;
  char* end = digits + sizeof digits;
  if (conv == 'x' || conv == 'X') {
    const char* hex = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    for (std::uint64_t t = v; t; t >>= 4) end[-static_cast<long>(++nd)] = hex[t & 15];
  } else if (conv == 'o') {
    for (std::uint64_t t = v; t; t >>= 3) end[-static_cast<long>(++nd)] = static_cast<char>('0' + (t & 7));
  } else {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::uint64_t t = v;
    while (t >= 100) {
      unsigned pair = static_cast<unsigned>(t % 100) * 2;
      t /= 100;
      nd += 2;
      end[-static_cast<long>(nd)] = kPairs[pair];
      end[-static_cast<long>(nd) + 1] = kPairs[pair + 1];
    }
    if (t >= 10) {
      nd += 2;
      end[-static_cast<long>(nd)] = kPairs[t * 2];
      end[-static_cast<long>(nd) + 1] = kPairs[t * 2 + 1];
    } else if (t > 0) {
      end[-static_cast<long>(++nd)] = static_cast<char>('0' + t);
    }
  }
  const char* first = end - nd;

  size_t zeros = 0;  // leading zeros the precision asks for
  if (field.precision >= 0) {
    if (static_cast<size_t>(field.precision) > nd) zeros = field.precision - nd;
  } else if (nd == 0) {
    zeros = 1;  // the value 0 prints one digit unless the precision is 0
  }
  if (conv == 'o' && field.alt && zeros == 0 && (nd == 0 || first[0] != '0')) zeros = 1;

  char prefix[2];
  size_t np = 0;
  if (negative) {
    prefix[np++] = '-';
  } else if ((conv == 'd' || conv == 'i') && field.plus) {
    prefix[np++] = '+';
  } else if ((conv == 'd' || conv == 'i') && field.space) {
    prefix[np++] = ' ';
  }
  if ((conv == 'x' || conv == 'X') && field.alt && v != 0) {
    prefix[np++] = '0';
    prefix[np++] = conv;
  }

  size_t body = np + zeros + nd;
  if (field.zero && !field.left && field.precision < 0 && static_cast<size_t>(field.width) > body) {
    zeros += field.width - body;
    body = field.width;
  }
  PutPadded<C>(out, field, body);
  PutAscii<C>(out, prefix, np);
  out.Pad(C('0'), zeros);
  PutAscii<C>(out, first, nd);
  PutTrailingPad<C>(out, field, body);
}

// %p: every hex digit of the pointer, upper case, without prefix (16 digits on 64-bit).
template <class C, class Sink>
void FormatPointer(Sink& out, const Field& field, const FmtArg& arg) {
  std::uint64_t v = arg.kind == FmtArg::NarrowStr   ? reinterpret_cast<std::uintptr_t>(arg.s)
                    : arg.kind == FmtArg::WideStr ? reinterpret_cast<std::uintptr_t>(arg.ws)
                                                  : RawBits(arg);
  constexpr size_t kDigits = sizeof(void*) * 2;
  char digits[kDigits];
  for (size_t i = 0; i < kDigits; ++i) digits[kDigits - 1 - i] = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
  PutPadded<C>(out, field, kDigits);
  PutAscii<C>(out, digits, kDigits);
  PutTrailingPad<C>(out, field, kDigits);
}

template <class C, class Sink>
void FormatDouble(Sink& out, const Field& field, char conv, double d) {
  char fmt[12];
  size_t n = 0;
  fmt[n++] = '%';
  if (field.plus) fmt[n++] = '+';
  if (field.space) fmt[n++] = ' ';
  if (field.alt) fmt[n++] = '#';
  fmt[n++] = '.';
  fmt[n++] = '*';
  fmt[n++] = conv;
  fmt[n] = 0;
  int precision = field.precision;
  if (precision < 0) precision = (conv == 'a' || conv == 'A') ? -1 : 6;
  if (precision > kMaxDoublePrecision) precision = kMaxDoublePrecision;
  char text[1536];
  int len = std::snprintf(text, sizeof text, fmt, precision, d);
  if (len < 0) return;
  size_t tn = static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1;

  size_t zeros = 0;
  size_t lead = 0;  // sign (and "0x") that zero padding goes after
  if (field.zero && !field.left && std::isfinite(d) && static_cast<size_t>(field.width) > tn) {
    zeros = field.width - tn;
    if (tn > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) lead = 1;
    if ((conv == 'a' || conv == 'A') && tn >= lead + 2 && text[lead] == '0') lead += 2;
  }
  PutPadded<C>(out, field, tn + zeros);
  PutAscii<C>(out, text, lead);
  out.Pad(C('0'), zeros);
  PutAscii<C>(out, text + lead, tn - lead);
  PutTrailingPad<C>(out, field, tn + zeros);
}

// One character of the given width into the output width, via the ANSI code page.
template <class C>
size_t EncodeChar(bool narrowSource, std::uint64_t value, C* units) {
  if constexpr (sizeof(C) == 1) {
    if (narrowSource) {
      units[0] = static_cast<char>(value & 0xFF);
      return 1;
    }
    char32_t c = static_cast<char16_t>(value);
    if (c >= 0xD800 && c <= 0xDFFF) c = detail::kReplacementChar;
    size_t k = detail::EncodeNarrow(AnsiCodePage(), c, units);
    if (k == 0) {
      units[0] = '?';
      k = 1;
    }
    return k;
  } else {
    if (!narrowSource) {
      units[0] = static_cast<C>(value & 0xFFFF);
      return 1;
    }
    auto b = static_cast<unsigned char>(value & 0xFF);
    char32_t c;
    bool bad = false;
    detail::DecodeNarrow(AnsiCodePage(), &b, 1, &c, &bad);
    return detail::EncodeUtf16(c, units);
  }
}

template <class C, class Sink>
void FormatChar(Sink& out, const Field& field, bool narrowWanted, const FmtArg& arg) {
  bool narrow = arg.kind == FmtArg::Char ? true : arg.kind == FmtArg::WChar ? false : narrowWanted;
  C units[4];
  size_t k = EncodeChar<C>(narrow, RawBits(arg), units);
  PutPadded<C>(out, field, k);
  out.Put(units, k);
  PutTrailingPad<C>(out, field, k);
}

// Walks a string argument in output units: Emit receives each character's units, and the walk
// stops before the character that would pass `limit` units.
template <class C, class Src, class Emit>
size_t WalkString(const Src* s, size_t limit, Emit&& emit) {
  size_t units = 0;
  if constexpr (sizeof(Src) == sizeof(C)) {
    size_t n;
    if constexpr (sizeof(C) == 1) {
      n = strnlen(s, limit);
    } else {
      n = 0;
      while (n < limit && s[n]) ++n;
    }
    emit(reinterpret_cast<const C*>(s), n);
    return n;
  } else {
    UINT cp = AnsiCodePage();
    size_t avail = std::char_traits<Src>::length(s);
    for (size_t i = 0; i < avail;) {
      char32_t c;
      bool bad = false;
      C buf[4];
      size_t k;
      if constexpr (sizeof(Src) == 1) {
        i += detail::DecodeNarrow(cp, reinterpret_cast<const unsigned char*>(s + i), avail - i, &c, &bad);
        k = detail::EncodeUtf16(c, reinterpret_cast<WCHAR*>(buf));
      } else {
        i += detail::DecodeUtf16(reinterpret_cast<const WCHAR*>(s + i), avail - i, &c, &bad);
        k = detail::EncodeNarrow(cp, c, reinterpret_cast<char*>(buf));
        if (k == 0) {
          buf[0] = '?';
          k = 1;
        }
      }
      if (units + k > limit) break;
      emit(buf, k);
      units += k;
    }
    return units;
  }
}

template <class C, class Sink, class Src>
void FormatStringOf(Sink& out, const Field& field, const Src* s) {
  size_t limit = field.precision >= 0 ? static_cast<size_t>(field.precision) : static_cast<size_t>(-1);
  // Past what the buffer can take (and the width can pad) nothing of the string can show.
  size_t visible = out.Room() + 1 + static_cast<size_t>(field.width);
  if (visible < limit) limit = visible;
  if (!s) {
    // Windows prints the marker and cuts it by the precision.
    size_t n = sizeof kNull - 1 < limit ? sizeof kNull - 1 : limit;
    PutPadded<C>(out, field, n);
    PutAscii<C>(out, kNull, n);
    PutTrailingPad<C>(out, field, n);
    return;
  }
  size_t n;
  if (field.width > 0 && !field.left) {
    n = WalkString<C>(s, limit, [](const C*, size_t) {});
    PutPadded<C>(out, field, n);
  }
  n = WalkString<C>(s, limit, [&out](const C* units, size_t k) { out.Put(units, k); });
  PutTrailingPad<C>(out, field, n);
}

template <class C, class Sink>
void FormatString(Sink& out, const Field& field, const FmtArg& arg) {
  if (arg.kind == FmtArg::NarrowStr) {
    FormatStringOf<C>(out, field, arg.s);
  } else if (arg.kind == FmtArg::WideStr) {
    FormatStringOf<C>(out, field, arg.ws);
  } else if (arg.kind == FmtArg::Pointer && arg.p == nullptr) {
    FormatStringOf<C>(out, field, static_cast<const char*>(nullptr));
  } else {
    PutBadArg<C>(out);
  }
}

int ReadNumber(const char16_t*& p) {
  int v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = v * 10 + (*p - u'0');
    if (v > kMaxField) v = kMaxField;
    ++p;
  }
  return v;
}

int ReadNumber(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > kMaxField) v = kMaxField;
    ++p;
  }
  return v;
}

// The value of a "*" argument; false when it is missing or not an integer.
bool StarValue(ArgReader& args, int* v) {
  const FmtArg* a = args.Next();
  if (!a || (a->kind != FmtArg::Int && a->kind != FmtArg::UInt)) return false;
  // Taken as an int, as printf takes it.
  std::int64_t x = static_cast<std::int32_t>(static_cast<std::uint32_t>(RawBits(*a)));
  if (x > kMaxField) x = kMaxField;
  if (x < -kMaxField) x = -kMaxField;
  *v = static_cast<int>(x);
  return true;
}

template <class C, class Sink>
void Format(Sink& out, const C* fmt, std::span<const FmtArg> argSpan) {
  constexpr bool kWide = sizeof(C) == 2;
  ArgReader args(argSpan);
  const C* p = fmt;
  while (*p && !out.Full()) {
    if (*p != C('%')) {
      if constexpr (sizeof(C) == 1) {
        const char* end = strchrnul(p, '%');
        out.Put(p, end - p);
        p = end;
      } else {
        p = out.PutRun(p);
      }
      continue;
    }
    const C* start = p++;
    Field field;
    for (;; ++p) {
      if (*p == C('-')) {
        field.left = true;
      } else if (*p == C('+')) {
        field.plus = true;
      } else if (*p == C(' ')) {
        field.space = true;
      } else if (*p == C('#')) {
        field.alt = true;
      } else if (*p == C('0')) {
        field.zero = true;
      } else {
        break;
      }
    }
    if (*p == C('*')) {
      ++p;
      int w = 0;
      if (!StarValue(args, &w)) field.badStar = true;
      if (w < 0) {
        field.left = true;
        w = -w;
      }
      field.width = w;
    } else {
      field.width = ReadNumber(p);
    }
    if (*p == C('.')) {
      ++p;
      if (*p == C('*')) {
        ++p;
        int pr = 0;
        if (!StarValue(args, &pr)) field.badStar = true;
        field.precision = pr < 0 ? -1 : pr;  // a negative precision counts as none
      } else {
        field.precision = ReadNumber(p);
      }
    }
    switch (*p) {
      case C('h'):
        ++p;
        field.length = Length::H;
        if (*p == C('h')) {
          ++p;
          field.length = Length::Hh;
        }
        break;
      case C('l'):
        ++p;
        field.length = Length::L;
        if (*p == C('l')) {
          ++p;
          field.length = Length::Ll;
        }
        break;
      case C('w'):
        ++p;
        field.length = Length::Wide;
        break;
      case C('z'):
      case C('j'):
      case C('t'):
        ++p;
        field.length = Length::Size;
        break;
      case C('L'):
        ++p;
        break;
      case C('I'):
        ++p;
        if (p[0] == C('6') && p[1] == C('4')) {
          p += 2;
          field.length = Length::Ll;
        } else if (p[0] == C('3') && p[1] == C('2')) {
          p += 2;
          field.length = Length::None;
        } else {
          field.length = Length::Size;
        }
        break;
      default:
        break;
    }
    const C c = *p;
    if (c == 0) {  // the format ends inside a conversion: print what is there
      out.Put(start, p - start);
      break;
    }
    ++p;
    if (c == C('%')) {
      out.Put(C('%'));
      continue;
    }
    if (c == C('n')) continue;  // never writes through an argument
    const bool isInteger = c == C('d') || c == C('i') || c == C('u') || c == C('x') || c == C('X') || c == C('o');
    const bool isDouble = c == C('e') || c == C('E') || c == C('f') || c == C('F') || c == C('g') ||
                          c == C('G') || c == C('a') || c == C('A');
    const bool isChar = c == C('c') || c == C('C');
    const bool isString = c == C('s') || c == C('S');
    if (!isInteger && !isDouble && !isChar && !isString && c != C('p')) {
      out.Put(start, p - start);  // an unknown conversion is printed as it stands
      continue;
    }
    const FmtArg* arg = args.Next();
    if (!arg || field.badStar) {
      PutBadArg<C>(out);
      continue;
    }
    const char conv = static_cast<char>(c);
    if (isInteger) {
      if (IsIntegerKind(*arg) || arg->kind == FmtArg::Pointer) {
        FormatInteger<C>(out, field, conv, *arg);
      } else {
        PutBadArg<C>(out);
      }
    } else if (isDouble) {
      if (arg->kind == FmtArg::Double) {
        FormatDouble<C>(out, field, conv, arg->d);
      } else {
        PutBadArg<C>(out);
      }
    } else if (c == C('p')) {
      if (arg->kind == FmtArg::Double) {
        PutBadArg<C>(out);
      } else {
        FormatPointer<C>(out, field, *arg);
      }
    } else {
      // Which width the conversion takes: "h" narrow, "l"/"w" wide, none the format's own width,
      // and the capital letter the other one.
      bool narrow = field.length == Length::H || field.length == Length::Hh
                        ? true
                        : (field.length == Length::L || field.length == Length::Wide ? false : !kWide);
      if (field.length == Length::None && (c == C('S') || c == C('C'))) narrow = kWide;
      if (isChar) {
        if (IsIntegerKind(*arg)) {
          FormatChar<C>(out, field, narrow, *arg);
        } else {
          PutBadArg<C>(out);
        }
      } else {
        FormatString<C>(out, field, *arg);
      }
    }
  }
}

template <class C>
FormatResult FormatBounded(C* buf, size_t cch, const C* fmt, std::span<const FmtArg> args) {
  if (!buf || cch == 0) {
    // Nothing can be written, not even the terminator; say whether there was text to write.
    C none;
    BoundedSink<C> sink(&none, 0);
    if (fmt) Format(sink, fmt, args);
    return {0, sink.Full()};
  }
  BoundedSink<C> sink(buf, cch - 1);
  if (fmt) Format(sink, fmt, args);
  sink.DropSplitPair();
  buf[sink.Length()] = 0;
  return {sink.Length(), sink.Full()};
}

template <class C>
std::basic_string<C> FormatToString(const C* fmt, std::span<const FmtArg> args) {
  std::basic_string<C> s;
  if (!fmt) return s;
  s.reserve(std::char_traits<C>::length(fmt) + 32);
  StringSink<C> sink(s);
  Format(sink, fmt, args);
  return s;
}

}  // namespace

FormatResult VFormatW(WCHAR* buf, size_t cch, const WCHAR* fmt, std::span<const FmtArg> args) {
  return FormatBounded(buf, cch, fmt, args);
}

FormatResult VFormatA(char* buf, size_t cb, const char* fmt, std::span<const FmtArg> args) {
  return FormatBounded(buf, cb, fmt, args);
}

std::u16string VFormatToStringW(const WCHAR* fmt, std::span<const FmtArg> args) { return FormatToString(fmt, args); }

std::string VFormatToStringA(const char* fmt, std::span<const FmtArg> args) { return FormatToString(fmt, args); }

}  // namespace win32
