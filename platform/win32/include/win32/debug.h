// Text for a debugger: with no debugger to take it, the text goes to the process's standard
// error (the service log), as UTF-8, in one write and unchanged otherwise (no line end is added).
#pragma once

#include "win32/types.h"

void OutputDebugStringW(LPCWSTR lpOutputString);  // null writes nothing
void OutputDebugStringA(LPCSTR lpOutputString);   // ANSI code page text
