/*
 * Unpacks the flag word of a voice message and converts Unix and OLE times to FILETIME.
 */
#include "kxlink/voice_data.h"

#include "win32/time.h"

VoiceDataFlags SplitVoiceDataFlags(WORD wFlags) {
  // 0x39 splits into 2 (bits 2-3), 1 (bits 0-1) and 3 (bits 4-7).
  return VoiceDataFlags{static_cast<LONG>((wFlags >> 2) & 0x3), static_cast<LONG>(wFlags & 0x3),
                        static_cast<LONG>((wFlags >> 4) & 0xF)};
}

void UnixTimeToFileTime(const LONGLONG* pSeconds, FILETIME* pft) {
  // Only the low 32 bits count, read as signed: 0xFFFFFFFF is one second before 1970.
  const LONGLONG t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<ULONGLONG>(*pSeconds) & 0xFFFFFFFFu));
  const LONGLONG ticks = (t + 11644473600LL) * 10000000LL;
  *pft = U64ToFileTime(static_cast<ULONGLONG>(ticks));
}

bool OleDateToFileTime(DATE date, FILETIME* pft) {
  *pft = FILETIME{0, 0};
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  st.wMilliseconds = 0;
  return SystemTimeToFileTime(&st, pft) != FALSE;
}
