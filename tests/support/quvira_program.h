// The quvira program as the end-to-end tests run it: a copy in the test's directory (so that its
// trace log, vrel.log beside it, is the test's), its debug run of an instance, and settings
// written to the machine's registry that fail the test when they cannot be written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "machine_settings.h"
#include "piped_program.h"

namespace testsupport {

inline void SetValue(const std::u16string& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
  ASSERT_EQ(WriteMachineValue(key, name, type, data, cb), ERROR_SUCCESS);
}
inline void SetText(const std::u16string& key, const WCHAR* name, const std::u16string& text) {
  ASSERT_EQ(WriteMachineText(key, name, text), ERROR_SUCCESS);
}
inline void SetDword(const std::u16string& key, const WCHAR* name, DWORD v) {
  ASSERT_EQ(WriteMachineDword(key, name, v), ERROR_SUCCESS);
}

// The trace log so far of the program copied into dir.
inline std::string TraceLog(const std::string& dir) {
  std::ifstream in(dir + "/vrel.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program's debug run of the instance, once it listens on port or wait_ms have passed (its
// start under a sanitizer on a loaded machine can be slow, and it logs on to its profiles first).
inline std::unique_ptr<ChildProgram> StartDebugRun(const std::string& program, const std::string& instance,
                                                   uint16_t port, int wait_ms = 60000) {
  auto q = std::make_unique<ChildProgram>(program, std::vector<std::string>{"-Debug", instance}, false);
  for (int i = 0; i < wait_ms / 10 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return q;
}

}  // namespace testsupport
