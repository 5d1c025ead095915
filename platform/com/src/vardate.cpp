// Dates to and from text; the calendar arithmetic is the platform's OLE date
// conversion, this file only reads and writes the text forms.
#include "vardate.h"

#include <cstdio>

#include "win32/time.h"

namespace com::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads 1 to maxDigits digits at s[pos].
bool Number(const std::string& s, std::size_t* pos, int maxDigits, int* value, int* digits = nullptr) {
  int n = 0, v = 0;
  while (*pos < s.size() && IsDigit(s[*pos]) && n < maxDigits) {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
    ++n;
  }
  // A digit still waiting here means the run is longer than maxDigits, so "12345" read with a
  // limit of 4 fails instead of stopping after 1234. *pos has moved by then, which is why callers
  // read through a scratch position.
  if (n == 0 || (*pos < s.size() && IsDigit(s[*pos]))) return false;
  *value = v;
  if (digits) *digits = n;
  return true;
}

bool Accept(const std::string& s, std::size_t* pos, char c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

void SkipSpaces(const std::string& s, std::size_t* pos) {
  while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
}

// month must be 1 to 12, since it indexes the table; ReadDatePart checks that range first. By the
// century rule 2000 has a 29 February and 1900 has not.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date part at s[*pos]; leaves *pos unchanged when there is none.
bool ReadDatePart(const std::string& s, std::size_t* pos, SYSTEMTIME* st, bool* iso, bool* present) {
  std::size_t p = *pos;
  int a = 0, b = 0, c = 0, digitsA = 0, digitsC = 0;
  *present = false;
  // No leading number, or one of more than four digits, is reported as no date rather than as an
  // error, and ParseDate then tries a time.
  if (!Number(s, &p, 4, &a, &digitsA)) return true;
  int year, month, day;
  if (digitsA == 4 && Accept(s, &p, '-')) {
    // Past the first separator the text is committed to being a date, so a malformed rest is an
    // error and not a missing date.
    if (!Number(s, &p, 2, &b) || !Accept(s, &p, '-') || !Number(s, &p, 2, &c)) return false;
    year = a, month = b, day = c;
    *iso = true;
  } else if (digitsA <= 2 && Accept(s, &p, '/')) {
    if (!Number(s, &p, 2, &b) || !Accept(s, &p, '/') || !Number(s, &p, 4, &c, &digitsC)) return false;
    if (digitsC == 3) return false;
    month = a, day = b, year = c;
    if (digitsC <= 2) year += year < 30 ? 2000 : 1900;
    *iso = false;
  } else {
    return true;  // not a date: perhaps the hour of a time alone
  }
  // The month is tested before DaysInMonth indexes its table with it. *st is written only after
  // this test, so a rejected date leaves it untouched.
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  *pos = p;
  *present = true;
  return true;
}

bool ReadTimePart(const std::string& s, std::size_t* pos, SYSTEMTIME* st) {
  std::size_t p = *pos;
  int h = 0, m = 0, sec = 0;
  if (!Number(s, &p, 2, &h) || !Accept(s, &p, ':') || !Number(s, &p, 2, &m)) return false;
  if (Accept(s, &p, ':') && !Number(s, &p, 2, &sec)) return false;
  std::size_t beforeSpaces = p;
  SkipSpaces(s, &p);
  if (p + 1 < s.size() && (Lower(s[p]) == 'a' || Lower(s[p]) == 'p') && Lower(s[p + 1]) == 'm') {
    if (h < 1 || h > 12) return false;
    bool pm = Lower(s[p]) == 'p';
    // h % 12 turns 12 into 0 before the afternoon offset: 12 AM gives 0, 12 PM gives 12 and 5 PM
    // gives 17.
    h = h % 12 + (pm ? 12 : 0);
    p += 2;
  } else {
    p = beforeSpaces;
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  st->wHour = static_cast<WORD>(h);
  st->wMinute = static_cast<WORD>(m);
  st->wSecond = static_cast<WORD>(sec);
  *pos = p;
  return true;
}

}  // namespace

bool FormatDate(DATE date, std::string* text) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  // Day 0 marks a time without a date. With no time of day either, the text is "12:00:00 AM", so
  // the result is never empty.
  bool hasDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
  bool hasTime = st.wHour || st.wMinute || st.wSecond;
  char buf[64];
  int n = 0;
  if (hasDate) n = std::snprintf(buf, sizeof buf, "%u/%u/%04u", st.wMonth, st.wDay, st.wYear);
  if (hasTime || !hasDate) {
    unsigned h12 = st.wHour % 12 == 0 ? 12u : st.wHour % 12u;
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%s%u:%02u:%02u %s", hasDate ? " " : "", h12,
                  st.wMinute, st.wSecond, st.wHour < 12 ? "AM" : "PM");
  }
  *text = buf;
  return true;
}

bool ParseDate(const std::string& text, DATE* date) {
  SYSTEMTIME st{};
  // A time alone keeps this day 0, so its DATE holds just the fraction of a day: "6:00 AM" gives
  // 0.25.
  st.wYear = 1899;
  st.wMonth = 12;
  st.wDay = 30;
  std::size_t pos = 0;
  SkipSpaces(text, &pos);
  bool iso = false, hasDate = false;
  if (!ReadDatePart(text, &pos, &st, &iso, &hasDate)) return false;
  bool hasTime = false;
  if (hasDate) {
    std::size_t p = pos;
    if (iso && p < text.size() && (text[p] == 'T' || text[p] == 't'))
      ++p;
    else
      SkipSpaces(text, &p);
    // p != pos demands a separator between date and time. A time that cannot be read leaves pos
    // behind the date, and the end test below then refuses the text.
    if (p < text.size() && p != pos && ReadTimePart(text, &p, &st)) {
      pos = p;
      hasTime = true;
    }
  } else {
    hasTime = ReadTimePart(text, &pos, &st);
  }
  SkipSpaces(text, &pos);
  if ((!hasDate && !hasTime) || pos != text.size()) return false;
  return SystemTimeToVariantTime(&st, date) != 0;
}

}  // namespace com::detail
