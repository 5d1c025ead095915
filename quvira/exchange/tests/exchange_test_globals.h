// What the connector's tests share: the process globals on a temporary platform root with
// "LogEnabled" = 1, and the trace lines written since a mark.
#pragma once

#include <string>
#include <vector>

namespace extest {
// The temporary platform root of this test process.
const std::string& Root();
// A fresh temporary directory under the root.
std::string MakeTempDir(const std::string& name);
// The size of the trace log now; lines written after it are read with TraceSince.
size_t TraceMark();
// The texts of the trace lines written since the mark (time stamp and thread id removed).
std::vector<std::string> TraceSince(size_t mark);
}  // namespace extest
