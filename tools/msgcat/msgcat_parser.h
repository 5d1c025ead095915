// msgcat's reader of message text files.
//
//   # a comment (outside a message text)
//   MessageId=0xC0040004
//   SymbolicName=QV_MSG_HANDLER_FAILED     (optional: a constant in the generated header)
//   %1: the service control handler could not be installed (%2).
//   .
//
// A message text runs from the line after its keys to a line holding a single "."; each of its
// lines ends with CR LF in the catalog. The escapes that FormatMessageW expands are checked here:
// inserts %1 .. %99, each with an optional !format! of flags, width, precision, size (h, l, w, ll,
// I64) and one of s S c C d i u x X o p; and %0 %n %r %t %% %space %. %!
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace msgcat {

struct Message {
  std::uint32_t id = 0;
  std::string symbol;  // empty: none
  std::u16string text;
  int line = 0;  // of its MessageId
};

struct ParseResult {
  std::vector<Message> messages;
  std::string error;  // "file:line: what"; empty when the file is good
};

ParseResult ParseMessages(const std::string& text, const std::string& file_name);

// The header with one constant per symbolic name.
std::string WriteHeader(const std::vector<Message>& messages, const std::string& source_name);

}  // namespace msgcat
