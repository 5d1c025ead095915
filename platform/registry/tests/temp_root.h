// A temporary platform root for one test: VELTRANE_ROOT points at a fresh directory, which is
// removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "win32/root.h"

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Readable by other accounts, as the platform root is.
    chmod(root_.c_str(), 0755);
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    win32::ResetPlatformRootForTests();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("VELTRANE_ROOT");
    win32::ResetPlatformRootForTests();
  }
  std::string root_;
};
