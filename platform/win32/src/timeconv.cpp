// Conversions between FILETIME, SYSTEMTIME, local time, OLE automation dates and Unix time.
// Calendar arithmetic is proleptic Gregorian on day counts, so no libc range limits apply; the
// local time zone comes from localtime_r (TZ of the process).
#include <cmath>
#include <cstdint>
#include <ctime>

#include "win32/errors.h"
#include "win32/time.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
constexpr std::int64_t kDaysOle = DaysFromCivil(1899, 12, 30);

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday, as SYSTEMTIME counts; 1970-01-01 was a Thursday.
WORD DayOfWeek(std::int64_t daysSince1970) {
  std::int64_t w = (daysSince1970 + 4) % 7;
  return static_cast<WORD>(w < 0 ? w + 7 : w);
}

bool ValidClock(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) &&
         st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

std::int64_t SecondsOfDay(const SYSTEMTIME& st) { return st.wHour * 3600 + st.wMinute * 60 + st.wSecond; }

// Fills every field from days since 1970-01-01 and milliseconds of that day.
void FillSystemTime(std::int64_t days, std::int64_t msOfDay, SYSTEMTIME* st) {
  CivilDate c = CivilFromDays(days);
  st->wYear = static_cast<WORD>(c.year);
  st->wMonth = static_cast<WORD>(c.month);
  st->wDay = static_cast<WORD>(c.day);
  st->wDayOfWeek = DayOfWeek(days);
  st->wHour = static_cast<WORD>(msOfDay / 3'600'000);
  st->wMinute = static_cast<WORD>(msOfDay / 60'000 % 60);
  st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
}

// UTC offset in seconds of the process time zone at a Unix time.
long ZoneOffsetAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

constexpr std::int64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFF;

// The ticks of a FILETIME argument; false with ERROR_INVALID_PARAMETER when it or the result
// argument is missing, or when it lies past the largest FILETIME.
bool ArgumentTicks(const FILETIME* in, bool haveOut, std::int64_t* ticks) {
  if (!in || !haveOut || FileTimeToU64(*in) > static_cast<ULONGLONG>(kMaxFileTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *ticks = static_cast<std::int64_t>(FileTimeToU64(*in));
  return true;
}

bool AddTicks(std::int64_t base, std::int64_t delta, std::int64_t* out) {
  if (__builtin_add_overflow(base, delta, out) || *out < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// A transition of a TIME_ZONE_INFORMATION rule in a given year, as minutes since 1970-01-01 in
// the clock the rule is written in. wYear 0: the wDay-th (5 = last) wDayOfWeek of wMonth.
std::int64_t TransitionMinutes(const SYSTEMTIME& rule, std::int64_t year) {
  std::int64_t day;
  if (rule.wYear == 0) {
    std::int64_t first = DaysFromCivil(year, rule.wMonth, 1);
    std::int64_t offset = (rule.wDayOfWeek - DayOfWeek(first) + 7) % 7;
    std::int64_t dom = 1 + offset + 7 * (rule.wDay - 1);
    while (dom > DaysInMonth(year, rule.wMonth)) dom -= 7;
    day = first + dom - 1;
  } else {
    day = DaysFromCivil(year, rule.wMonth, rule.wDay);
  }
  return day * 1440 + rule.wHour * 60 + rule.wMinute;
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime || lpSystemTime->wYear < 1601 || lpSystemTime->wYear > 30827 ||
      !ValidClock(*lpSystemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& st = *lpSystemTime;
  std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  std::int64_t ticks = days * kTicksPerDay + SecondsOfDay(st) * kTicksPerSecond + st.wMilliseconds * 10'000;
  *lpFileTime = U64ToFileTime(static_cast<ULONGLONG>(ticks));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  std::int64_t ticks;
  if (!ArgumentTicks(lpFileTime, lpSystemTime != nullptr, &ticks)) return FALSE;
  FillSystemTime(ticks / kTicksPerDay + kDays1601, ticks % kTicksPerDay / 10'000, lpSystemTime);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  std::int64_t ticks;
  if (!ArgumentTicks(lpFileTime, lpLocalFileTime != nullptr, &ticks)) return FALSE;
  long offset = ZoneOffsetAt(ticks / kTicksPerSecond - kUnixEpochSeconds);
  std::int64_t local;
  if (!AddTicks(ticks, offset * kTicksPerSecond, &local)) return FALSE;
  *lpLocalFileTime = U64ToFileTime(static_cast<ULONGLONG>(local));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  std::int64_t local;
  if (!ArgumentTicks(lpLocalFileTime, lpFileTime != nullptr, &local)) return FALSE;
  // The offset that applies at the UTC instant the local time stands for: guess with the offset
  // at the local reading, then take the offset at the instant that guess gives.
  std::int64_t localSeconds = local / kTicksPerSecond - kUnixEpochSeconds;
  long offset = ZoneOffsetAt(localSeconds - ZoneOffsetAt(localSeconds));
  std::int64_t utc;
  if (!AddTicks(local, -offset * kTicksPerSecond, &utc)) return FALSE;
  *lpFileTime = U64ToFileTime(static_cast<ULONGLONG>(utc));
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* lpUniversalTime,
                                     LPSYSTEMTIME lpLocalTime) {
  FILETIME ft;
  if (!lpLocalTime || !SystemTimeToFileTime(lpUniversalTime, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto ticks = static_cast<std::int64_t>(FileTimeToU64(ft));
  std::int64_t biasMinutes;  // UTC = local + bias
  if (!lpTimeZone) {
    biasMinutes = -ZoneOffsetAt(ticks / kTicksPerSecond - kUnixEpochSeconds) / 60;
  } else {
    const TIME_ZONE_INFORMATION& tz = *lpTimeZone;
    biasMinutes = tz.Bias + tz.StandardBias;
    if (tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0) {
      std::int64_t utcMinutes = ticks / (60 * kTicksPerSecond) + kDays1601 * 1440;
      std::int64_t year = lpUniversalTime->wYear;
      // Daylight time starts at a standard-time reading and ends at a daylight-time reading.
      std::int64_t start = TransitionMinutes(tz.DaylightDate, year) + tz.Bias + tz.StandardBias;
      std::int64_t end = TransitionMinutes(tz.StandardDate, year) + tz.Bias + tz.DaylightBias;
      bool daylight = start < end ? (utcMinutes >= start && utcMinutes < end)
                                  : !(utcMinutes >= end && utcMinutes < start);
      if (daylight) biasMinutes = tz.Bias + tz.DaylightBias;
    }
  }
  std::int64_t local;
  if (!AddTicks(ticks, -biasMinutes * 60 * kTicksPerSecond, &local)) return FALSE;
  FillSystemTime(local / kTicksPerDay + kDays1601, local % kTicksPerDay / 10'000, lpLocalTime);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  ULONGLONG x = FileTimeToU64(*a), y = FileTimeToU64(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime) {
  if (!lpSystemTime || !pvtime || lpSystemTime->wYear < 100 || lpSystemTime->wYear > 9999 ||
      !ValidClock(*lpSystemTime)) {
    return FALSE;
  }
  const SYSTEMTIME& st = *lpSystemTime;
  // Milliseconds are dropped: an OLE date holds whole seconds.
  double days = static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDaysOle);
  double fraction = static_cast<double>(SecondsOfDay(st)) / 86400.0;
  // Before 1899-12-30 the day counts backwards while the fraction still counts forwards.
  *pvtime = days < 0 ? days - fraction : days + fraction;
  return TRUE;
}

int VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME lpSystemTime) {
  // 0100-01-01 is -657434, 9999-12-31 ends before 2958466; NaN fails both comparisons.
  if (!lpSystemTime || !(vtime > -657435.0 && vtime < 2958466.0)) return FALSE;
  double whole = std::trunc(vtime);
  auto days = static_cast<std::int64_t>(whole);
  auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(vtime - whole) * 86400.0));
  if (seconds >= 86400) {  // rounded up to midnight: the next calendar day
    seconds -= 86400;
    days += 1;
  }
  std::int64_t civilDays = days + kDaysOle;
  CivilDate c = CivilFromDays(civilDays);
  if (c.year < 100 || c.year > 9999) return FALSE;
  FillSystemTime(civilDays, seconds * 1000, lpSystemTime);
  return TRUE;
}

void UnixTimeToFileTime(std::int64_t t, LPFILETIME pft) {
  // Unsigned arithmetic: exact for every time a FILETIME can hold, and no overflow beyond.
  ULONGLONG v = (static_cast<ULONGLONG>(t) + static_cast<ULONGLONG>(kUnixEpochSeconds)) *
                static_cast<ULONGLONG>(kTicksPerSecond);
  *pft = U64ToFileTime(v);
}

std::int64_t FileTimeToUnixTime(const FILETIME* pft) {
  return static_cast<std::int64_t>(FileTimeToU64(*pft) / static_cast<ULONGLONG>(kTicksPerSecond)) -
         kUnixEpochSeconds;
}
