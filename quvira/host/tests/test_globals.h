// What the host's tests share: the process globals live on a temporary platform root with
// "LogEnabled" = 1 (so every trace line's formatting runs), and small file helpers.
#pragma once

#include <string>

#include "win32/types.h"

namespace hosttest {
// The temporary platform root of this test process.
const std::string& Root();
// The directory of the test program (where the trace log and the dumps folder go).
std::string ProgramDir();
// Sets "LogEnabled" under the product key to the given bytes and type; a null data deletes it.
void SetLogEnabled(DWORD dwType, const void* pData, DWORD cbData);
std::string ReadFile(const std::string& path);
}  // namespace hosttest
