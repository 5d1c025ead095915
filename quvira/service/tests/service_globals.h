// The test program's process: a temporary platform root with "LogEnabled" 1, and the trace
// log's file beside the test program.
#pragma once

#include <string>

namespace servicetest {
const std::string& Root();
std::string LogPath();
// The log's content from byte offset on.
std::string ReadLog(size_t offset = 0);
size_t LogSize();
}  // namespace servicetest
