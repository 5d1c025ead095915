// Trace of one MAPI property that a step did not expect: a level 2 line of the trace log naming
// the property by its identifier, with its text for 8-bit and wide strings, else its type.
#pragma once

#include "mapi/types.h"

void LogPropValue(SPropValue* pValue);
