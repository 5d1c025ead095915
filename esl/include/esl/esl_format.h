// The support library's own printf engine. It takes C varargs with the conversions, flags and
// modifiers of C's printf, with its own differences:
// - length modifiers: "q" 64-bit, "h" 16-bit, "l" 32-bit, "z" size_t; a second modifier letter is
//   taken as the conversion character ("%lld" prints "%l" and then "d");
// - "u" never shows a sign; the "0" flag also pads when a precision is given; zeros go in front
//   of a "0x" prefix; a value of 0 always prints the digit "0";
// - floating point comes from its own digit generator: halves round away from zero, negative zero
//   prints without a sign, "g" drops a leading zero (".5"), infinities and NaNs print as "inf" and
//   "nan" ("INF", "NAN" for "E" and "G");
// - "%p" is not a pointer conversion on its own: the next character selects what it prints:
//     "%pa"  an IPv4 address as an unsigned 32-bit number (0xC0A80001 is "192.168.0.1")
//     "%pA"  an unsigned 32-bit IPv4 address in network byte order
//     "%pB"  a pointer to a 16-byte IPv6 address; "%pb" the same, IPv4-mapped as a dotted quad
//     "%pp"  a pointer, as lower-case hexadecimal without prefix
//     other letters: a pointer-sized argument given to the handler registered for the letter;
//     without one (and for any other character) the text "bogus %p".
// Widths and precisions saturate at 0x7FFFFFFF; the count saturates the same way.
//
// The engine keeps no state between calls and allocates nothing; it hands its output to a sink.
// Formats are literals of the program: outside text is always an argument of "%s".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The sink state: the engine's two members first; a sink adds its own behind them.
struct esl_format_sink {
  char* pos;  // where the next character goes
  char* end;  // first position that may not be written
};

// Called when pos reaches end. Returns 0 after making room for at least one more character, any
// other value to stop the engine.
using esl_flush_callback = int (*)(esl_format_sink* sink);

// Formats into the sink; returns the number of characters handed to it, or -1 when the callback
// stopped it (a NULL callback stops at the end of the sink). The final position is stored back.
int esl_vformat(esl_flush_callback flush, esl_format_sink* sink, const char* format, va_list args);

// At most size - 1 characters and always a NUL (nothing with size 0, result 0). The result is the
// count, or size when the text did not fit.
int esl_snprintf(char* buffer, std::size_t size, const char* format, ...);
int esl_vsnprintf(char* buffer, std::size_t size, const char* format, va_list args);

// Writes to the stream through a 512-byte staging buffer; returns the count.
int esl_vfprintf(std::FILE* stream, const char* format, va_list args);
int esl_fprintf(std::FILE* stream, const char* format, ...);

// A "%p" selector handler: gets the pointer-sized argument, a 512-byte buffer and its length
// (512 on entry); returns the text to print and stores its length.
using esl_format_handler = const char* (*)(const void* argument, char* buffer, std::uint32_t* length);
// Stores the handler for a letter "A".."Z", "a".."z" when its slot is still empty. The selectors
// "a", "A", "b", "B" and "p" are served before the table. Meant for program start.
void esl_register_format_handler(char letter, esl_format_handler handler);

// Address texts. Buffers: 16 bytes for a dotted quad, 46 for IPv6. Return the length.
std::uint32_t esl_format_ipv4(std::uint32_t address, char* buffer);
// The dotted quad of four bytes in memory order.
std::uint32_t esl_format_ipv4_bytes(const std::uint8_t bytes[4], char* buffer);
// Eight groups of lower-case hex, the longest run of two or more zero groups (the first of equal
// runs) as "::"; IPv4-compatible and IPv4-mapped addresses end in a dotted quad, and with
// bare_mapped an IPv4-mapped address prints as the dotted quad alone.
std::uint32_t esl_format_ipv6(const std::uint8_t bytes[16], char* buffer, bool bare_mapped);

// Floating-point digit generator. Fills digits (81 bytes) with a NUL-terminated digit string
// and gives the position of the decimal point (digits before it; negative when zeros come first)
// and the sign. esl_ecvt makes n significant digits, esl_fcvt n digits after the point; n is
// capped at 78. Finite values only.
void esl_ecvt(double value, int n, char digits[81], int* point, bool* negative);
void esl_fcvt(double value, int n, char digits[81], int* point, bool* negative);
