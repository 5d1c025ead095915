// Message boxes of a service: the journal entry, the line on standard error and the answer.
#include <gtest/gtest.h>

#include "eventlog/msgbox.h"
#include "journal_listener.h"

namespace {

// Calls MessageBoxW and checks its three effects: caption and text on captured standard error, the
// same as fields of a journal entry, and an answer returned without anyone pressing a button. The
// icon bits set the entry's priority and the default-button bits choose the answer. Where the
// journal is read, the listener is made before the call, so that the entry has somewhere to
// arrive.
TEST(MessageBox, TextAndCaptionGoToTheJournalAndStandardError) {
  JournalListener journal;
  ::testing::internal::CaptureStderr();
  int answer = MessageBoxW(nullptr, u"Couldn't open service manager\nsecond line", u"qvadmin", MB_OK | MB_ICONERROR);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(err, "qvadmin: Couldn't open service manager\nsecond line\n");
  auto fields = journal.Next();
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["MESSAGE"], "qvadmin: Couldn't open service manager\nsecond line");
  EXPECT_EQ((*fields)["MESSAGEBOX_CAPTION"], "qvadmin");
  EXPECT_EQ((*fields)["MESSAGEBOX_TEXT"], "Couldn't open service manager\nsecond line");
  EXPECT_EQ((*fields)["PRIORITY"], "3");
  EXPECT_FALSE((*fields)["SYSLOG_IDENTIFIER"].empty());
}

TEST(MessageBox, AnswersWithTheDefaultButton) {
  JournalListener journal;
  // Buttons count from one in their usual order: Yes, No, Cancel with MB_DEFBUTTON3 answers
  // IDCANCEL. Without an icon the priority is 5.
  struct Case {
    UINT type;
    int answer;
    const char* priority;
  } cases[] = {
      {MB_OK, IDOK, "5"},
      {MB_OKCANCEL | MB_ICONWARNING, IDOK, "4"},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL, "5"},
      {MB_YESNO | MB_ICONINFORMATION, IDYES, "6"},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL, "5"},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, u"text", nullptr, c.type), c.answer);
    // A null caption is shown as "Error".
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: text\n");
    auto fields = journal.Next();
    ASSERT_TRUE(fields);
    EXPECT_EQ((*fields)["PRIORITY"], c.priority);
  }
}

TEST(MessageBox, WithoutAJournalOnlyStandardErrorIsWritten) {
  // A socket path that does not exist makes the journal unreachable; the box must still answer.
  setenv("VELTRANE_JOURNAL_SOCKET", "/nonexistent/journal/socket", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"alone", u"cap", MB_OK), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cap: alone\n");
  setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
}

}  // namespace
