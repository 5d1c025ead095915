// The version of the mailbox program, read from the built file the way the administrator reads
// it, for the build of this tree and for a build with the next version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version/version.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

std::string VersionText(const char* path) {
  std::u16string file = win32::FromUtf8(path);
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  if (size == 0) return "error " + std::to_string(GetLastError());
  std::vector<BYTE> buf(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, buf.data())) return "error " + std::to_string(GetLastError());
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buf.data(), u"\\", reinterpret_cast<void**>(&info), &len)) return "";
  return win32::FormatToStringA("%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

TEST(QuviraVersion, EachBuildCarriesItsVersion) {
  EXPECT_EQ(VersionText(QV_QUVIRA), QV_VERSION_THIS);
  EXPECT_EQ(VersionText(QV_QUVIRA_NEXT), QV_VERSION_NEXT);
}

}  // namespace
