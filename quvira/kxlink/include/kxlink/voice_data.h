// The fields of voice data as the KX peers deliver them: the flags word of the XRPC peer and the
// two forms of the received time (Unix seconds from the XRPC peer, an OLE DATE from the COM peer).
#pragma once

#include "win32/types.h"

struct VoiceDataFlags {
  LONG nImportance;   // tagMSG_IMPORTANCE, bits 2 to 3
  LONG nSensitivity;  // tagMSG_SENSITIVITY, bits 0 to 1
  LONG nMsgType;      // tagMSG_TYPE, bits 4 to 7
};
VoiceDataFlags SplitVoiceDataFlags(WORD wFlags);

// The low 32 bits of the count are seconds since 1970-01-01 00:00:00 UTC as a signed number, so a
// wire time of 0xFFFFFFFF is one second before the epoch.
void UnixTimeToFileTime(const LONGLONG* pSeconds, FILETIME* pft);

// The DATE is taken as UTC and rounded to the nearest second. A date outside 100-01-01 to
// 9999-12-31 gives FILETIME 0 and false.
bool OleDateToFileTime(DATE date, FILETIME* pft);
