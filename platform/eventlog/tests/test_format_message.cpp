// FormatMessageW over a catalog compiled by msgcat, the system's texts and strings: inserts and
// their formats, escapes, widths, buffers, and the faults of modules and arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/message.h"
#include "test_messages.h"
#include "win32/codepage.h"

namespace {

// Renders messages through FormatMessageW from a module, the system's table and a literal string,
// and compares the whole text or the error code. The fixture opens the catalog before a test and
// frees it afterwards; its helper makes the call, frees the allocated text and folds a failure
// into "error N", so that good and bad outcomes fit in one table. Arguments travel as an array of
// pointer-sized values holding a number or the address of a text, which must outlive the call. The
// last test turns to what LoadLibraryExW refuses.
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER;

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(win32::FromUtf8(QV_TEST_CATALOG).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
  }

  // The text as FormatMessageW allocates it, or "error N".
  static std::u16string Format(DWORD flags, LPCVOID source, DWORD id, const std::vector<DWORD_PTR>& args) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call takes the address of this pointer in place of a
    // buffer, and 128 is a least size, not a limit. Callers must pass that flag, or the text would
    // be written over the pointer itself.
    WCHAR* text = nullptr;
    DWORD n = FormatMessageW(flags, source, id, 0, reinterpret_cast<LPWSTR>(&text), 128,
                             args.empty() ? nullptr : reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args.data())));
    if (n == 0) return u"error " + win32::FromUtf8(std::to_string(GetLastError()));
    std::u16string s(text, n);
    EXPECT_EQ(text[n], 0);
    LocalFree(text);
    return s;
  }

  static DWORD_PTR W(const char16_t* s) { return reinterpret_cast<DWORD_PTR>(s); }

  HMODULE module_ = nullptr;
};

// The first insert itself holds %1, %n and %%. Scanning the output a second time would put the
// name inside itself, break the line and shrink %% to one sign.
TEST_F(Catalog, InsertsAreFilledOnceAndTheirOwnPercentSignsStay) {
  // The inserts as the event reporter builds them: the strings, then ten "(unspecified)".
  std::vector<DWORD_PTR> args = {W(u"CORP\\%1user%n%%"), W(u"0x80070005")};
  for (int i = 0; i < 10; ++i) args.push_back(W(u"(unspecified)"));
  struct Case {
    // The width is the low byte of the flags. The full mask turns soft breaks into blanks, so
    // "failed\r\nwith" reads "failed with" and the closing break ends as one blank; 0 keeps the
    // breaks of the catalog.
    DWORD width;
    std::u16string text;
  } cases[] = {
      {FORMAT_MESSAGE_MAX_WIDTH_MASK, u"qvadmin: The logon of CORP\\%1user%n%% failed with 0x80070005. "},
      {0, u"qvadmin: The logon of CORP\\%1user%n%% failed\r\nwith 0x80070005.\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(kFromModule | c.width, module_, TEST_MSG_LOGON_FAILED, args), c.text);
  }
}

TEST_F(Catalog, EscapesFormatsAndWidths) {
  struct Case {
    const char* name;
    DWORD id;
    DWORD width;
    // An entry is read as its insert's format says: 255 under !x! gives ff, 7 under !+d! gives +7,
    // and "ab" under !-6s! is padded on the right to six. The case with twelve entries shows that
    // %12 is one insert, not %1 followed by a 2.
    std::vector<DWORD_PTR> args;
    // Wrapping at 10 keeps "three four", which is exactly 10 long, but breaks before "three",
    // since "one two three" needs 13. At 4, "replaced." is cut into "repl", "aced" and ".".
    std::u16string text;
  } cases[] = {
      {"hard line break survives the width mask", TEST_MSG_TWO_LINES, FORMAT_MESSAGE_MAX_WIDTH_MASK,
       {W(u"a"), W(u"b"), 0xFF}, u"First line\r\nSecond line 000000FF, 100% done. "},
      {"insert formats, %0 ends the text", TEST_MSG_FORMATS, 0,
       {W(u"ab"), 42, u'Z', reinterpret_cast<DWORD_PTR>("narrow"), static_cast<DWORD_PTR>(-5), 7, 255},
       u"[ab    ] [42] [Z] [narrow] [-5] [+7] [ff]"},
      {"two-digit insert and escapes", TEST_MSG_TWELVE, 0,
       {W(u"one"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, W(u"twelve")},
       u"twelve and one, \t tab \r cr ! bang   space\r\n"},
      {"width 10 wraps at blanks", TEST_MSG_WRAPPED, 10, {}, u"one two\r\nthree four\r\nfive six\r\nseven\r\neight "},
      {"width 4 cuts a word longer than the width", TEST_MSG_NO_INSERTS, 4, {},
       u"The\r\nprog\r\nram\r\nfile\r\nwas\r\nrepl\r\naced\r\n. "},
      {"no inserts needs no arguments", TEST_MSG_NO_INSERTS, 0, {}, u"The program file was replaced.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(kFromModule | c.width, module_, c.id, c.args), c.text);
  }
}

TEST_F(Catalog, InsertsAreCopiedAsWrittenWhenIgnored) {
  // No arguments are needed when inserts are left alone, yet the closing %0 is still obeyed: it is
  // absent from the text and no line break follows.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   module_, TEST_MSG_FORMATS, {}),
            u"[%1!-6s!] [%2!u!] [%3!c!] [%4!hs!] [%5!I64d!] [%6!+d!] [%7!x!]");
}

TEST_F(Catalog, FaultsOfModulesIdsAndArguments) {
  std::vector<DWORD_PTR> args = {W(u"x"), W(u"y")};
  EXPECT_EQ(Format(kFromModule, module_, 0x12345678, args), u"error 317");  // ERROR_MR_MID_NOT_FOUND
  EXPECT_EQ(Format(kFromModule, reinterpret_cast<HMODULE>(&args), TEST_MSG_SERVICE_STATE, args), u"error 6");
  // Inserts without an argument array.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, module_, TEST_MSG_SERVICE_STATE, {}),
            u"error 87");
  EXPECT_EQ(Format(kFromModule, module_, TEST_MSG_SERVICE_STATE, {}), u"error 87");
  // No source, or a string together with a module.
  EXPECT_EQ(Format(FORMAT_MESSAGE_ALLOCATE_BUFFER, module_, TEST_MSG_SERVICE_STATE, args), u"error 87");
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"x", 0,
                   {}),
            u"error 87");

  // A freed catalog is gone.
  HMODULE second = LoadLibraryExW(win32::FromUtf8(QV_TEST_CATALOG).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(second, nullptr);
  // Two loads of one file must yield different handles; otherwise freeing the second could pull
  // the fixture's module away, and the checks below would prove nothing.
  ASSERT_NE(second, module_);
  EXPECT_EQ(Format(kFromModule, second, TEST_MSG_SERVICE_STATE, args), u"x: y\r\n");
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(Format(kFromModule, second, TEST_MSG_SERVICE_STATE, args), u"error 6");
  EXPECT_FALSE(FreeLibrary(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Catalog, CallersBufferMustHoldTheTextAndItsTerminator) {
  DWORD_PTR args[] = {W(u"ab"), W(u"cd")};
  auto* va = reinterpret_cast<va_list*>(args);
  WCHAR buf[8];
  const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // "ab: cd\r\n" is 8 characters.
  EXPECT_EQ(FormatMessageW(flags, module_, TEST_MSG_SERVICE_STATE, 0, buf, 8, va), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Nine holds the 8 characters and the zero; the return value counts 8.
  WCHAR fits[9];
  EXPECT_EQ(FormatMessageW(flags, module_, TEST_MSG_SERVICE_STATE, 0, fits, 9, va), 8u);
  EXPECT_EQ(std::u16string(fits), u"ab: cd\r\n");
}

TEST_F(Catalog, SystemTextsOfWin32CodesAndHresults) {
  const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  struct Case {
    DWORD flags;
    // An HRESULT with 0x8007 in its upper half is looked up by its lower half: 0x80070005 gives
    // code 5 and 0x800706BA gives 1722.
    DWORD id;
    std::u16string text;
  } cases[] = {
      {sys, 5, u"Access is denied.\r\n"},
      {sys | FORMAT_MESSAGE_MAX_WIDTH_MASK, 0x80070005, u"Access is denied. "},
      {sys, 0x80004005, u"Unspecified error\r\n"},
      {sys, 0x80040154, u"Class not registered\r\n"},
      {sys, 0x800706BA, u"The RPC server is unavailable.\r\n"},
      {sys, 1060, u"The specified service does not exist as an installed service.\r\n"},
      {sys, 0x12345, u"error 317"},
      {sys | FORMAT_MESSAGE_IGNORE_INSERTS, 317,
       u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Format(c.flags, nullptr, c.id, {}), c.text);
  }
  // A module first, then the system.
  EXPECT_EQ(Format(sys | FORMAT_MESSAGE_FROM_HMODULE, module_, 2, {}), u"The system cannot find the file specified.\r\n");
}

TEST(FormatString, InsertsOfAStringFormat) {
  // The "%2" inside the first insert must stay as text, while the one in the format takes the 5.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"%2 stays"), 5};
  WCHAR* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           u"%1 costs %2!u!%%", 0, 0, reinterpret_cast<LPWSTR>(&text), 0,
                           reinterpret_cast<va_list*>(args));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(text, n), u"%2 stays costs 5%");
  LocalFree(text);
}

TEST(LoadLibrary, OnlyCatalogsLoadAndOnlyAsDataFiles) {
  struct Case {
    std::u16string path;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {u"/nonexistent/quviramsg.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
      {win32::FromUtf8(QV_TEST_CATALOG), 0, ERROR_NOT_SUPPORTED},
      {u"/proc/self/exe", LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {u"/", LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {u"", LOAD_LIBRARY_AS_DATAFILE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::ToUtf8(c.path));
    // Clears the code of the case before: two neighbours expect ERROR_BAD_EXE_FORMAT, and a stale
    // value would pass for the second.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
