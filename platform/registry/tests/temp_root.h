// A temporary platform root for one test: VELTRANE_ROOT points at a fresh directory, which is
// removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "temp_platform_root.h"

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-registry");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { testsupport::LeaveTempPlatformRoot(root_); }
  std::string root_;
};
