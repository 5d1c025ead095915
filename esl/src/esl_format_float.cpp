// The engine's floating-point digit generator and the "e", "f" and "g" texts built from it.
// Digits come from repeated division and multiplication by 10 with a small bias (+0.03) on the
// integer digits; the digit after the last kept one is rounded away from zero.
#include <cmath>
#include <cstring>

#include "esl/esl_format.h"
#include "esl_format_internal.h"

namespace {

constexpr int kDigitPositions = 80;
constexpr int kMaxDigits = 78;

void esl_cvt(double value, int n, bool after_point, char* digits, int* point, bool* negative) {
  if (n > kMaxDigits) n = kMaxDigits;
  if (n < 0) n = 0;
  *negative = value < 0;
  if (!std::isfinite(value)) {
    digits[0] = '\0';
    *point = 0;
    return;
  }
  if (*negative) value = -value;
  // The integer loop makes at most 80 digits; larger magnitudes are scaled into its range first
  // so that they keep their leading digits and their true exponent.
  int scaled = 0;
  if (value >= 1e79) {
    scaled = static_cast<int>(std::floor(std::log10(value))) - 60;
    value /= std::pow(10.0, scaled);
  }
  double integer;
  double fraction = std::modf(value, &integer);
  int d = 0;
  int made = 0;
  if (integer != 0) {
    char reversed[kDigitPositions];
    int at = kDigitPositions;
    while (integer != 0 && made < kDigitPositions) {
      const double f = std::modf(integer / 10, &integer);
      int digit = static_cast<int>((f + 0.03) * 10);
      if (digit > 9) digit = 9;
      reversed[--at] = static_cast<char>('0' + digit);
      ++made;
      ++d;
    }
    if (made == kDigitPositions) --d;
    d += scaled;
    std::memcpy(digits, reversed + at, static_cast<std::size_t>(made));
  } else if (fraction > 0) {
    while (fraction * 10 < 1) {
      fraction *= 10;
      --d;
    }
  }
  const int last = after_point ? n + d : n;
  if (last < 0) {
    digits[0] = '\0';
    *point = -n;
    return;
  }
  int pos = made;
  while (pos <= last && pos < kDigitPositions) {
    double whole;
    fraction = std::modf(fraction * 10, &whole);
    digits[pos++] = static_cast<char>('0' + static_cast<int>(whole));
  }
  if (last >= kDigitPositions) {
    digits[kDigitPositions - 1] = '\0';
    *point = d;
    return;
  }
  int end = last;
  char* p = digits + last;
  *p = static_cast<char>(*p + 5);
  while (*p > '9') {
    *p = '0';
    if (p == digits) {
      *p = '1';
      ++d;
      if (after_point) {
        if (last > 0) digits[last] = '0';
        end = last + 1;
      }
      break;
    }
    --p;
    *p = static_cast<char>(*p + 1);
  }
  digits[end] = '\0';
  *point = d;
}

std::uint32_t put_exponent(char* out, int exponent, bool at_least_two) {
  std::uint32_t n = 0;
  out[n++] = exponent < 0 ? '-' : '+';
  unsigned e = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  if (e >= 100) out[n++] = static_cast<char>('0' + e / 100);
  if (e >= 10 || at_least_two) out[n++] = static_cast<char>('0' + e / 10 % 10);
  out[n++] = static_cast<char>('0' + e % 10);
  return n;
}

// Fixed form "f": digits from esl_fcvt with p digits behind the point.
std::uint32_t esl_format_ef(double value, int p, bool alt, char* out, bool* negative) {
  char digits[kDigitPositions + 1];
  int d;
  esl_cvt(value, p, true, digits, &d, negative);
  const std::uint32_t count = static_cast<std::uint32_t>(std::strlen(digits));
  std::uint32_t n = 0;
  if (d <= 0) {
    out[n++] = '0';
    if (p > 0) {
      out[n++] = '.';
      for (int i = d; i < 0; ++i) out[n++] = '0';
      std::memcpy(out + n, digits, count);
      n += count;
    } else if (alt) {
      out[n++] = '.';
    }
  } else {
    const std::uint32_t before = static_cast<std::uint32_t>(d) < count ? static_cast<std::uint32_t>(d) : count;
    std::memcpy(out + n, digits, before);
    n += before;
    // Digits the generator could not make (beyond 79) print as zeros.
    for (int i = static_cast<int>(before); i < d; ++i) out[n++] = '0';
    if (p > 0 || alt) out[n++] = '.';
    std::memcpy(out + n, digits + before, count - before);
    n += count - before;
    const std::uint32_t wanted = static_cast<std::uint32_t>(p < kMaxDigits ? p : kMaxDigits);
    for (std::uint32_t i = count - before; i < wanted; ++i) out[n++] = '0';
  }
  return n;
}

// Exponent form "e", "E": p + 1 significant digits and an exponent of at least two digits.
std::uint32_t esl_format_e(double value, int p, bool alt, char upper, char* out, bool* negative) {
  char digits[kDigitPositions + 1];
  int d;
  esl_cvt(value, p >= kMaxDigits ? kMaxDigits : p + 1, false, digits, &d, negative);
  const std::uint32_t count = static_cast<std::uint32_t>(std::strlen(digits));
  std::uint32_t n = 0;
  out[n++] = count != 0 ? digits[0] : '0';
  if (p > 0 || alt) out[n++] = '.';
  if (count > 1) {
    std::memcpy(out + n, digits + 1, count - 1);
    n += count - 1;
  }
  out[n++] = upper;
  if (d - 1 == 0) {
    std::memcpy(out + n, "+00", 3);
    n += 3;
  } else {
    n += put_exponent(out + n, d - 1, true);
  }
  return n;
}

// Shortest form "g", "G": p significant digits without trailing zeros, exponent style for
// very large and very small magnitudes.
std::uint32_t esl_format_g(double value, int p, bool alt, bool upper, char* out, bool* negative) {
  if (p == 0) p = 1;
  if (p > kMaxDigits) p = kMaxDigits;
  char digits[kDigitPositions + 1];
  int d;
  esl_cvt(value, p, false, digits, &d, negative);
  int k = static_cast<int>(std::strlen(digits));
  if (k > p) k = p;
  while (k > 1 && digits[k - 1] == '0') --k;
  std::uint32_t n = 0;
  if ((d >= 0 && d - k > 4) || d < -3) {
    out[n++] = k > 0 ? digits[0] : '0';
    out[n++] = '.';
    for (int i = 1; i < k; ++i) out[n++] = digits[i];
    out[n++] = 'e';
    n += put_exponent(out + n, d - 1, false);
  } else {
    if (d <= 0) {
      if (digits[0] != '0') out[n++] = '.';
      for (int i = d; i < 0; ++i) out[n++] = '0';
      for (int i = 0; i < k; ++i) out[n++] = digits[i];
    } else {
      for (int i = 0; i < k; ++i) {
        out[n++] = digits[i];
        if (i + 1 == d && d <= k) out[n++] = '.';
      }
      if (k < d) {
        for (int i = k; i < d; ++i) out[n++] = '0';
        out[n++] = '.';
      }
    }
  }
  if (n > 0 && out[n - 1] == '.' && !alt) --n;
  if (alt && std::memchr(out, '.', n) == nullptr) out[n++] = '.';
  if (upper) {
    char* e = static_cast<char*>(std::memchr(out, 'e', n));
    if (e != nullptr) *e = 'E';
  }
  return n;
}

}  // namespace

void esl_ecvt(double value, int n, char digits[81], int* point, bool* negative) {
  esl_cvt(value, n, false, digits, point, negative);
}

void esl_fcvt(double value, int n, char digits[81], int* point, bool* negative) {
  esl_cvt(value, n, true, digits, point, negative);
}

namespace esl_format_detail {

std::uint32_t format_double(double value, char conversion, int precision, bool alternate, char* out,
                            bool* negative, bool* special) {
  const bool upper = conversion == 'E' || conversion == 'G';
  *special = !std::isfinite(value);
  if (*special) {
    // NaN is never below 0, so it carries no "-".
    *negative = value < 0;
    std::memcpy(out, std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    return 3;
  }
  const int p = precision < 0 ? 6 : precision;
  switch (conversion) {
    case 'f':
      return esl_format_ef(value, p, alternate, out, negative);
    case 'e':
    case 'E':
      return esl_format_e(value, p, alternate, conversion, out, negative);
    default:
      return esl_format_g(value, p, alternate, upper, out, negative);
  }
}

}  // namespace esl_format_detail
