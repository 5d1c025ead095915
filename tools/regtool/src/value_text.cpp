// Parsing and showing value data.
#include "regtool/value_text.h"

#include <cstdio>

#include "ascii_text.h"
#include "registry/registry.h"

namespace regtool {

namespace {

// Turns command-line text into the bytes the registry stores, and stored bytes back into text for
// display or export. ParseValueData works by type and sends strings through AppendString, which
// checks them with Utf8ToWide and writes UTF-16 low byte first. FormatValueData and
// ExportValueLine go the other way through WideFromBytes and WideToUtf8, with Hex for data that
// has no text form. No state is kept between calls, but a parse that fails may leave part of its
// result in the output, so use that only after true.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splitting by shifts fixes the stored order whatever the host's own: "A" (0x0041) becomes 41 00.
void AppendWide(std::u16string_view s, std::vector<BYTE>* out) {
  for (char16_t c : s) {
    out->push_back(static_cast<BYTE>(c & 0xFF));
    out->push_back(static_cast<BYTE>(c >> 8));
  }
}

// Appends the UTF-8 text as UTF-16 with its terminator, as REG_SZ and each REG_MULTI_SZ string
// store it.
bool AppendString(std::string_view text, std::vector<BYTE>* out, std::string* error) {
  std::u16string wide;
  if (!Utf8ToWide(text, &wide)) {
    *error = "the data is not valid UTF-8 text";
    return false;
  }
  // Readers take the first zero as the end of the string, so anything after it would be lost.
  if (wide.find(u'\0') != std::u16string::npos) {
    *error = "the data holds a zero character";
    return false;
  }
  AppendWide(wide, out);
  AppendWide(std::u16string(1, u'\0'), out);
  return true;
}

bool ParseDword(std::string_view text, DWORD* value) {
  std::uint64_t v = 0;
  // A bare "0x" fails the length test, goes to the decimal branch and is refused at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
      // Tested after each digit, so v stays small enough that the next step cannot overflow 64
      // bits, however long the text is.
      if (v > 0xFFFFFFFFu) return false;
    }
  } else {
    if (text.empty()) return false;
    // A leading zero has no special meaning: "010" is ten.
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 0xFFFFFFFFu) return false;
    }
  }
  *value = static_cast<DWORD>(v);
  return true;
}

std::u16string WideFromBytes(const std::vector<BYTE>& data) {
  std::u16string s;
  // Low byte first, as AppendWide writes it. An odd last byte makes no full unit and is dropped.
  for (size_t i = 0; i + 1 < data.size(); i += 2) s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return s;
}

// Query shows hex as one upper-case run; exports as lower-case bytes with commas between.
std::string Hex(const std::vector<BYTE>& data, bool commas) {
  const char* kDigits = commas ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (commas && i) out.push_back(',');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// The string when the data is exactly one terminated string without control characters.
bool CleanString(const std::vector<BYTE>& data, std::u16string* out) {
  // The size test also makes sure that s is not empty when back() is called.
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s = WideFromBytes(data);
  if (s.back() != 0) return false;
  s.pop_back();
  // A zero inside the string counts as a control character, so data with a second string after the
  // first is refused as well.
  for (char16_t c : s)
    if (c < 0x20 || c == 0x7F) return false;
  *out = s;
  return true;
}

std::string Quoted(std::u16string_view s) {
  std::string out = "\"";
  for (char c : WideToUtf8(s)) {
    // The text C:\a is written as "C:\\a". Going byte by byte is fine, because no byte of a
    // multi-byte UTF-8 character is below 0x80.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool Utf8ToWide(std::string_view in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // The lead byte gives its low 5 bits here, and 4 or 3 in the longer forms. C0 and C1 are not
      // accepted as lead bytes, as they could only begin overlong forms.
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Refuses a character cut off by the end of the text, before the loop reads its bytes.
    if (i + len > in.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each following byte adds 6 bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten, 0x200, give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string WideToUtf8(std::u16string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Joins a pair again, D83D DE00 to U+1F600; the increment inside steps over the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Keeps the output valid UTF-8, but such text does not parse back to the same units.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits 0x3 go into the lead byte, the lower six, 0x29, into
      // the next.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Lists just the types that ParseValueData can fill. Others, such as REG_QWORD, have a name in
// TypeName but are refused here, with *type left as it was.
bool ParseTypeName(std::string_view name, DWORD* type) {
  static const struct {
    const char* name;
    DWORD type;
  } kTypes[] = {{"REG_SZ", REG_SZ},
                {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                {"REG_MULTI_SZ", REG_MULTI_SZ},
                {"REG_DWORD", REG_DWORD},
                {"REG_BINARY", REG_BINARY}};
  for (const auto& t : kTypes) {
    if (EqualsNoCase(name, t.name)) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(type));
      return buf;
    }
  }
}

bool ParseValueData(DWORD type, std::string_view text, std::string_view separator, std::vector<BYTE>* out,
                    std::string* error) {
  out->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      return AppendString(text, out, error);
    }
    case REG_MULTI_SZ: {
      if (separator.size() > 1) {
        *error = "the separator must be one character";
        return false;
      }
      // The default is two characters, a backslash and the digit 0, as typed by the operator, not
      // a zero byte.
      std::string_view sep = separator.empty() ? std::string_view("\\0") : separator;
      std::vector<std::string_view> parts;
      // Empty text means an empty list; splitting it would give one empty part, which is refused
      // below.
      if (!text.empty()) {
        for (std::string_view rest = text;;) {
          size_t cut = rest.find(sep);
          parts.push_back(rest.substr(0, cut));
          if (cut == std::string_view::npos) break;
          rest.remove_prefix(cut + sep.size());
        }
      }
      // With "#" as separator, "a#b" is stored as 61 00 00 00 62 00 00 00 00 00. A separator at
      // the end leaves an empty last part, so "a#" is refused.
      for (std::string_view part : parts) {
        if (part.empty()) {
          // An empty string would end the list early.
          *error = "a REG_MULTI_SZ value cannot hold an empty string";
          return false;
        }
        if (!AppendString(part, out, error)) return false;
      }
      // The list ends with an empty string; an empty list is two terminators.
      AppendWide(std::u16string(parts.empty() ? 2 : 1, u'\0'), out);
      return true;
    }
    case REG_DWORD: {
      DWORD v = 0;
      if (!ParseDword(text, &v)) {
        *error = "the data is not a number from 0 to 4294967295 (decimal, or hexadecimal after 0x)";
        return false;
      }
      // Stored low byte first: 0x12345678 becomes 78 56 34 12.
      for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
      return true;
    }
    case REG_BINARY: {
      // An even count also lets the loop read two digits at a time. Empty text passes and gives a
      // value without bytes.
      if (text.size() % 2) {
        *error = "binary data needs an even number of hexadecimal digits";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
          *error = "binary data must be hexadecimal digits";
          return false;
        }
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      return true;
    }
    default:
      *error = "unsupported value type";
      return false;
  }
}

std::string FormatValueData(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string s = WideFromBytes(data);
      // Shows the text up to the first zero, or all of it when the terminator is missing.
      size_t end = s.find(u'\0');
      if (end != std::u16string::npos) s.resize(end);
      return WideToUtf8(s);
    }
    case REG_MULTI_SZ: {
      std::u16string s = WideFromBytes(data);
      std::string out;
      size_t start = 0;
      while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        // A last string without terminator is still shown, up to the end of the data.
        if (end == std::u16string::npos) end = s.size();
        if (end == start) break;  // the empty string that ends the list
        if (!out.empty()) out += "\\0";
        out += WideToUtf8(std::u16string_view(s).substr(start, end - start));
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        char buf[16];
        // The top byte is made unsigned before the shift, since from 0x80 on it would not fit a
        // signed int.
        unsigned v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<unsigned>(data[3]) << 24);
        std::snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
      }
      return Hex(data, false);
    default:
      return Hex(data, false);
  }
}

std::string ExportValueLine(std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
  std::string line = name.empty() ? "@" : Quoted(name);
  line += "=";
  std::u16string text;
  // A string that CleanString refuses falls through to the last branch, where its bytes are
  // written in full with the type number.
  if (type == REG_SZ && CleanString(data, &text)) {
    line += Quoted(text);
  } else if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    unsigned v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<unsigned>(data[3]) << 24);
    // Padded to eight digits, so 31 is written as dword:0000001f.
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    line += buf;
  } else if (type == REG_BINARY) {
    line += "hex:" + Hex(data, true);
  } else {
    char buf[24];
    // The type number in brackets tells a reader how to take the bytes; a REG_MULTI_SZ, type 7,
    // starts with "hex(7):".
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(type));
    line += buf + Hex(data, true);
  }
  return line;
}

}  // namespace regtool
