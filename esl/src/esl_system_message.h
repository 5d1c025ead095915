// The system's text for a Win32 error code, in place of FormatMessageA with
// FORMAT_MESSAGE_FROM_SYSTEM (language neutral, default sublanguage, no inserts).
#pragma once

#include "win32/types.h"

// The text ends with the line break the system puts behind it; NULL when the code has no text.
const char* esl_system_message_text(DWORD code);
