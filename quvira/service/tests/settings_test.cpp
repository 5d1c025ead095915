// Instance settings from the registry: the port, the class ids that replace the built-in ones,
// and what a missing key, a malformed class id or a port of another type leave in place.
#include <gtest/gtest.h>

#include <string>

#include "com/combase.h"
#include "host/module.h"
#include "quvira.h"
#include "qvadmin.h"
#include "registry/registry.h"
#include "service/servicehost.h"
#include "service_globals.h"
#include "xrpc/xrpc_server.h"

namespace {

// Checks how LoadInstanceSettings turns the registry values of an instance into the module's port,
// the object map's class ids and the listener's limits. Each test gets an instance name of its
// own, writes values below that instance's key, loads, and then looks at the globals and at the
// log written since SetUp. Without any write the key does not exist, which is a case of its own.
// The object map is reset before and after each test because the class ids in it are shared by the
// process.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetObjectMap();
    // The counter gives "seta", "setb" and so on, so no test meets a key that an earlier one
    // created.
    m_instance = u"set" + std::u16string(1, static_cast<char16_t>(u'a' + s_counter++));
    std::u16string(m_instance).copy(_Module.m_szServiceName, m_instance.size());
    // copy adds no terminator, and a longer name from an earlier test could otherwise show behind
    // this one.
    _Module.m_szServiceName[m_instance.size()] = 0;
    m_logStart = servicetest::LogSize();
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + m_instance).c_str());
    ResetObjectMap();
  }
  // The size is in bytes with the terminator: "3000" takes (4 + 1) * 2 = 10.
  void SetText(const WCHAR* name, const std::u16string& value) {
    HKEY k = Key();
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(k);
  }
  // Leaves type and size to the caller, for values that the loader must turn down as well as for
  // proper DWORDs.
  void SetRaw(const WCHAR* name, DWORD type, const void* data, DWORD cb) {
    HKEY k = Key();
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), cb);
    RegCloseKey(k);
  }
  // Creates the key if it is missing, so the first write of a test is what makes the instance
  // known. The caller closes the handle. EXPECT_EQ is used because ASSERT_EQ cannot stand in a
  // function that returns a value.
  HKEY Key() {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + m_instance).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    return k;
  }
  std::string Log() { return servicetest::ReadLog(m_logStart); }

  static inline int s_counter = 0;
  std::u16string m_instance;
  size_t m_logStart = 0;
};

// The binary form of the id that the tests write as text.
const CLSID kOther = QV_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

TEST_F(SettingsTest, MissingKeyKeepsPort2000AndTheBuiltInClassIds) {
  // A value other than the default, so that the 2000 below must have been set by the load.
  _Module.m_nPort = 1;
  // The result is 1 when the instance's key cannot be opened. With a key it is 0, even if every
  // value in it is ignored.
  EXPECT_EQ(_Module.LoadInstanceSettings(), 1);
  EXPECT_EQ(_Module.m_nPort, 2000);
  EXPECT_EQ(ObjectMap()[kKxConnectorEntry].clsid, CLSID_KxConnector);
  EXPECT_NE(Log().find("Unable to open Software\\TARVIX\\Veltrane\\Services\\" +
                       std::string(m_instance.begin(), m_instance.end())),
            std::string::npos);
}

TEST_F(SettingsTest, ClassIdsAndPortReplaceTheBuiltInValues) {
  SetText(u"KxClass", u"{11111111-2222-3333-4444-555555555555}");
  // All three settings get the same id, so one loop can compare the whole object map with kOther.
  SetText(u"ManagerClass", u"{11111111-2222-3333-4444-555555555555}");
  SetText(u"AdminClass", u"{11111111-2222-3333-4444-555555555555}");
  DWORD port = 24613;
  SetRaw(u"Port", REG_DWORD, &port, sizeof port);
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(_Module.m_nPort, 24613);
  for (size_t i = 0; i < kObjectMapSize; ++i) EXPECT_EQ(ObjectMap()[i].clsid, kOther) << i;
  const std::string log = Log();
  // The line ends are part of the check: this message is searched with one line break, the next
  // two with an empty line after them.
  EXPECT_NE(log.find("AdminClass set to {11111111-2222-3333-4444-555555555555}\r\n"), std::string::npos);
  EXPECT_NE(log.find("ManagerClass set to {11111111-2222-3333-4444-555555555555}\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find("KxClass set to {11111111-2222-3333-4444-555555555555}\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find("Port to 24613\r\n"), std::string::npos);
}

TEST_F(SettingsTest, MalformedClassIdKeepsTheBuiltInOneSilently) {
  SetText(u"KxClass", u"not a class id");
  SetText(u"ManagerClass", u"{11111111-2222-3333-4444-55555555555}");  // one digit short
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(ObjectMap()[kKxConnectorEntry].clsid, CLSID_KxConnector);
  EXPECT_EQ(ObjectMap()[kManagerEntry].clsid, CLSID_Manager);
  // A class id that is turned down leaves no message, so its absence is all the log can show.
  EXPECT_EQ(Log().find("set to"), std::string::npos);
  EXPECT_EQ(_Module.m_nPort, 2000);
}

TEST_F(SettingsTest, PortThatIsNotADwordIsIgnored) {
  SetText(u"Port", u"3000");
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(_Module.m_nPort, 2000);
  const unsigned char eight[8] = {0xB8, 0x0B, 0, 0, 0, 0, 0, 0};
  SetRaw(u"Port", REG_QWORD, eight, sizeof eight);
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(_Module.m_nPort, 2000);
  // Four bytes are the size of a DWORD, yet the value is ignored: the type decides, not the size.
  SetRaw(u"Port", REG_BINARY, eight, 4);
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(_Module.m_nPort, 2000);
  EXPECT_EQ(Log().find("Port to"), std::string::npos);
}

TEST_F(SettingsTest, ClassIdOfAStringTypeOtherThanTextIsIgnored) {
  const std::u16string text = u"{11111111-2222-3333-4444-555555555555}";
  // The text is well formed and terminated, so only the registry type can be the reason for
  // ignoring it.
  SetRaw(u"KxClass", REG_BINARY, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(ObjectMap()[kKxConnectorEntry].clsid, CLSID_KxConnector);
}

// The limits of the XRPC listener: defaults without the values, the values when they are
// DWORDs, the defaults again for values of another type.
TEST_F(SettingsTest, XrpcListenerLimitsComeFromTheInstanceKey) {
  EXPECT_EQ(_Module.LoadInstanceSettings(), 1);  // no key: the defaults
  EXPECT_EQ(InstanceXrpcLimits().max_connections, 1024u);
  EXPECT_EQ(InstanceXrpcLimits().record_timeout_ms, 60000u);
  DWORD connections = 16, timeout = 5000;
  SetRaw(u"XrpcMaxConnections", REG_DWORD, &connections, sizeof connections);
  SetRaw(u"XrpcRecordTimeout", REG_DWORD, &timeout, sizeof timeout);
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(InstanceXrpcLimits().max_connections, 16u);
  EXPECT_EQ(InstanceXrpcLimits().record_timeout_ms, 5000u);
  EXPECT_NE(Log().find("XrpcMaxConnections to 16\r\n"), std::string::npos);
  EXPECT_NE(Log().find("XrpcRecordTimeout to 5000\r\n"), std::string::npos);
  // The same settings again, now with types that do not count. The limits must return to the
  // defaults rather than keep the 16 and 5000 of the load before.
  SetText(u"XrpcMaxConnections", u"16");
  SetRaw(u"XrpcRecordTimeout", REG_BINARY, &timeout, sizeof timeout);
  EXPECT_EQ(_Module.LoadInstanceSettings(), 0);
  EXPECT_EQ(InstanceXrpcLimits().max_connections, 1024u);
  EXPECT_EQ(InstanceXrpcLimits().record_timeout_ms, 60000u);
}

}  // namespace
