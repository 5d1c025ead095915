/*
 * Writes one property to the trace log: its id in hexadecimal, then the text of an 8-bit or
 * Unicode string, or just the type number for other types.
 */
#include "exchange/proplog.h"

#include "host/tracelog.h"

void LogPropValue(SPropValue* pValue) {
  const ULONG ulId = PROP_ID(pValue->ulPropTag);
  const ULONG ulType = PROP_TYPE(pValue->ulPropTag);
  switch (ulType) {
    case PT_STRING8:
      g_TraceLog.Write(2, u"PR_%x: \"%hs\"\n", ulId, pValue->Value.lpszA);
      break;
    case PT_UNICODE:
      g_TraceLog.Write(2, u"PR_%x: L\"%ls\"\n", ulId, pValue->Value.lpszW);
      break;
    default:
      g_TraceLog.Write(2, u"PR_%x: type: %d\n", ulId, static_cast<int>(ulType));
      break;
  }
}
