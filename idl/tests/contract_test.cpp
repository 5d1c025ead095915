// The interfaces as both programs and their clients rely on them: for every
// interface its base, whether it is dual, and per method the vtable slot, the
// dispid, property get or method, and each parameter's direction, type and name.
// A change of the definitions that moves a slot or a dispid, or changes a
// parameter, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "idl_model.h"
#include "quvira.h"
#include "qvadmin.h"

namespace {

// Writes the base type name and then one star for each pointer level, so an interface type is
// stored without its own star. An [in] IUnknown parameter has pointers 1 and reads "IUnknown*",
// while an [out] one has 2 and reads "IUnknown**".
std::string TypeText(const com::ParamDesc& p) {
  std::string t;
  switch (p.type) {
    case com::ParamType::Long: t = "long"; break;
    case com::ParamType::Bool: t = "VARIANT_BOOL"; break;
    case com::ParamType::Date: t = "DATE"; break;
    case com::ParamType::Bstr: t = "BSTR"; break;
    case com::ParamType::Variant: t = "VARIANT"; break;
    case com::ParamType::Unknown: t = "IUnknown"; break;
    case com::ParamType::Dispatch: t = "IDispatch"; break;
    // Interfaces and enumerations are spelled with the name held in the description, so swapping
    // one enumeration for another changes the text even though both travel as a long.
    case com::ParamType::Interface:
    case com::ParamType::Enum: t = p.typeName; break;
    // No expected signature contains a question mark, so a parameter type without a case here
    // makes the comparison fail instead of passing unnoticed.
    default: t = "?"; break;
  }
  for (unsigned i = 0; i < p.pointers; ++i) t += "*";
  return t;
}

// Builds the attribute list in the fixed order in, out, retval, optional, whatever order the
// definition used. PARAM_OUT with PARAM_RETVAL gives "[out, retval]", and a parameter with no
// flags gives "[]".
std::string DirText(unsigned flags) {
  std::string d = "[";
  if (flags & com::PARAM_IN) d += "in";
  // The opening bracket alone has size 1, so a greater size means that "in" is already there and a
  // separator is needed. In and out together give "[in, out]".
  if (flags & com::PARAM_OUT) d += d.size() > 1 ? ", out" : "out";
  // The separator is written unconditionally here and for optional, which relies on a direction
  // having been written before it.
  if (flags & com::PARAM_RETVAL) d += ", retval";
  if (flags & com::PARAM_OPTIONAL) d += ", optional";
  return d + "]";
}

// "slot dispid kind name(params)"; dispinterface members have no slot ("-").
std::string Signature(const com::InterfaceDesc& itf, const com::MethodDesc& m) {
  // A COM method comes out as, for example, "8 2 get get_State([out, retval] BSTR* pVal)": slot 8,
  // dispid 2, a property get, then the name and parameters.
  std::ostringstream s;
  if (itf.dispinterface)
    s << "-";
  else
    s << m.slot;
  s << " ";
  // DISPID_UNKNOWN is -1 and stands for a method without a dispid, shown as "-". Other negative
  // dispids are real ones and are printed as numbers, such as -4 for get__NewEnum.
  if (m.dispid == DISPID_UNKNOWN)
    s << "-";
  else
    s << m.dispid;
  s << " " << (m.kind == DISPATCH_PROPERTYGET ? "get" : "method") << " " << m.name << "(";
  for (unsigned i = 0; i < m.paramCount; ++i) {
    const com::ParamDesc& p = m.params[i];
    // The index doubles as the separator test: the first parameter gets nothing before it and the
    // later ones get a comma and a space. The expected strings must follow this spacing exactly.
    s << (i ? ", " : "") << DirText(p.flags) << " " << TypeText(p) << " " << p.name;
  }
  s << ")";
  return s.str();
}

// One row of the contract, written out by hand in the tests and compared by Check with the
// description built from the definitions.
struct Expected {
  // Points at the description and does not own it. The tests pass the address of a static value
  // member, which outlives the row.
  const com::InterfaceDesc* desc;
  const char* base;
  bool dual;
  bool dispinterface;
  // The signatures in the order of the description's method table. The order counts, because the
  // whole list is compared at once.
  std::vector<std::string> methods;
};

// Uses EXPECT throughout, so one run reports a wrong base, a wrong flag and wrong methods
// together. The interface name is added to each message because one test checks several
// interfaces.
void Check(const Expected& e) {
  const com::InterfaceDesc& d = *e.desc;
  // Compares the characters of the two names; a plain EXPECT_EQ on these pointers would compare
  // addresses.
  EXPECT_STREQ(d.baseName, e.base) << d.name;
  EXPECT_EQ(d.dual, e.dual) << d.name;
  EXPECT_EQ(d.dispinterface, e.dispinterface) << d.name;
  std::vector<std::string> got;
  // Comparing complete lists also catches a method that was added, dropped or moved, which a loop
  // over the expected entries alone could miss.
  for (unsigned i = 0; i < d.methodCount; ++i) got.push_back(Signature(d, d.methods[i]));
  EXPECT_EQ(got, e.methods) << d.name;
}

// The first method sits in slot 7 because IUnknown fills slots 0 to 2 and IDispatch slots 3 to 6.
// A method inserted in the middle would shift the slots after it and break clients that were
// compiled against the old table.
TEST(Contract, KxConnectorAndItsEvents) {
  // Parameter names are compared letter by letter as the definitions spell them. VoiceMailInfo has
  // nSequnce while the event OnVoiceMailInfo has nSequence, and changing either one fails the
  // test.
  Check({&com::interface_desc<IqKxConnector>::value, "IDispatch", true, false,
         {"7 1 method Greeting([in] BSTR szKxUnitName, [in] BSTR szKxAdminDomain, [in] BSTR szKxAdminLogin, "
          "[in] BSTR szKxAdminPassword)",
          "8 2 method RegisterUser([in] BSTR szUserName, [in] BSTR szDomainUserName)",
          "9 3 method UserUnavailable([in] BSTR szUserName, [in] tagUSER_UNAVAILABLE_REASON nReason)",
          "10 4 method VoiceMailInfo([in] BSTR szUserName, [in] long rMailID, [in] long nSequnce, [in] tagVM_STATE nState, "
          "[in] BSTR szUserData)",
          "11 5 method NoMoreVoiceMails([in] BSTR szUserName)",
          "12 6 method VoiceData([in] BSTR szUserName, [in] long rID, [in] BSTR szSubject, [in] DATE dateReceived, "
          "[in] BSTR szMsgText, [in] tagMSG_IMPORTANCE nImportance, [in] tagMSG_SENSITIVITY nSensetivity, "
          "[in] tagMSG_TYPE nMsgType, [in] IUnknown* pBinary)"}});
  // The events form a pure dispinterface: they are reached through IDispatch::Invoke alone, so
  // only the dispid identifies them to a sink. Renumbering an event would make an existing sink
  // handle the wrong one.
  Check({&com::interface_desc<_IqKxConnectorEvents>::value, "IDispatch", false, true,
         {"- 1 method OnGreeting([in] tagVL_VL_GREETING_RESPONSE nResponse)",
          "- 2 method OnUserAvailable([in] BSTR szUserName, [in] BSTR szDisplayName, [in] BSTR szAccount)",
          "- 3 method OnUserUnavailable([in] BSTR szUserName, [in] tagUSER_UNAVAILABLE_REASON nReason)",
          "- 4 method OnVoiceMailInfo([in] BSTR szUserName, [in] long rMailID, [in] long nSequence, [in] tagVM_STATE nState, "
          "[in] BSTR szUserData)",
          "- 5 method OnProvideVoiceData([in] BSTR szUserName, [in] long rID)",
          "- 6 method OnSendLogMessage([in] long nEventID, [in] BSTR szLogMsg)"}});
}

TEST(Contract, AccessManagerAndConnectorViews) {
  // The three properties are typed as plain IUnknown, so a caller has to query the returned object
  // for the interface it wants to use.
  Check({&com::interface_desc<IqQuviraAccess>::value, "IDispatch", true, false,
         {"7 1 get get_Admin([out, retval] IUnknown** pVal)", "8 2 get get_Manager([out, retval] IUnknown** pVal)",
          "9 3 get get_KX([out, retval] IUnknown** pVal)"}});
  Check({&com::interface_desc<IqManager>::value, "IDispatch", true, false,
         {"7 1 get get_ExchangeServers([out, retval] IqObjectCollection** pVal)"}});
  // These three properties take slots 7 to 9, which fixes slot 10 as the first one free for an
  // interface derived from this one.
  Check({&com::interface_desc<IqExConnector>::value, "IDispatch", true, false,
         {"7 1 get get_Profile([out, retval] BSTR* pVal)", "8 2 get get_State([out, retval] BSTR* pVal)",
          "9 3 get get_LastProcessing([out, retval] IqProcessing** pVal)"}});
  // Dual like every interface but the installation one; it is in no type library,
  // so objects serve IDispatch from IqExConnector's table.
  const com::InterfaceDesc& ex = com::interface_desc<IqExConnectorEx>::value;
  // The lines below read methods[0], so a wrong count has to end the test here instead of only
  // being recorded.
  ASSERT_EQ(ex.methodCount, 1u);
  EXPECT_STREQ(ex.baseName, "IqExConnector");
  EXPECT_TRUE(ex.dual);
  // The derived interface continues its base's table: 7 to 9 belong to IqExConnector, and
  // GetProcessing follows at 10.
  EXPECT_EQ(ex.methods[0].slot, 10u);
  EXPECT_STREQ(ex.methods[0].name, "GetProcessing");
  // The text still starts with slot and dispid. The nested find calls locate the second space, and
  // the comparison starts right behind it, so the dispid is left out. In "10 1 method X" the
  // spaces are at 2 and 4, and the rest from 5 is "method X".
  std::string params = Signature(ex, ex.methods[0]);
  EXPECT_EQ(params.substr(params.find(' ', params.find(' ') + 1) + 1),
            "method GetProcessing([out] VARIANT_BOOL* pbInProcess, [out] long* pnHowLong, [out] BSTR* pbstrJob)");
  Check({&com::interface_desc<IqProcessing>::value, "IDispatch", true, false,
         {"7 1 get get_InProcess([out, retval] VARIANT_BOOL* pVal)", "8 2 get get_HowLong([out, retval] long* pVal)",
          "9 3 get get_Job([out, retval] BSTR* pVal)"}});
  // The parameters are typed as specific interfaces, not as IDispatch, so a late-bound call has to
  // turn the object it is given into that interface before the method can run.
  Check({&com::interface_desc<IqDummy>::value, "IDispatch", true, false,
         {"7 1 method I1([in] IqProcessing* pProcessing)", "8 2 method I2([in] IqExConnector* pConnector)"}});
}

TEST(Contract, ProfileAdministrationAndRegistration) {
  Check({&com::interface_desc<IqAdminInternal>::value, "IDispatch", true, false,
         {"7 1 method CreateProfile([in] BSTR szProfileName, [in] BSTR szExchangeServer, [in] BSTR szMailbox)",
          "8 2 method RemoveProfile([in] BSTR szProfileName)",
          "9 3 method SetOptions([in] BSTR szProfileName, [in] BSTR szExchangeServer, [in] BSTR szMailbox)"}});
  Check({&com::interface_desc<IqQuviraRegister>::value, "IDispatch", true, false,
         {"7 1 method Register([in] BSTR szService, [in] IqQuviraAccess* pAccess, [out, retval] long* pnKey)",
          "8 2 method Revoke([in] BSTR szService, [in] long nKey)"}});
  // Derives directly from IUnknown, so its methods start at slot 3 and have no dispids. It can be
  // called through the vtable only, not by name from a script.
  Check({&com::interface_desc<IqQuviraInstall>::value, "IUnknown", false, false,
         {"3 - method RemoveAll()",
          "4 - method ChangeAdmin([in] BSTR szAccount, [in] BSTR szPassword, [in] BSTR szMailbox)",
          "5 - method GetServiceCounts([out] long* pnServices, [out] long* pnRunning)",
          "6 - method CheckAccount([in] BSTR szDomain, [in] BSTR szUser, [in] BSTR szPassword)"}});
}

TEST(Contract, AdministratorInstanceProfileAndCollection) {
  // CreateNewService takes the user name and password as VARIANT without the optional attribute,
  // unlike the SetOptions methods of the two interfaces below. The attribute is part of the text,
  // so adding or removing it fails here.
  Check({&com::interface_desc<IqAdmin>::value, "IDispatch", true, false,
         {"7 1 method Login([in] BSTR szUser, [in] BSTR szPassword)",
          "8 2 get get_Services([out, retval] IqObjectCollection** pVal)",
          "9 3 get get_BinaryVersion([out, retval] BSTR* pVal)",
          "10 4 method CreateNewService([in] long nPort, [in] VARIANT szUserName, [in] VARIANT szUserPassword, "
          "[in] VARIANT_BOOL bStartAuto, [out, retval] IqServiceAdmin** ppService)",
          "11 5 method UpgradeBinary([out] IUnknown** pStreamObj)",
          "12 6 get get_ServicesCount([out, retval] long* pnSvcCnt)"}});
  // SetOptions takes optional VARIANTs so that a caller can leave out single values. Optional
  // parameters have to be VARIANTs for this, since a left-out argument arrives as a VT_ERROR
  // variant, which a long or BSTR could not express.
  Check({&com::interface_desc<IqServiceAdmin>::value, "IDispatch", true, false,
         {"7 1 get get_Name([out, retval] BSTR* pVal)", "8 2 get get_User([out, retval] BSTR* pVal)",
          "9 3 get get_StartType([out, retval] VARIANT_BOOL* pbAutomatic)",
          "10 4 get get_Port([out, retval] long* pnPort)",
          "11 5 get get_Status([out, retval] tagVL_SERVICE_STATUS* pVal)", "12 6 method Start()", "13 7 method Stop()",
          "14 8 method SetOptions([in, optional] VARIANT nPort, [in, optional] VARIANT szUserPassword, "
          "[in, optional] VARIANT bStartAuto)",
          "15 9 method Remove()", "16 10 get get_Profiles([out, retval] IqObjectCollection** pVal)",
          "17 11 method CreateNewProfile([in] BSTR szProfileName, [in] BSTR szExchange, [in] BSTR szMailbox, "
          "[out, retval] IqProfileAdmin** ppProfile)",
          "18 12 get get_KX([out, retval] IqKxConnector** pVal)", "19 13 get get_Manager([out, retval] IqManager** pVal)",
          "20 14 get get_ProfilesCount([out, retval] long* pnProfCnt)",
          "21 15 get get_Valid([out, retval] VARIANT_BOOL* pbValid)"}});
  Check({&com::interface_desc<IqProfileAdmin>::value, "IDispatch", true, false,
         {"7 1 get get_Name([out, retval] BSTR* pVal)", "8 2 get get_ExchangeServer([out, retval] BSTR* pVal)",
          "9 3 get get_Mailbox([out, retval] BSTR* pVal)",
          "10 4 method SetOptions([in, optional] VARIANT szExchange, [in, optional] VARIANT szMailbox)",
          "11 5 method Remove()", "12 6 get get_Valid([out, retval] VARIANT_BOOL* pbValid)"}});
  // Two dispids are fixed by Automation. 0 is DISPID_VALUE and makes Item the default member, and
  // -4 is DISPID_NEWENUM, which script languages ask for to run a for-each loop. Ordinary numbers
  // here would break such clients.
  Check({&com::interface_desc<IqObjectCollection>::value, "IDispatch", true, false,
         {"7 1 get get_Count([out, retval] long* pnCount)",
          "8 0 get get_Item([in] long nIdx, [out, retval] IDispatch** ppValue)",
          "9 -4 get get__NewEnum([out, retval] IUnknown** ppEnum)"}});
}

// The values cross the interfaces as plain numbers, so a compiled client keeps the old ones.
// Inserting an enumerator in the middle would silently change the meaning of those behind it.
TEST(Contract, EnumerationValues) {
  // Taken from the generated headers at compile time, so removing or renaming an enumerator
  // already stops the build.
  const std::map<std::string, LONG> values = {
      {"VL_GRT_OK", VL_GRT_OK}, {"VL_GRT_WRONG_LOGIN", VL_GRT_WRONG_LOGIN},
      {"VL_GRT_WRONG_PASSWORD", VL_GRT_WRONG_PASSWORD}, {"UUR_NOT_SPECIFIED", UUR_NOT_SPECIFIED},
      {"UUR_NOT_FOUND", UUR_NOT_FOUND}, {"UUR_TOO_MANY_ACCOUNTS", UUR_TOO_MANY_ACCOUNTS},
      {"UUR_LOGIN_PROBLEM", UUR_LOGIN_PROBLEM}, {"UUR_MAILBOX_INIT_PROPBLEM", UUR_MAILBOX_INIT_PROPBLEM},
      {"UUR_EXCHANGE_PROBLEM", UUR_EXCHANGE_PROBLEM}, {"UUR_KX_DISCONNECTED", UUR_KX_DISCONNECTED},
      {"UUR_PROFILE_REMOVED", UUR_PROFILE_REMOVED}, {"VMS_UNDEFINED", VMS_UNDEFINED}, {"VMS_UNREAD", VMS_UNREAD},
      {"VMS_READ", VMS_READ}, {"VMS_DELETED", VMS_DELETED}, {"MI_NORMAL", MI_NORMAL}, {"MI_LOW", MI_LOW},
      {"MI_HIGH", MI_HIGH}, {"MS_NONE", MS_NONE}, {"MS_PERSONAL", MS_PERSONAL}, {"MS_PRIVATE", MS_PRIVATE},
      {"MS_COMPANY_CONFIDENTIAL", MS_COMPANY_CONFIDENTIAL}, {"MT_VOICEMAIL", MT_VOICEMAIL}, {"MT_FAX", MT_FAX},
      {"MT_RECORDING", MT_RECORDING}, {"VL_SERVICE_NOT_EXISTS", VL_SERVICE_NOT_EXISTS},
      {"VL_SERVICE_CONTINUE_PENDING", VL_SERVICE_CONTINUE_PENDING},
      {"VL_SERVICE_PAUSE_PENDING", VL_SERVICE_PAUSE_PENDING}, {"VL_SERVICE_PAUSED", VL_SERVICE_PAUSED},
      {"VL_SERVICE_RUNNING", VL_SERVICE_RUNNING}, {"VL_SERVICE_START_PENDING", VL_SERVICE_START_PENDING},
      {"VL_SERVICE_STOP_PENDING", VL_SERVICE_STOP_PENDING}, {"VL_SERVICE_STOPPED", VL_SERVICE_STOPPED}};
  // Written as literals, independent of the headers. The VL_SERVICE values differ from the Windows
  // SERVICE_ codes: stopped is 7 here and 1 there, although running is 4 in both, so a status
  // needs translating, not casting.
  const std::map<std::string, LONG> expected = {
      {"VL_GRT_OK", 0}, {"VL_GRT_WRONG_LOGIN", 1}, {"VL_GRT_WRONG_PASSWORD", 2}, {"UUR_NOT_SPECIFIED", 0},
      {"UUR_NOT_FOUND", 1}, {"UUR_TOO_MANY_ACCOUNTS", 2}, {"UUR_LOGIN_PROBLEM", 3}, {"UUR_MAILBOX_INIT_PROPBLEM", 4},
      {"UUR_EXCHANGE_PROBLEM", 5}, {"UUR_KX_DISCONNECTED", 6}, {"UUR_PROFILE_REMOVED", 7}, {"VMS_UNDEFINED", 0},
      {"VMS_UNREAD", 1}, {"VMS_READ", 2}, {"VMS_DELETED", 3}, {"MI_NORMAL", 0}, {"MI_LOW", 1}, {"MI_HIGH", 2},
      {"MS_NONE", 0}, {"MS_PERSONAL", 1}, {"MS_PRIVATE", 2}, {"MS_COMPANY_CONFIDENTIAL", 3}, {"MT_VOICEMAIL", 0},
      {"MT_FAX", 1}, {"MT_RECORDING", 2}, {"VL_SERVICE_NOT_EXISTS", 0}, {"VL_SERVICE_CONTINUE_PENDING", 1},
      {"VL_SERVICE_PAUSE_PENDING", 2}, {"VL_SERVICE_PAUSED", 3}, {"VL_SERVICE_RUNNING", 4},
      {"VL_SERVICE_START_PENDING", 5}, {"VL_SERVICE_STOP_PENDING", 6}, {"VL_SERVICE_STOPPED", 7}};
  // Both maps are keyed by name, so a failure prints the names with their numbers, and an entry
  // present in only one map fails as well.
  EXPECT_EQ(values, expected);
}

TEST(Contract, CoclassesCarryTheirDefaultAndSourceInterfaces) {
  struct Case {
    const com::CoclassDesc* desc;
    const char* defaultInterface;
    // Null for a coclass that raises no events; only KxConnector names a source interface here.
    const char* defaultSource;
  };
  const Case cases[] = {{&CoclassDesc_KxConnector, "IqKxConnector", "_IqKxConnectorEvents"},
                        {&CoclassDesc_Manager, "IqManager", nullptr},
                        {&CoclassDesc_qvAdmin, "IqAdmin", nullptr},
                        {&CoclassDesc_qvAdminInternal, "IqAdminInternal", nullptr},
                        {&CoclassDesc_qvRegister, "IqQuviraRegister", nullptr}};
  for (const Case& c : cases) {
    EXPECT_STREQ(c.desc->defaultInterface, c.defaultInterface) << c.desc->name;
    // A null expectation is checked as a null pointer, so a coclass that gains a source interface
    // fails too.
    if (c.defaultSource)
      EXPECT_STREQ(c.desc->defaultSource, c.defaultSource) << c.desc->name;
    else
      EXPECT_EQ(c.desc->defaultSource, nullptr) << c.desc->name;
  }
  // Clients find a registered type library by its identifier and version, so both numbers are part
  // of the contract.
  EXPECT_EQ(LibraryDesc_QVADMINLib.versionMajor, 1);
  EXPECT_EQ(LibraryDesc_QVADMINLib.versionMinor, 0);
}

// The help strings are the programs' own texts as a type library browser shows them.
bool ReadFile(const std::string& path, std::string* text, void*) {
  // Binary mode hands the parser the bytes as they are on disk, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  // Reports an unreadable file before touching the output, so the caller's text keeps its former
  // content.
  if (!in) return false;
  std::ostringstream s;
  // An empty file sets the fail bit of s, because no character was copied, but the text is then
  // simply empty and the function still returns true.
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Parses the definition source itself and returns its help texts keyed by "Interface",
// "Interface.Member", coclass or library name. IDL_SOURCE_DIR has to be defined by the build.
std::map<std::string, std::string> HelpStrings(const char* name) {
  std::string path = std::string(IDL_SOURCE_DIR) + "/" + name + ".idl";
  std::string text;
  // ASSERT macros need a function returning void, so a missing file is recorded with EXPECT and
  // parsing goes on with an empty text.
  EXPECT_TRUE(ReadFile(path, &text, nullptr)) << path;
  // ReadFile is also passed on as the parser's own file reader, which is why it has the unused
  // pointer parameter; the last argument here fills it with null.
  idl::File file = idl::Parse(text, path, &ReadFile, nullptr);
  std::map<std::string, std::string> help;
  for (const auto& i : file.interfaces) {
    // Keeps the result to what this file defines itself; texts of imported interfaces belong to
    // the file that declares them.
    if (i.imported) continue;
    // Interfaces and methods without a text get no entry, whereas coclasses and libraries below
    // are entered even with an empty one.
    if (!i.helpString.empty()) help[i.name] = i.helpString;
    for (const auto& m : i.methods)
      if (!m.helpString.empty()) help[i.name + "." + m.name] = m.helpString;
  }
  for (const auto& c : file.coclasses) help[c.name] = c.helpString;
  for (const auto& l : file.libraries) help[l.name] = l.helpString;
  return help;
}

// Member keys use the names as written in the source, so a property is "IqAdmin.Services" here and
// get_Services in the method tables above. The texts need not match the names: UserUnavailable
// carries "method UnregisterUser".
TEST(Contract, HelpStrings) {
  auto quvira = HelpStrings("quvira");
  auto qvadmin = HelpStrings("qvadmin");
  const std::pair<const char*, const char*> expectedQuvira[] = {
      {"QUVIRALib", "TARVIX Veltrane 1.0 Type Library"},
      {"qvAdmin", "Amdin Class"},
      {"IqKxConnector.Greeting", "method Greeting"},
      {"IqKxConnector.RegisterUser", "method RegisterUser"},
      {"IqKxConnector.UserUnavailable", "method UnregisterUser"},
      {"IqKxConnector.VoiceMailInfo", "method VoiceMailInfo"},
      {"IqKxConnector.NoMoreVoiceMails", "method NoMoreVoiceMails"},
      {"IqKxConnector.VoiceData", "method ProvideVoiceData"},
      {"IqAdmin", "IqAdmin Interface"},
      {"IqAdmin.Login", "method Login"},
      {"IqAdmin.Services", "property Services"},
      {"IqAdmin.BinaryVersion", "property Version"},
      {"IqAdmin.CreateNewService", "method CreateNewService"},
      {"IqAdmin.UpgradeBinary", "method Upgrade (IStream*)"},
      {"IqAdmin.ServicesCount", "property ServicesCount"},
      {"IqServiceAdmin", "IqServiceAdmin Interface"},
      {"IqServiceAdmin.Name", "property Name"},
      {"IqServiceAdmin.User", "property User"},
      {"IqServiceAdmin.StartType", "property StartType"},
      {"IqServiceAdmin.Port", "property Port"},
      {"IqServiceAdmin.Status", "property Status"},
      {"IqServiceAdmin.Start", "method Start"},
      {"IqServiceAdmin.Stop", "method Stop"},
      {"IqServiceAdmin.SetOptions", "method SetOptions"},
      {"IqServiceAdmin.Remove", "method Remove"},
      {"IqServiceAdmin.Profiles", "property Profiles"},
      {"IqServiceAdmin.CreateNewProfile", "method CreateNewProfile"},
      {"IqServiceAdmin.KX", "property KX"},
      {"IqServiceAdmin.Manager", "property Manager"},
      {"IqServiceAdmin.ProfilesCount", "property ProfilesCount"},
      {"IqServiceAdmin.Valid", "property Valid"},
      {"IqProfileAdmin", "IqProfileAdmin Interface"},
      {"IqProfileAdmin.Name", "property Name"},
      {"IqProfileAdmin.ExchangeServer", "property ExchangeServer"},
      {"IqProfileAdmin.Mailbox", "property Mailbox"},
      {"IqProfileAdmin.SetOptions", "method SetOptions"},
      {"IqProfileAdmin.Remove", "method Remove"},
      {"IqProfileAdmin.Valid", "property Valid"},
      {"IqObjectCollection", "Object Collection"},
      {"IqObjectCollection.Count", "Count"},
      {"IqObjectCollection.Item", "Item"},
      {"IqObjectCollection._NewEnum", "Enum"},
  };
  // Indexing a map with an absent key adds an empty string, so a lost help text fails as empty
  // against the expected one. Only the listed keys are checked; an additional help string passes.
  for (const auto& [key, text] : expectedQuvira) EXPECT_EQ(quvira[key], text) << key;
  const std::pair<const char*, const char*> expectedQvadmin[] = {
      {"QVADMINLib", "qvadmin 1.0 Type Library"},
      {"qvAdminInternal", "qvAdminInternal Class"},
      {"qvRegister", "qvRegister Class"},
      {"IqAdminInternal", "IqAdminInternal Interface"},
      {"IqAdminInternal.CreateProfile", "method CreateProfile"},
      {"IqAdminInternal.RemoveProfile", "method RemoveProfile"},
      {"IqAdminInternal.SetOptions", "method SetOptions"},
      {"IqQuviraRegister", "IqQuviraRegister Interface"},
      {"IqQuviraRegister.Register", "method Register"},
      {"IqQuviraRegister.Revoke", "method Revoke"},
      {"IqQuviraAccess", "IqQuviraAccess Interface"},
  };
  for (const auto& [key, text] : expectedQvadmin) EXPECT_EQ(qvadmin[key], text) << key;
}

}  // namespace
