// System texts of the Win32 error codes that this system meets, as the system words them.
#include "esl_system_message.h"

namespace {
// Turns an error code into a fixed text by walking a constant table of code and text pairs. The
// result points at a string literal, so it stays valid for the whole run and the caller must
// neither free nor change it.
struct System_Message {
  DWORD code;
  const char* text;
};

constexpr System_Message k_messages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
};
}  // namespace

const char* esl_system_message_text(DWORD code) {
  // The rows need no order, since the walk tests each until one matches; an unlisted code such as
  // 7 falls through to nullptr.
  for (const System_Message& message : k_messages)
    if (message.code == code) return message.text;
  return nullptr;
}
