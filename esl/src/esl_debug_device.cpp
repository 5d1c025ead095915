// Trace devices. The debugger output goes to standard error with one write per text, so lines
// of this process never interleave with other output inside a line.
#include "esl/esl_debug_device.h"

#include <unistd.h>

#include <cstring>

#include "esl/esl_format.h"

// Carries trace text to a stdio stream or to standard error. The variadic printf packs its
// arguments and hands them to the device's vprintf. Neither vprintf here takes the device's lock:
// the caller brackets the calls that form one entry with lock and unlock.
int ESL_Debug_Device::printf(ESL_Debug_Device* device, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = device->vprintf(format, args);
  va_end(args);
  return result;
}

ESL_File_Debug_Device::ESL_File_Debug_Device(std::FILE* stream) : m_stream(stream), m_owns_stream(false) {
  InitializeCriticalSection(&m_lock);
}

// A null or empty path opens nothing; vprintf then writes nothing and returns 0.
ESL_File_Debug_Device::ESL_File_Debug_Device(const char* path)
    : m_stream(path != nullptr && *path != '\0' ? std::fopen(path, "w") : nullptr), m_owns_stream(true) {
  InitializeCriticalSection(&m_lock);
}

ESL_File_Debug_Device::~ESL_File_Debug_Device() {
  close();
  DeleteCriticalSection(&m_lock);
}

void ESL_File_Debug_Device::lock() { EnterCriticalSection(&m_lock); }

void ESL_File_Debug_Device::unlock() {
  // Flushed while the lock is still held, so a finished entry has left the stdio buffer before the
  // next writer starts.
  if (m_stream != nullptr) std::fflush(m_stream);
  LeaveCriticalSection(&m_lock);
}

int ESL_File_Debug_Device::vprintf(const char* format, va_list args) {
  if (m_stream == nullptr) return 0;
  return esl_vfprintf(m_stream, format, args);
}

bool ESL_File_Debug_Device::close() {
  EnterCriticalSection(&m_lock);
  bool ok = true;
  if (m_stream != nullptr) {
    ok = std::fflush(m_stream) == 0;
    // A borrowed stream such as stdout is only flushed and stays usable; an owned one is closed
    // and forgotten, so a second close finds nothing to do and returns true.
    if (m_owns_stream) {
      ok = std::fclose(m_stream) == 0 && ok;
      m_stream = nullptr;
    }
  }
  LeaveCriticalSection(&m_lock);
  return ok;
}

ESL_OS_Debug_Device::ESL_OS_Debug_Device() { InitializeCriticalSection(&m_lock); }

ESL_OS_Debug_Device::~ESL_OS_Debug_Device() { DeleteCriticalSection(&m_lock); }

void ESL_OS_Debug_Device::lock() { EnterCriticalSection(&m_lock); }

void ESL_OS_Debug_Device::unlock() { LeaveCriticalSection(&m_lock); }

int ESL_OS_Debug_Device::vprintf(const char* format, va_list args) {
  char text[1024];
  const int result = esl_vsnprintf(text, sizeof text, format, args);
  // Measured in the buffer, which holds at most 1023 characters of a longer text.
  const std::size_t length = std::strlen(text);
  if (length != 0) {
    // Errors of the debugger output are ignored.
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    static_cast<void>(written);
  }
  return result;
}
