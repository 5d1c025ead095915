// Exception construction: messages are built with the library's own formatting engine.
#include "esl/esl_exception.h"

#include "esl/esl_socket.h"
#include "esl_system_message.h"
#include "win32/errors.h"

// Builds exception messages from printf-style arguments. The plain type formats straight into its
// message, while the system and socket types first format the caller's text into a local string
// and then append the error code with its description or name. Where no code is passed in, the
// constructor reads the thread's last error before it formats.
ESL_Exception::ESL_Exception(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_va(format, args);
  va_end(args);
}

void ESL_Exception::format_va(const char* format, va_list args) { message.vprintf(format, args); }

// The code is read in the initializer list, ahead of text.vprintf, because later calls may
// overwrite the thread's last error.
ESL_Win32_Error::ESL_Win32_Error(const char* format, ...) : code(GetLastError()) {
  ESL_String text;
  va_list args;
  va_start(args, format);
  text.vprintf(format, args);
  va_end(args);
  format_message(text);
}

void ESL_Win32_Error::format_message(const ESL_String& text) {
  const char* system_text = esl_system_message_text(code);
  if (system_text != nullptr) {
    message.printf("%s, %d - %s", text.chars(), static_cast<int>(code), system_text);
    message.trim();  // drops the line break that ends the system's text
  } else {
    message.printf("%s, %d", text.chars(), static_cast<int>(code));
  }
}

Socket_Error::Socket_Error(const char* format, ...) : code(static_cast<DWORD>(WSAGetLastError())) {
  va_list args;
  va_start(args, format);
  build(format, args);
  va_end(args);
}

Socket_Error::Socket_Error(DWORD error_code, const char* format, ...) : code(error_code) {
  va_list args;
  va_start(args, format);
  build(format, args);
  va_end(args);
}

void Socket_Error::build(const char* format, va_list args) {
  ESL_String text;
  text.vprintf(format, args);
  message.printf("%s, error %u (%s)", text.chars(), static_cast<unsigned>(code), esl_wsa_error_name(code));
}
