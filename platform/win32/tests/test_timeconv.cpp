// FILETIME, SYSTEMTIME, OLE DATE and Unix time conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "win32/errors.h"
#include "win32/time.h"

namespace {

// Checks conversions between calendar fields, day-based OLE dates, 100-nanosecond file times and
// Unix seconds, mostly with tables of matching values that are converted both ways where an
// inverse exists. SYSTEMTIME is the hub: OLE dates reach file times through it. St builds the
// inputs and leaves wDayOfWeek at zero, so weekdays are expected separately. The zone tests either
// change the process-wide TZ variable, which their fixture restores, or pass an explicit rule.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Does not look at wDayOfWeek. Milliseconds are checked even when the argument is omitted, and
// must then be zero.
void ExpectFields(const SYSTEMTIME& st, WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
  EXPECT_EQ(st.wYear, y);
  EXPECT_EQ(st.wMonth, mo);
  EXPECT_EQ(st.wDay, d);
  EXPECT_EQ(st.wHour, h);
  EXPECT_EQ(st.wMinute, mi);
  EXPECT_EQ(st.wSecond, s);
  EXPECT_EQ(st.wMilliseconds, ms);
}

// Weekdays count from 0 for Sunday to 6 for Saturday; day zero, 1899-12-30, is a Saturday.
struct DateCase {
  DATE date;
  SYSTEMTIME st;
  WORD dayOfWeek;
};

TEST(OleDate, ConvertsBothWaysByTheAutomationRules) {
  // The whole part counts days from 1899-12-30 with its sign, but the fraction is a time of day
  // that runs forward even for negative dates. So -1.25 is day -1, December 29, plus a quarter
  // day: 06:00, not 18:00 of the day before.
  const DateCase cases[] = {
      {0.0, St(1899, 12, 30), 6},
      {1.0, St(1899, 12, 31), 0},
      {-1.0, St(1899, 12, 29), 5},
      {-1.25, St(1899, 12, 29, 6, 0, 0), 5},
      {-1.75, St(1899, 12, 29, 18, 0, 0), 5},
      {0.5, St(1899, 12, 30, 12), 6},
      {25569.0, St(1970, 1, 1), 4},
      {25569.5, St(1970, 1, 1, 12), 4},
      {36526.0, St(2000, 1, 1), 6},
      {-657434.0, St(100, 1, 1), 5},
      {2958465.0, St(9999, 12, 31), 5},
      {2958465.0 + 86399.0 / 86400.0, St(9999, 12, 31, 23, 59, 59), 5},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.date);
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
    ExpectFields(st, c.st.wYear, c.st.wMonth, c.st.wDay, c.st.wHour, c.st.wMinute, c.st.wSecond);
    EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
    DATE back = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &back));
    // The tolerance is in days: 1e-9 is about 86 microseconds, far below the one-second
    // resolution.
    EXPECT_NEAR(back, c.date, 1e-9);
  }
}

TEST(OleDate, RoundsToTheNearestSecond) {
  SYSTEMTIME st{};
  ASSERT_TRUE(VariantTimeToSystemTime(25569.5 + 0.4 / 86400, &st));
  ExpectFields(st, 1970, 1, 1, 12, 0, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(25569.5 + 0.6 / 86400, &st));
  ExpectFields(st, 1970, 1, 1, 12, 0, 1);
  // Half a second before midnight rounds into the next day, also before 1899-12-30.
  ASSERT_TRUE(VariantTimeToSystemTime(25569.0 - 0.3 / 86400, &st));
  ExpectFields(st, 1970, 1, 1, 0, 0, 0);
  // Day -1 is December 29 and 86399.7 seconds round to 86400, a full day, so the carry has to move
  // forward to December 30 although the number is negative.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - 86399.7 / 86400, &st));
  ExpectFields(st, 1899, 12, 30, 0, 0, 0);
  // Milliseconds of a SYSTEMTIME are dropped.
  SYSTEMTIME withMs = St(1970, 1, 1, 12, 0, 0, 999);
  DATE d = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
  EXPECT_DOUBLE_EQ(d, 25569.5);
}

TEST(OleDate, RejectsDatesOutsideTheRange) {
  SYSTEMTIME st{};
  // The valid days run from -657434 (0100-01-01) to 2958465 (9999-12-31). The range has to hold
  // after rounding too: 86399.6 seconds into the last day become midnight of the year 10000.
  const DATE bad[] = {-657435.0, -657434.0 - 1.0 / 86400 * 0.6 - 1.0, 2958466.0,
                      2958465.0 + 86399.6 / 86400,  // rounds to 10000-01-01
                      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300};
  for (DATE d : bad) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(VariantTimeToSystemTime(d, &st));
  }
  // Each entry breaks one rule, mostly by a single step: 2001 has no February 29, and hour 24,
  // minute 60 and second 60 are refused, not carried over.
  const SYSTEMTIME invalid[] = {St(99, 12, 31), St(10000, 1, 1), St(2001, 2, 29), St(2000, 13, 1), St(2000, 0, 1),
                                St(2000, 1, 0),  St(2000, 1, 1, 24), St(2000, 1, 1, 0, 60), St(2000, 1, 1, 0, 0, 60)};
  for (const SYSTEMTIME& s : invalid) {
    DATE d = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&s, &d)) << s.wYear << "-" << s.wMonth << "-" << s.wDay;
  }
  // 2000 is divisible by 400 and so a leap year, the counterpart to the refused 2001 date.
  SYSTEMTIME leap = St(2000, 2, 29);
  DATE d = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&leap, &d));
}

TEST(FileTime, MatchesKnownInstants) {
  struct Case {
    SYSTEMTIME st;
    ULONGLONG ft;
  };
  // File times count 100-nanosecond ticks from 1601-01-01. Noon on 1970-01-01 is 43200 seconds
  // later than midnight, which adds 432000000000 to 116444736000000000.
  const Case cases[] = {
      {St(1601, 1, 1), 0},
      {St(1970, 1, 1), 116444736000000000ull},
      {St(1970, 1, 1, 12), 116445168000000000ull},
      {St(1969, 12, 31, 23, 59, 59), 116444735990000000ull},
      {St(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull},
      {St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(FileTimeToU64(ft), c.ft) << c.st.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    ExpectFields(back, c.st.wYear, c.st.wMonth, c.st.wDay, c.st.wHour, c.st.wMinute, c.st.wSecond,
                 c.st.wMilliseconds);
  }
  SYSTEMTIME st{};
  FILETIME epoch = U64ToFileTime(116444736000000000ull);
  ASSERT_TRUE(FileTimeToSystemTime(&epoch, &st));
  EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
}

TEST(FileTime, RejectsInvalidSystemTimesAndOutOfRangeValues) {
  // 1600-12-31 is the day before the first tick, 1900 is no leap year because 400 does not divide
  // it, and April has 30 days.
  const SYSTEMTIME invalid[] = {St(1600, 12, 31), St(30828, 1, 1), St(1900, 2, 29), St(2000, 4, 31),
                                St(2000, 1, 1, 0, 0, 0, 1000)};
  for (const SYSTEMTIME& s : invalid) {
    FILETIME ft{};
    // Cleared in each round, so the error code must come from this very call.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&s, &ft)) << s.wYear;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The first value with the top bit set, negative if read as a signed number.
  FILETIME tooBig = U64ToFileTime(0x8000000000000000ull);
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
}

TEST(FileTime, OleDateOfAVoiceMailBecomesItsFileTime) {
  SYSTEMTIME st{};
  ASSERT_TRUE(VariantTimeToSystemTime(25569.5, &st));
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 116445168000000000ull);
}

TEST(UnixTime, ConvertsWireTimesExactly) {
  struct Case {
    std::int64_t t;
    ULONGLONG ft;
  };
  // A file time is 116444736000000000 plus seconds times 10000000, so -1 gives 116444735990000000.
  // The casts to 32 bits sign-extend the wire value; without them 0xFFFFFFFF would mean 4294967295
  // seconds. The last entry reaches back exactly to tick zero.
  const Case cases[] = {
      {0, 116444736000000000ull},
      {static_cast<std::int32_t>(0xFFFFFFFFu), 116444735990000000ull},  // a 32-bit -1 on the wire
      {0x7FFFFFFF, 116444736000000000ull + 0x7FFFFFFFull * 10000000ull},
      {static_cast<std::int32_t>(0x80000000u), 116444736000000000ull - 0x80000000ull * 10000000ull},
      {-11644473600, 0},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    UnixTimeToFileTime(c.t, &ft);
    EXPECT_EQ(FileTimeToU64(ft), c.ft) << c.t;
    EXPECT_EQ(FileTimeToUnixTime(&ft), c.t);
  }
}

TEST(FileTime, ComparesAsSixtyFourBitValues) {
  // The two values are neighbours, but the low half of a is all ones and that of b is zero. Only a
  // comparison that ranks the high half first puts them in order.
  FILETIME a = U64ToFileTime(0x00000001FFFFFFFFull), b = U64ToFileTime(0x0000000200000000ull);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

// TZ belongs to the whole process, so it is saved before each test and put back afterwards;
// otherwise a zone set here would leak into later tests.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the pointer from getenv may not survive the setenv in Zone.
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the old rule until tzset reads the variable again.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Tells a variable that was not set from one that was set but empty; the first has to be removed
  // again, not written.
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalTime, FollowsTheProcessZoneIncludingDaylightTime) {
  // POSIX zone strings count hours west of Greenwich, so -1 is one hour ahead of UTC. Daylight
  // time runs from the last Sunday of March to the last Sunday of October.
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  SYSTEMTIME winter = St(2014, 1, 15, 12), summer = St(2014, 7, 15, 12), local{};
  // A null zone selects the process zone: 12:00 UTC becomes 13:00 in January and 14:00 in July.
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &local));
  ExpectFields(local, 2014, 1, 15, 13, 0, 0);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
  ExpectFields(local, 2014, 7, 15, 14, 0, 0);

  FILETIME utc{}, lft{}, back{};
  ASSERT_TRUE(SystemTimeToFileTime(&summer, &utc));
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &lft));
  EXPECT_EQ(FileTimeToU64(lft) - FileTimeToU64(utc), 2ull * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
  EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(utc));
}

TEST_F(LocalTime, AppliesAnExplicitZoneRule) {
  // UTC-5 with daylight time from the second Sunday of March 02:00 to the first Sunday of
  // November 02:00 (2014: March 9 and November 2).
  TIME_ZONE_INFORMATION tz{};
  // Biases are minutes to add to local time to get UTC: 300 is UTC-5, and 300 - 60 = 240 makes
  // daylight time UTC-4.
  tz.Bias = 300;
  tz.DaylightBias = -60;
  // A zero year makes this a yearly rule, with fields in the order year, month, weekday, day,
  // hour. The day is then an occurrence: 3, 0, 2, 2 is March, Sunday, the second one, 02:00.
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
  tz.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  };
  // Each change is given in the local time valid before it: 02:00 at UTC-5 is 07:00 UTC in March,
  // 02:00 at UTC-4 is 06:00 UTC in November. The hour from 01:00 therefore occurs twice in
  // November.
  const Case cases[] = {
      {St(2014, 3, 9, 6, 59), St(2014, 3, 9, 1, 59)},   // just before the change
      {St(2014, 3, 9, 7, 0), St(2014, 3, 9, 3, 0)},     // clocks jump to 03:00
      {St(2014, 11, 2, 5, 59), St(2014, 11, 2, 1, 59)},  // still daylight time
      {St(2014, 11, 2, 6, 0), St(2014, 11, 2, 1, 0)},    // back to standard time
      {St(2014, 1, 1, 0, 0), St(2013, 12, 31, 19, 0)},
  };
  for (const Case& c : cases) {
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &c.utc, &local));
    ExpectFields(local, c.local.wYear, c.local.wMonth, c.local.wDay, c.local.wHour, c.local.wMinute, 0);
  }
  // A southern zone: daylight time spans the turn of the year.
  TIME_ZONE_INFORMATION south{};
  south.Bias = -600;
  south.DaylightBias = -60;
  // Daylight time starts in October and ends in April, so the start month is greater than the end
  // month and a plain between-test would fail. January gets 600 + 60 minutes, hour 11; July gets
  // 600, hour 10.
  south.DaylightDate = SYSTEMTIME{0, 10, 0, 1, 2, 0, 0, 0};
  south.StandardDate = SYSTEMTIME{0, 4, 0, 1, 3, 0, 0, 0};
  SYSTEMTIME january = St(2014, 1, 10, 0), july = St(2014, 7, 10, 0), local{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&south, &january, &local));
  EXPECT_EQ(local.wHour, 11);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&south, &july, &local));
  EXPECT_EQ(local.wHour, 10);
}

}  // namespace
