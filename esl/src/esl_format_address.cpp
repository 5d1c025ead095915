// Address texts of the "%p" selectors: dotted quads and IPv6 groups with the longest zero run
// shortened to "::".
#include <cstring>

#include "esl/esl_format.h"

namespace {

// Turns IPv4 and IPv6 addresses into NUL-terminated text and returns its length without the NUL.
// Two helpers write the digits of one number, and the address functions string their results
// together. The IPv6 function hands its last four bytes to the IPv4 one when the leading groups
// mark an embedded IPv4 address.
std::uint32_t put_decimal(char* out, unsigned value) {
  char tmp[4];
  std::uint32_t n = 0;
  do {
    // Digits come out lowest first, so they are collected in tmp and copied in reverse; a byte
    // needs at most 3 places.
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

std::uint32_t put_hex_group(char* out, unsigned group) {
  static const char digits[] = "0123456789abcdef";
  char tmp[4];
  std::uint32_t n = 0;
  do {
    tmp[n++] = digits[group & 0xF];
    group >>= 4;
  } while (group != 0);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

std::uint32_t esl_format_ipv4_bytes(const std::uint8_t bytes[4], char* buffer) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) buffer[n++] = '.';
    n += put_decimal(buffer + n, bytes[i]);
  }
  buffer[n] = '\0';
  return n;
}

// The top byte prints first, so 0x01020304 starts with 1, whatever the machine's byte order.
std::uint32_t esl_format_ipv4(std::uint32_t address, char* buffer) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  return esl_format_ipv4_bytes(bytes, buffer);
}

std::uint32_t esl_format_ipv6(const std::uint8_t bytes[16], char* buffer, bool bare_mapped) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // The longest run of zero groups; of equal runs the first; a single group is no run.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::uint32_t n = 0;
  if (best_start == 0) {
    if (best_len == 8) {
      std::memcpy(buffer, "::", 3);
      return 2;
    }
    const bool mapped = best_len == 5 && groups[5] == 0xFFFF;
    // Seven zero groups and a last group of 1 stay in hex as "::1"; another last group, such as 2,
    // is printed as a dotted quad.
    const bool compatible = best_len == 6 || (best_len == 7 && groups[7] != 1);
    if (mapped || compatible) {
      if (mapped && !bare_mapped) {
        // No NUL is copied, because esl_format_ipv4_bytes ends the text.
        std::memcpy(buffer, "::ffff:", 7);
        n = 7;
      } else if (compatible) {
        std::memcpy(buffer, "::", 2);
        n = 2;
      }
      return n + esl_format_ipv4_bytes(bytes + 12, buffer + n);
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      buffer[n++] = ':';
      buffer[n++] = ':';
      i += best_len - 1;
      continue;
    }
    // The group behind the run gets no colon of its own: 1, six zero groups and 2 give "1::2".
    if (i != 0 && i != best_start + best_len) buffer[n++] = ':';
    n += put_hex_group(buffer + n, groups[i]);
  }
  buffer[n] = '\0';
  return n;
}
