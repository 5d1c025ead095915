// The administrator's event reporting: insertion strings drawn from one argument list, events
// in the event log with their type and strings, and the COM error information made from the
// event's message text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "com/combase.h"
#include "com/ptr.h"
#include "eventlog/eventlog.h"
#include "eventlog/message.h"
#include "quvira.h"
#include "qvadmin/module.h"
#include "win32/codepage.h"
#include "win32/module.h"
#include "temp_platform_root.h"

namespace {

// Checks how an event's format and arguments become insertion strings, and then a record in the
// event log or the error information of the calling thread, depending on whether _Module runs as a
// service. The fixture enters a temporary platform root for each test and clears the error
// information before and after it. Tests set m_bService themselves, and those that expect message
// text load the catalog first, since an event's text comes from there. The FormatInserts tests
// need none of this and run without the fixture.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-adm-rep");
    ASSERT_FALSE(root_.empty());
    // LogInfo puts this name in front of its text, so the service test below expects "qvadmin" as
    // the first string.
    LoadStringW(nullptr, IDS_SERVICENAME, _Module.m_szServiceName, 256);
    SetErrorInfo(0, nullptr);
  }
  void TearDown() override {
    // _Module outlives each test, so its catalog and service flag are reset here, which also
    // happens after an ASSERT has ended a test early.
    _Module.FreeMessageModule();
    _Module.m_bService = false;
    SetErrorInfo(0, nullptr);
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }
  static std::vector<eventlog::EventRecord> Events() {
    std::vector<eventlog::EventRecord> events;
    EXPECT_TRUE(eventlog::ReadEvents(u"Application", &events));
    return events;
  }
  static std::u16string ErrorText(GUID* iid = nullptr) {
    com::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info) return u"<none>";
    com::Bstr text;
    info->GetDescription(&text);
    if (iid) info->GetGUID(iid);
    return text.Get() ? std::u16string(text.Get(), text.Length()) : u"";
  }
  // Returns void because ASSERT_NE requires it; a failure leaves only this function, and the
  // calling test goes on.
  static void LoadCatalog() {
    _Module.m_hMessageModule = LoadLibraryExW(u"" QVADMIN_CATALOG, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(_Module.m_hMessageModule, nullptr);
  }
  std::string root_;
};

// The span points into the caller's braced list, which lives until the end of the full expression,
// long enough for FormatInserts to fill the result.
std::vector<std::u16string> Inserts(const WCHAR* fmt, std::initializer_list<win32::FmtArg> args) {
  std::vector<std::u16string> out;
  FormatInserts(fmt, std::span<const win32::FmtArg>(args.begin(), args.size()), &out);
  return out;
}

TEST(FormatInsertsTest, SubFormatsShareOneArgumentList) {
  struct Case {
    const WCHAR* fmt;
    std::vector<win32::FmtArg> args;
    std::vector<std::u16string> want;
  };
  // Each insert's format ends with a zero, and the literal's own terminator is the second zero
  // that ends the list. The literals are split before "0x" because "\00" would be read as one
  // octal escape and lose the digit. In the fourth case the unknown %y is copied and takes no
  // argument, so %s still gets "a" and %u gets 3.
  const Case cases[] = {
      {u"%s\0" u"0x%8.8X\0", {u"text", 0x80070005u}, {u"text", u"0x80070005"}},
      {u"%I64d\0%s\0", {static_cast<long long>(1) << 40, u"next"}, {u"1099511627776", u"next"}},
      {u"100%% of %u\0%ls\0", {7u, u"after"}, {u"100% of 7", u"after"}},
      {u"%y%s\0%u\0", {u"a", 3u}, {u"%ya", u"3"}},
      {u"%-5s|\0%05u\0", {u"ab", 42u}, {u"ab   |", u"00042"}},
      {u"%s\0" u"0x%8.8X (%s)\0", {u"scan", 0x80070005u, u"Access is denied."},
       {u"scan", u"0x80070005 (Access is denied.)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> out;
    size_t n = FormatInserts(c.fmt, std::span<const win32::FmtArg>(c.args), &out);
    EXPECT_EQ(n, c.want.size());
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatInsertsTest, ALongInsertIsCutAt1023Characters) {
  std::u16string longText(3000, u'x');
  auto out = Inserts(u"%s\0", {longText});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1023u);
}

TEST_F(ReporterTest, AsAServiceEventsReachTheEventLogWithTypeAndStrings) {
  _Module.m_bService = true;
  _Module.LogInfo(u"%s\0", u"Service started");
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_LOGON_FAILED, u"%s\0" u"0x%8.8X\0", u".\\ann", 0x8007052Eu);
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADED, nullptr);
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  // The type agrees with the severity in the top two bits of the id: a leading 0x4 is information,
  // a leading 0xC an error.
  EXPECT_EQ(events[0].event_id, 0x40040006u);
  EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].category, 1);
  EXPECT_EQ(events[0].source, u"Quvira");
  EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{u"qvadmin", u"Service started"}));
  EXPECT_EQ(events[1].event_id, 0xC004000Au);
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].strings, (std::vector<std::u16string>{u".\\ann", u"0x8007052E"}));
  EXPECT_EQ(events[2].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_TRUE(events[2].strings.empty());
}

TEST_F(ReporterTest, AsALocalServerAnErrorOnlyBecomesTheCallsErrorInformation) {
  _Module.m_bService = false;
  LoadCatalog();
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_LOGON_FAILED, u"%s\0" u"0x%8.8X\0", u"CORP\\ann", 0x8007052Eu);
  EXPECT_TRUE(Events().empty());
  GUID iid{};
  EXPECT_EQ(ErrorText(&iid), u"The logon of CORP\\ann failed with 0x8007052E.");
  EXPECT_TRUE(IsEqualGUID(iid, IID_IqAdmin));
}

TEST_F(ReporterTest, ErrorInformationKeepsTheEarlierDescriptionAndNeedsAnInterfaceAndAnError) {
  LoadCatalog();
  com::ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(u"D"));
  com::ComPtr<IErrorInfo> info;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  SetErrorInfo(0, info.Get());
  _Module.LogEvent(IID_IqServiceAdmin, QVADMIN_EVENT_LOAD_PROFILES, u"%ls\0" u"0x%8.8X\0", u"quviraX", 5u);
  EXPECT_EQ(ErrorText(), u"The profiles of the instance quviraX cannot be loaded (0x00000005).\n(D)");

  // No interface id, or an information event: nothing is set.
  _Module.LogEvent(GUID_NULL, QVADMIN_EVENT_LOAD_PROFILES, u"%ls\0" u"0x%8.8X\0", u"quviraX", 5u);
  EXPECT_EQ(ErrorText(), u"<none>");
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_SERVICE_CREATED, u"%s\0%s\0%u\0%s\0", u"q", u"a", 1u, u"auto");
  EXPECT_EQ(ErrorText(), u"<none>");
  // Without the message module no error information is made.
  _Module.FreeMessageModule();
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_LOGON_FAILED, u"%s\0" u"0x%8.8X\0", u"x", 1u);
  EXPECT_EQ(ErrorText(), u"<none>");
}

TEST_F(ReporterTest, TheMessageModuleIsNamedByTheEventSourceOrLiesBesideTheProgram) {
  std::filesystem::path folder = root_ + "/bin";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(QVADMIN_CATALOG, folder / "quviramsg.dll");
  SetProgramFolderForTesting(win32::FromUtf8(folder.string()));
  _Module.LoadMessageModule();
  EXPECT_NE(_Module.m_hMessageModule, nullptr);
  // Freed first, so that the null check below tests the second load and not the module left from
  // the first.
  _Module.FreeMessageModule();
  SetProgramFolderForTesting(u"/nonexistent");
  _Module.LoadMessageModule();
  EXPECT_EQ(_Module.m_hMessageModule, nullptr);
  SetProgramFolderForTesting(u"");
}

}  // namespace
