// Output devices of the trace manager: the debugger output (here the process's standard error,
// one write per line), the standard output or error stream, or a file. Every device starts
// disabled; the trace manager serialises all writes and takes the device lock inside its own.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "win32/sync.h"

class ESL_Debug_Device {
 public:
  virtual ~ESL_Debug_Device() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual int vprintf(const char* format, va_list args) = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual bool is_enabled() = 0;
  // Called when the library stops.
  virtual void shutdown() = 0;
  virtual bool is_open() { return true; }
  virtual bool close() { return true; }

  static int printf(ESL_Debug_Device* device, const char* format, ...);
};

// Writes through esl_vfprintf to a C stream; unlock flushes the stream.
class ESL_File_Debug_Device : public ESL_Debug_Device {
 public:
  // On standard output or standard error (not owned).
  explicit ESL_File_Debug_Device(std::FILE* stream);
  // On a file opened for writing as text and truncated (owned); a failed open leaves no stream,
  // and the device can then never be enabled.
  explicit ESL_File_Debug_Device(const char* path);
  ~ESL_File_Debug_Device() override;
  ESL_File_Debug_Device(const ESL_File_Debug_Device&) = delete;
  ESL_File_Debug_Device& operator=(const ESL_File_Debug_Device&) = delete;

  void lock() override;
  void unlock() override;
  int vprintf(const char* format, va_list args) override;
  void set_enabled(bool enabled) override { m_enabled = enabled; }
  bool is_enabled() override { return m_stream != nullptr && m_enabled; }
  void shutdown() override {}
  bool is_open() override { return m_stream != nullptr; }
  // Flushes; an owned stream is also closed and forgotten. True when that succeeded or there was
  // no stream.
  bool close() override;

 private:
  CRITICAL_SECTION m_lock;
  std::FILE* m_stream;
  bool m_owns_stream;
  bool m_enabled = false;
};

// The debugger output: each text is formatted into 1024 bytes (longer texts are cut) and written
// to standard error in one write.
class ESL_OS_Debug_Device : public ESL_Debug_Device {
 public:
  ESL_OS_Debug_Device();
  ~ESL_OS_Debug_Device() override;
  ESL_OS_Debug_Device(const ESL_OS_Debug_Device&) = delete;
  ESL_OS_Debug_Device& operator=(const ESL_OS_Debug_Device&) = delete;

  void lock() override;
  void unlock() override;
  int vprintf(const char* format, va_list args) override;
  void set_enabled(bool enabled) override { m_enabled = enabled; }
  bool is_enabled() override { return m_enabled; }
  void shutdown() override {}

 private:
  CRITICAL_SECTION m_lock;
  bool m_enabled = false;
};

// Replaces how the manager makes a device from its name (NULL result: the built-in devices).
using ESL_Debug_Device_Factory = ESL_Debug_Device* (*)(const char* name);
