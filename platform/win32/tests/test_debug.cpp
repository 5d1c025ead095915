// Debugger output: the text reaches standard error whole, as UTF-8, with nothing added.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/codepage.h"
#include "win32/debug.h"

namespace {

// Sends standard error to a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    const char* base = getenv("TMPDIR");
    m_path = std::string(base && *base ? base : "/tmp") + "/w32debugXXXXXX";
    int fd = mkstemp(m_path.data());
    EXPECT_GE(fd, 0);
    fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() {
    Restore();
    unlink(m_path.c_str());
  }
  std::string Text() {
    Restore();
    std::string out;
    FILE* f = fopen(m_path.c_str(), "rb");
    if (!f) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

 private:
  void Restore() {
    if (m_saved < 0) return;
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }
  std::string m_path;
  int m_saved = -1;
};

TEST(DebugOutput, TextsReachStandardErrorAsUtf8WithNothingAdded) {
  ASSERT_TRUE(win32::SetAnsiCodePage(CP_1252));
  CapturedStderr capture;
  OutputDebugStringW(u"Login::Logging on as .\\J\u00F6rg\n");
  OutputDebugStringW(nullptr);
  OutputDebugStringW(u"");
  OutputDebugStringA("narrow \xE9\x80");  // 1252: e acute, euro sign
  OutputDebugStringA(nullptr);
  OutputDebugStringW(u"\U0001F600");
  EXPECT_EQ(capture.Text(), "Login::Logging on as .\\J\xC3\xB6rg\nnarrow \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
