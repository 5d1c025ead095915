// Registration of the program's type library QUVIRALib: the library's key under TypeLib with
// its version, help text, program file and flags, and a key under Interface for each of its
// interfaces that names the library.
#pragma once

#include "win32/types.h"

HRESULT RegisterQuviraTypeLib();
// Removes what RegisterQuviraTypeLib wrote; missing keys are no failure.
HRESULT UnregisterQuviraTypeLib();
