// MessageBoxW for services: the journal and standard error instead of a window.
#include "eventlog/msgbox.h"

#include <cstdio>
#include <string>

#include "journal.h"
#include "win32/codepage.h"

// Shows no window and waits for no answer: it writes the caption and text to standard error, sends
// them to the journal with a priority taken from the icon bits, and returns the button that the
// style marks as the default. A null text becomes empty and a null caption becomes "Error".
int MessageBoxW(HWND /*hWnd*/, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string text = lpText ? win32::ToUtf8(lpText) : std::string();
  std::string caption = lpCaption ? win32::ToUtf8(lpCaption) : std::string("Error");
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  int priority = eventlog::kJournalNotice;
  switch (uType & 0xF0u) {
    case MB_ICONHAND:
      priority = eventlog::kJournalError;
      break;
    case MB_ICONEXCLAMATION:
      priority = eventlog::kJournalWarning;
      break;
    case MB_ICONASTERISK:
      priority = eventlog::kJournalInfo;
      break;
    default:
      break;
  }
  eventlog::SendToJournal({{"MESSAGE", caption + ": " + text},
                           {"PRIORITY", std::to_string(priority)},
                           {"SYSLOG_IDENTIFIER", eventlog::ProgramName()},
                           {"MESSAGEBOX_CAPTION", caption},
                           {"MESSAGEBOX_TEXT", text}});

  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},           {IDOK, IDCANCEL, IDCANCEL},         {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},      {IDYES, IDNO, IDNO},                {IDRETRY, IDCANCEL, IDCANCEL},
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
  };
  UINT kind = uType & 0x0Fu;
  if (kind >= std::size(kButtons)) return IDOK;
  UINT button = (uType >> 8) & 0x0Fu;
  // Rows for boxes with fewer than three buttons repeat their last one, so a default index past
  // the end still names a real button: style 0x104 picks row 4, column 1, IDNO.
  return kButtons[kind][button < 3 ? button : 2];
}
