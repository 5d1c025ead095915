// Message text files: keys, texts, escapes, and the generated header.
#include "msgcat_parser.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "win32/codepage.h"

namespace msgcat {
namespace {

// Reads message text line by line into a list of messages and writes a header of constants from
// such a list. ParseMessages moves between three states: between messages, among the keys of one,
// and inside its text. The helpers before it judge one value or one line and know nothing of the
// state. The first fault ends the parse with its file and line and empties the list, so a caller
// gets either every message or an error. WriteHeader puts symbols into C++ code as they are and
// relies on the parser having checked them.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Takes decimal digits, or hexadecimal ones after 0x, and nothing else, neither sign nor space. A
// leading zero does not mean octal: "010" is 10. *out is written only on success.
bool ParseNumber(const std::string& s, std::uint32_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checked after each digit, so v is at most 32 bits wide before the next step and the 64-bit
    // sum cannot wrap. 0x1FFFFFFFF fails at its ninth digit.
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool IsSymbol(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Checks the escapes of one text line; empty when they are good.
std::string CheckEscapes(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') continue;
    // Steps onto the character after the '%', so both are used up together: in "%%1" the second
    // '%' does not start an insert.
    if (++i == line.size()) return "a line ends with '%'";
    char c = line[i];
    if (c >= '1' && c <= '9') {
      // An insert takes at most two digits: "%123" is insert 12 followed by the text "3".
      if (i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) ++i;
      if (i + 1 < line.size() && line[i + 1] == '!') {
        size_t end = line.find('!', i + 2);
        if (end == std::string::npos) return "an insert's format has no closing '!'";
        // For "%2!-10.3ls!" f is "-10.3ls": the steps below pass the flag, the width 10, the
        // precision 3 and the size l, and leave p on the final s.
        std::string f = line.substr(i + 2, end - i - 2);
        size_t p = 0;
        while (p < f.size() && std::string("-+ #0").find(f[p]) != std::string::npos) ++p;
        while (p < f.size() && std::isdigit(static_cast<unsigned char>(f[p]))) ++p;
        if (p < f.size() && f[p] == '.') {
          ++p;
          while (p < f.size() && std::isdigit(static_cast<unsigned char>(f[p]))) ++p;
        }
        // The longer sizes are tried first, since taking one l of "lld" would leave "ld", which is
        // refused. p is never past the end of f, as compare requires.
        if (f.compare(p, 3, "I64") == 0) p += 3;
        else if (f.compare(p, 2, "ll") == 0) p += 2;
        else if (p < f.size() && (f[p] == 'h' || f[p] == 'l' || f[p] == 'w')) ++p;
        // Exactly one character must be left, the conversion. An empty format, "%1!!", fails here
        // too, before f[p] is looked at.
        if (p + 1 != f.size() || std::string("sScCdiuxXop").find(f[p]) == std::string::npos)
          return "the insert format '!" + f + "!' is not supported";
        i = end;
      }
      continue;
    }
    if (std::string("0nrt% .!").find(c) == std::string::npos)
      return std::string("unknown escape '%") + c + "'";
  }
  return "";
}

}  // namespace

ParseResult ParseMessages(const std::string& text, const std::string& file_name) {
  ParseResult r;
  auto fail = [&](int line, const std::string& what) {
    r.error = file_name + ":" + std::to_string(line) + ": " + what;
    r.messages.clear();
    return r;
  };
  std::set<std::uint32_t> ids;
  std::set<std::string> symbols;
  Message current;
  enum { Between, Keys, Text } state = Between;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed is still read; pos then lies past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trim(line);
    if (state != Text) {
      // Blank lines and comments are also skipped among the keys, so a text cannot begin with one;
      // once it has begun they belong to it.
      if (t.empty() || t[0] == '#') continue;
      size_t eq = t.find('=');
      std::string key = eq == std::string::npos ? "" : Trim(t.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : Trim(t.substr(eq + 1));
      if (key == "MessageId") {
        if (state == Keys) return fail(number, "a second MessageId before the text");
        if (!ParseNumber(value, &current.id)) return fail(number, "MessageId '" + value + "' is not a number");
        if (!ids.insert(current.id).second) return fail(number, "MessageId " + value + " is given twice");
        current.line = number;
        state = Keys;
        continue;
      }
      if (key == "SymbolicName" && state == Keys) {
        if (!IsSymbol(value)) return fail(number, "SymbolicName '" + value + "' is no C++ name");
        if (!symbols.insert(value).second) return fail(number, "SymbolicName " + value + " is given twice");
        current.symbol = value;
        continue;
      }
      if (state == Between) return fail(number, "expected MessageId=");
      // This same line goes on to the checks below, so a "." right after the keys closes a message
      // with an empty text.
      state = Text;  // the first line that is no key starts the text
    }
    // The untrimmed line is compared, so an indented "." is text and does not end the message.
    if (line == ".") {
      r.messages.push_back(std::move(current));
      current = Message{};
      state = Between;
      continue;
    }
    std::string bad = CheckEscapes(line);
    if (!bad.empty()) return fail(number, bad);
    current.text += win32::FromUtf8(line);
    current.text += u"\r\n";
  }
  if (state != Between) return fail(number, "the last message has no closing '.'");
  return r;
}

std::string WriteHeader(const std::vector<Message>& messages, const std::string& source_name) {
  std::string out = "// Generated by msgcat from " + source_name + ": the message ids of its catalog.\n";
  out += "#pragma once\n\n#include <cstdint>\n\n";
  for (const Message& m : messages) {
    if (m.symbol.empty()) continue;
    char id[16];
    // The id is padded to eight digits, so 17 becomes 0x00000011.
    std::snprintf(id, sizeof(id), "0x%08X", m.id);
    out += "inline constexpr std::uint32_t " + m.symbol + " = " + id + "u;\n";
  }
  return out;
}

}  // namespace msgcat
