// FormatMessageW: the text from a catalog, the system or a string, its escapes and inserts, the
// width rules and the output buffer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog_module.h"
#include "eventlog/message.h"
#include "win32/format.h"

namespace {

// Produces message text in three steps: FormatMessageW picks the source text, ExpandMessage walks
// it once and replaces escapes and inserts, and the result goes to the caller's buffer or a new
// block. Inserts come through a callback, so event texts can use the same expansion with their own
// strings; for FormatMessageW the callback prints argument-array elements through FormatInsert.
// This limit, in UTF-16 units, stops the expansion loop, and FormatMessageW then reports
// ERROR_MORE_DATA.
constexpr size_t kMaxOutput = 65535;

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// One insert with its !format!, printed from its argument-array element. The format is checked
// to be one conversion that the element can stand for; false when it is not.
bool FormatInsert(const std::u16string& spec, DWORD_PTR value, std::u16string* out) {
  // Walks flags, width, precision and size prefix, as in "08lX". A "*" is not accepted, since it
  // would consume a second argument and just one is passed.
  size_t p = 0;
  while (p < spec.size() && std::u16string_view(u"-+ #0").find(spec[p]) != std::u16string_view::npos) ++p;
  while (p < spec.size() && IsDigit(spec[p])) ++p;
  if (p < spec.size() && spec[p] == u'.') {
    ++p;
    while (p < spec.size() && IsDigit(spec[p])) ++p;
  }
  enum { None, Narrow, Wide, Long64 } size = None;
  if (spec.compare(p, 3, u"I64") == 0) {
    size = Long64;
    p += 3;
  } else if (spec.compare(p, 2, u"ll") == 0) {
    size = Long64;
    p += 2;
  } else if (p < spec.size() && spec[p] == u'h') {
    size = Narrow;
    ++p;
  } else if (p < spec.size() && (spec[p] == u'l' || spec[p] == u'w')) {
    size = Wide;
    ++p;
  }
  // Exactly one character must be left, the conversion. An empty spec fails here, and so does
  // "d%s", which would start a second conversion.
  if (p + 1 != spec.size()) return false;
  WCHAR conv = spec[p];
  std::u16string format = u"%" + spec;
  win32::FmtArg arg(0);
  switch (conv) {
    case u's':
    case u'S': {
      // Plain s is wide and plain S narrow; a prefix overrides either, so "hs" is narrow and "lS"
      // wide. The element is used as a pointer, so the array must hold a string of the matching
      // kind.
      bool narrow = size == Narrow || (size == None && conv == u'S');
      if (size == Long64) return false;
      if (narrow) arg = win32::FmtArg(reinterpret_cast<const char*>(value));
      else arg = win32::FmtArg(reinterpret_cast<const WCHAR*>(value));
      break;
    }
    case u'c':
    case u'C': {
      bool narrow = size == Narrow || (size == None && conv == u'C');
      if (size == Long64) return false;
      if (narrow) arg = win32::FmtArg(static_cast<char>(value));
      else arg = win32::FmtArg(static_cast<WCHAR>(value));
      break;
    }
    case u'd':
    case u'i':
      if (size == Long64) arg = win32::FmtArg(static_cast<long long>(value));
      else arg = win32::FmtArg(static_cast<int>(static_cast<std::int32_t>(value)));
      break;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
      if (size == Long64) arg = win32::FmtArg(static_cast<unsigned long long>(value));
      else arg = win32::FmtArg(static_cast<unsigned>(static_cast<std::uint32_t>(value)));
      break;
    case u'p':
      arg = win32::FmtArg(reinterpret_cast<const void*>(value));
      break;
    // Refuses the rest, among them n, which would write through the element, and the
    // floating-point conversions.
    default:
      return false;
  }
  *out += win32::VFormatToStringW(format.c_str(), std::span<const win32::FmtArg>(&arg, 1));
  return true;
}

}  // namespace

namespace eventlog {
namespace {

// Breaks each line longer than width at its last blank within the width (or at the width).
std::u16string Wrap(const std::u16string& text, size_t width) {
  std::u16string out;
  size_t pos = 0;
  for (;;) {
    // Each CR LF starts a new line with its own width count, so breaks made by %n are kept.
    size_t nl = text.find(u"\r\n", pos);
    std::u16string line = text.substr(pos, nl == std::u16string::npos ? std::u16string::npos : nl - pos);
    // Every round must shorten the line. That holds because the caller passes a width above 0; a
    // width of 0 would loop forever on a non-empty line.
    while (line.size() > width) {
      // The search includes index width, so a blank right after a full line counts: "hello world"
      // at width 5 cuts at 5 into "hello" and "world", and the blank is dropped.
      size_t cut = line.find_last_of(u' ', width);
      // A blank at index 0 is treated like none, since cutting there would put out an empty line.
      if (cut == std::u16string::npos || cut == 0) {
        out.append(line, 0, width);
        line.erase(0, width);
      } else {
        out.append(line, 0, cut);
        line.erase(0, cut + 1);
      }
      out += u"\r\n";
    }
    out += line;
    if (nl == std::u16string::npos) break;
    out += u"\r\n";
    pos = nl + 2;
  }
  return out;
}

}  // namespace

// Expands the escapes and inserts of a message text; false with *error on a fault.
bool ExpandMessage(const std::u16string& text, DWORD flags, const InsertSource& inserts, std::u16string* out,
                   DWORD* error) {
  const unsigned width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  // Running past the limit ends the loop without an error, so a caller that must detect cut text
  // has to check the size itself.
  for (size_t i = 0; i < text.size() && out->size() <= kMaxOutput; ++i) {
    WCHAR c = text[i];
    if (c == u'\r' || c == u'\n') {
      // CR LF is one break; a lone CR or LF counts as one too.
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      if (width == 0) *out += u"\r\n";
      else *out += u' ';  // the text's own line breaks give way to the width rule
      continue;
    }
    if (c != u'%') {
      *out += c;
      continue;
    }
    if (++i == text.size()) {
      *out += u'%';
      break;
    }
    c = text[i];
    if (c >= u'1' && c <= u'9') {
      // Remembers the position of the percent sign, so that an ignored insert can be copied out
      // unchanged.
      size_t start = i - 1;
      unsigned n = c - u'0';
      // At most two digits belong to the number: "%123" is insert 12 followed by a plain "3".
      if (i + 1 < text.size() && IsDigit(text[i + 1])) n = n * 10 + (text[++i] - u'0');
      std::u16string spec = u"s";
      if (i + 1 < text.size() && text[i + 1] == u'!') {
        size_t end = text.find(u'!', i + 2);
        if (end == std::u16string::npos) {
          *error = ERROR_INVALID_PARAMETER;
          return false;
        }
        // For "%1!08lX!" i is 1 and end is 7, so four units from index 3 give "08lX"; i then moves
        // to the closing mark.
        spec = text.substr(i + 2, end - i - 2);
        i = end;
      }
      // The insert stays as written, format included, while the other escapes are still expanded.
      if (ignore) {
        out->append(text, start, i + 1 - start);
        continue;
      }
      // Tested when an insert is met, so a text without inserts needs no arguments.
      if (!inserts) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
      }
      // The insert's own text is appended and never looked at again.
      if (!inserts(n, spec, out)) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
      }
    } else if (c == u'0') {
      // %0 ends the message at once; whatever follows it, a final line break included, is dropped.
      break;
    } else if (c == u'n') {
      *out += u"\r\n";
    } else if (c == u'r') {
      *out += u'\r';
    } else if (c == u't') {
      *out += u'\t';
    } else {
      *out += c;  // %% %space %. %! and any other character stand for themselves
    }
  }
  // Wrapping comes last, so inserted text is wrapped too. The mask value itself, 255, means no
  // wrapping; widths 1 to 254 wrap.
  if (width > 0 && width < FORMAT_MESSAGE_MAX_WIDTH_MASK) *out = Wrap(*out, width);
  return true;
}

}  // namespace eventlog

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD /*dwLanguageId*/, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  // A string source must stand alone, while a module and the system may be combined.
  const DWORD sources = dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
  if (!lpBuffer || sources == 0 ||
      ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && sources != FORMAT_MESSAGE_FROM_STRING) ||
      ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && !lpSource)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text;
  DWORD error = ERROR_MR_MID_NOT_FOUND;
  bool found = false;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    text = static_cast<LPCWSTR>(lpSource);
    found = true;
  }
  // The catalog is asked first and the system text is the fallback. A null module skips this
  // lookup.
  if (!found && (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && lpSource) {
    found = eventlog::CatalogText(static_cast<HMODULE>(const_cast<void*>(lpSource)), dwMessageId, &text, &error);
  }
  if (!found && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
    found = eventlog::SystemText(dwMessageId, &text);
    // Replaces an error left by the catalog lookup, such as ERROR_INVALID_HANDLE, once the system
    // has been tried as well.
    if (!found) error = ERROR_MR_MID_NOT_FOUND;
  }
  if (!found) {
    SetLastError(error);
    return 0;
  }
  // Inserts come only from an argument array; a va_list is never read.
  const DWORD_PTR* args =
      (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? reinterpret_cast<const DWORD_PTR*>(Arguments) : nullptr;
  eventlog::InsertSource inserts;
  if (args) {
    // Insert numbers start at 1, the array at 0. Its length is not known here, so the caller must
    // supply an element for every insert number the text uses.
    inserts = [args](unsigned n, const std::u16string& spec, std::u16string* out) {
      return FormatInsert(spec, args[n - 1], out);
    };
  }
  std::u16string out;
  if (!eventlog::ExpandMessage(text, dwFlags, inserts, &out, &error)) {
    SetLastError(error);
    return 0;
  }
  if (out.size() > kMaxOutput) {
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  if (out.empty()) {
    // Nothing to hand out: the result is 0 with no error, and no block is allocated.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<WCHAR**>(lpBuffer) = nullptr;
    else if (nSize > 0) lpBuffer[0] = 0;
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, nSize is a minimum: 5 units of text with nSize 100 get a block of 100, and
    // with nSize 0 a block of 6.
    size_t cch = out.size() + 1 > nSize ? out.size() + 1 : nSize;
    // The zeroed block already ends the text with a terminator. It passes to the caller, who must
    // release it.
    auto* block = static_cast<WCHAR*>(std::calloc(cch, sizeof(WCHAR)));
    if (!block) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(block, out.data(), out.size() * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(lpBuffer) = block;
  } else {
    // The terminator needs room too: 10 units require nSize 11. On failure the caller's buffer is
    // not written.
    if (out.size() + 1 > nSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(lpBuffer, out.data(), out.size() * sizeof(WCHAR));
    lpBuffer[out.size()] = 0;
  }
  // The count leaves out the terminator.
  return static_cast<DWORD>(out.size());
}
