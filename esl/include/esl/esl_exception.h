// The exceptions of the support library and the RPC layer. They are plain classes without virtual
// operations, thrown by value and caught by reference; a catch of ESL_Exception catches every
// descendant. Copies share the message text (its reference count goes up by one).
#pragma once

#include <cstdarg>

#include "esl/esl_string.h"
#include "win32/types.h"

class ESL_Exception {
 public:
  // The message is the formatting engine's text for the format and the arguments.
  explicit ESL_Exception(const char* format, ...);

  // Read by catch sites.
  ESL_String message;

 protected:
  // An empty message (the shared empty string, nothing allocated); descendants fill it.
  ESL_Exception() = default;
  void format_va(const char* format, va_list args);
};

// A Win32 failure: the code is GetLastError at construction; the message is the caller's text,
// the code and the system's text for it, laid out by "%s, %d - %s" (or "%s, %d" without one).
class ESL_Win32_Error : public ESL_Exception {
 public:
  explicit ESL_Win32_Error(const char* format, ...);

  // Builds the message from the caller's formatted text and the code.
  void format_message(const ESL_String& text);

  DWORD code;
};

// Thrown by esl_malloc when the heap is exhausted; the message is empty.
class ESL_Out_Of_Memory : public ESL_Exception {
 public:
  ESL_Out_Of_Memory() = default;
};

// A socket failure with its Winsock error code; the message is laid out by "%s, error %u (%s)"
// from the formatted text, the code and the code's symbolic name (esl_wsa_error_name).
class Socket_Error : public ESL_Exception {
 public:
  // The code is WSAGetLastError at construction.
  explicit Socket_Error(const char* format, ...);
  Socket_Error(DWORD error_code, const char* format, ...);

  DWORD code;

 private:
  void build(const char* format, va_list args);
};
