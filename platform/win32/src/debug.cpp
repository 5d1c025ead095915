// Debugger output on standard error.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "win32/codepage.h"
#include "win32/debug.h"

namespace {

// One write where the system takes the whole text at once, so lines of several threads do not mix.
void WriteOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody to tell: the text is dropped, as without a debugger
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString || !*lpOutputString) return;
  WriteOut(win32::ToUtf8(lpOutputString));
}

void OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString || !*lpOutputString) return;
  WriteOut(win32::ToUtf8(win32::FromAnsi(lpOutputString)));
}
