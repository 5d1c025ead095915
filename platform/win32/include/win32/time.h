// Tick count, wall clock and conversions between FILETIME, SYSTEMTIME, OLE DATE and Unix time.
// The tick count and the wall clock follow the test clock when it is enabled (win32/testclock.h).
#pragma once

#include "win32/types.h"

DWORD GetTickCount();  // milliseconds, 32 bits, wraps after about 49.7 days
ULONGLONG GetTickCount64();
// The 32-bit tick count at the resolution of the system's timer (a few milliseconds, as the tick
// count of the platform the system was written for has), cheaper to read than GetTickCount and
// never ahead of it; on the test clock it is GetTickCount. For time stamps that are compared in
// seconds, taken where every nanosecond counts (each queued event).
DWORD GetTickCountCoarse();
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpFileTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
// lpTimeZone null means the current zone (TZ of the process).
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* lpUniversalTime,
                                     LPSYSTEMTIME lpLocalTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// OLE automation dates: whole seconds (VariantTimeToSystemTime rounds to the nearest second,
// SystemTimeToVariantTime drops the milliseconds), range 100-01-01 to 9999-12-31; negative dates
// count days backwards with a positive time-of-day fraction (-1.25 is 1899-12-29 06:00).
int SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);  // TRUE on success
int VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME lpSystemTime);

// Unix seconds <-> FILETIME (the Unix epoch is FILETIME 116444736000000000). A 32-bit wire time
// is widened as signed by the caller: 0xFFFFFFFF is -1, one second before the epoch.
void UnixTimeToFileTime(std::int64_t t, LPFILETIME pft);
std::int64_t FileTimeToUnixTime(const FILETIME* pft);
inline ULONGLONG FileTimeToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
