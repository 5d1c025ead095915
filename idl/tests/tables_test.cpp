// The generated tables against the interface descriptions and the type libraries.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "quvira.h"
#include "qvadmin.h"

namespace {

// Widens byte by byte, which is right for plain ASCII identifiers only. The cast to unsigned char
// is needed because toupper and tolower are undefined for negative values other than EOF.
std::u16string Wide(const char* s, bool upper) {
  std::u16string w;
  for (; *s; ++s) w.push_back(static_cast<char16_t>(upper ? std::toupper(static_cast<unsigned char>(*s)) : std::tolower(static_cast<unsigned char>(*s))));
  return w;
}

std::vector<const com::InterfaceDesc*> AllInterfaces() {
  std::vector<const com::InterfaceDesc*> all;
  for (unsigned i = 0; i < InterfaceDescCount_quvira; ++i) all.push_back(InterfaceDescs_quvira[i]);
  for (unsigned i = 0; i < InterfaceDescCount_qvadmin; ++i) all.push_back(InterfaceDescs_qvadmin[i]);
  return all;
}

// Finds the table by comparing IIDs and returns null for an interface that is not listed. A new
// dual or dispatch interface needs an entry here, or the name test stops with a failure for it.
const com::DispatchTable* TableOf(const com::InterfaceDesc* d) {
  static const std::pair<const IID*, const com::DispatchTable*> tables[] = {
      {&IID_IqKxConnector, &com::dispatch_table<IqKxConnector>::value},
      {&IID__IqKxConnectorEvents, &com::dispatch_table<_IqKxConnectorEvents>::value},
      {&IID_IqObjectCollection, &com::dispatch_table<IqObjectCollection>::value},
      {&IID_IqManager, &com::dispatch_table<IqManager>::value},
      {&IID_IqProcessing, &com::dispatch_table<IqProcessing>::value},
      {&IID_IqExConnector, &com::dispatch_table<IqExConnector>::value},
      {&IID_IqExConnectorEx, &com::dispatch_table<IqExConnectorEx>::value},
      {&IID_IqAdmin, &com::dispatch_table<IqAdmin>::value},
      {&IID_IqServiceAdmin, &com::dispatch_table<IqServiceAdmin>::value},
      {&IID_IqProfileAdmin, &com::dispatch_table<IqProfileAdmin>::value},
      {&IID_IqDummy, &com::dispatch_table<IqDummy>::value},
      {&IID_IqAdminInternal, &com::dispatch_table<IqAdminInternal>::value},
      {&IID_IqQuviraAccess, &com::dispatch_table<IqQuviraAccess>::value},
      {&IID_IqQuviraRegister, &com::dispatch_table<IqQuviraRegister>::value},
  };
  for (const auto& t : tables)
    if (IsEqualIID(*t.first, *d->iid)) return t.second;
  return nullptr;
}

TEST(Tables, EveryDispatchableMemberIsFoundByNameInAnyCaseUnderItsDispid) {
  int checked = 0;
  for (const com::InterfaceDesc* d : AllInterfaces()) {
    const com::DispatchTable* table = TableOf(d);
    // Interfaces without IDispatch must have no entry in TableOf. They add nothing to the final
    // count.
    if (!d->dual && !d->dispinterface) {
      EXPECT_EQ(table, nullptr) << d->name;
      continue;
    }
    ASSERT_NE(table, nullptr) << d->name;
    // A dual interface's table holds the members of its dual bases too.
    std::size_t members = 0;
    // Follows the base pointers up to null and adds up the methods. IqExConnectorEx has 1 of its
    // own and 3 from IqExConnector, so its table must hold 4.
    for (const com::InterfaceDesc* i = d; i; i = i->base) members += i->methodCount;
    EXPECT_EQ(table->count, members) << d->name;
    for (unsigned m = 0; m < d->methodCount; ++m) {
      const com::MethodDesc& md = d->methods[m];
      std::string name = md.name;
      // Accessors appear in the description with their prefix, but clients ask for the bare name:
      // "get_Job" is looked up as "Job". "putref_" does not begin with "put_", so the order of the
      // prefixes does not matter.
      for (const char* prefix : {"get_", "put_", "putref_"})
        if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
      for (bool upper : {false, true}) {
        std::u16string w = Wide(name.c_str(), upper);
        LPOLESTR names[1] = {w.data()};
        // An arbitrary start value, so an id the lookup failed to write would not pass for the
        // right one by chance.
        DISPID id = 12345;
        ASSERT_EQ(com::DispatchGetIDsOfNames(*table, names, 1, &id), S_OK) << d->name << "." << name;
        EXPECT_EQ(id, md.dispid) << d->name << "." << name;
      }
      ++checked;
    }
  }
  // One term for each interface with a table, 60 in all. Only an interface's own methods count, so
  // inherited ones are not counted twice. Without this total, a shortened list of interfaces would
  // let the loop pass while it checked less.
  EXPECT_EQ(checked, 6 + 6 + 3 + 1 + 3 + 3 + 6 + 15 + 6 + 2 + 1 + 3 + 3 + 2);
}

TEST(Tables, SlotsFollowTheBaseInterfaces) {
  const com::InterfaceDesc& ex = com::interface_desc<IqExConnectorEx>::value;
  ASSERT_EQ(ex.methodCount, 1u);
  EXPECT_EQ(ex.methods[0].slot, 10u);  // three of IUnknown, four of IDispatch, three of IqExConnector
  // The addresses are compared, so the base must be the very descriptor that the template gives
  // for IqExConnector and not an equal copy.
  EXPECT_EQ(ex.base, &com::interface_desc<IqExConnector>::value);
  EXPECT_TRUE(ex.dual);
  const com::InterfaceDesc& install = com::interface_desc<IqQuviraInstall>::value;
  EXPECT_STREQ(install.baseName, "IUnknown");
  EXPECT_FALSE(install.dual);
  // This interface derives straight from IUnknown, so its first method follows QueryInterface,
  // AddRef and Release at slot 3, and its fourth is at slot 6.
  EXPECT_EQ(install.methods[0].slot, 3u);
  EXPECT_EQ(install.methods[3].slot, 6u);
  const com::MethodDesc& counts = install.methods[2];
  ASSERT_EQ(counts.paramCount, 2u);
  // The whole flag value is compared, so this parameter must be an output and nothing more. The
  // last one checked below must be marked as the retval too.
  EXPECT_EQ(counts.params[0].flags, unsigned{com::PARAM_OUT});
  EXPECT_EQ(counts.params[0].type, com::ParamType::Long);
  const com::MethodDesc& reg = com::interface_desc<IqQuviraRegister>::value.methods[0];
  EXPECT_EQ(reg.params[1].type, com::ParamType::Interface);
  // An interface parameter also carries the IID of the type it expects. It is compared by value,
  // so the two may be stored at different addresses.
  EXPECT_TRUE(IsEqualIID(*reg.params[1].iid, IID_IqQuviraAccess));
  EXPECT_EQ(reg.params[2].flags, unsigned{com::PARAM_OUT | com::PARAM_RETVAL});
}

TEST(Tables, TypeLibrariesListTheirContentInOrder) {
  std::vector<std::string> quvira, qvadmin;
  for (unsigned i = 0; i < LibraryDesc_QUVIRALib.itemCount; ++i) quvira.push_back(LibraryDesc_QUVIRALib.items[i].name);
  for (unsigned i = 0; i < LibraryDesc_QVADMINLib.itemCount; ++i) qvadmin.push_back(LibraryDesc_QVADMINLib.items[i].name);
  // Comparing whole vectors checks order and length together, so an added or moved item fails as
  // well. IqExConnectorEx is absent from this list although it has a dispatch table of its own.
  EXPECT_EQ(quvira, (std::vector<std::string>{
                        "_IqKxConnectorEvents", "tagVL_VL_GREETING_RESPONSE", "tagUSER_UNAVAILABLE_REASON", "tagVM_STATE",
                        "KxConnector", "IqKxConnector", "tagMSG_IMPORTANCE", "tagMSG_SENSITIVITY", "tagMSG_TYPE",
                        "Manager", "IqManager", "IqObjectCollection", "qvAdmin", "IqAdmin", "IqServiceAdmin",
                        "tagVL_SERVICE_STATUS", "IqProfileAdmin", "IqDummy", "IqProcessing", "IqExConnector"}));
  EXPECT_EQ(qvadmin, (std::vector<std::string>{"qvAdminInternal", "IqAdminInternal", "qvRegister", "IqQuviraRegister",
                                               "IqQuviraAccess"}));
  EXPECT_EQ(LibraryDesc_QUVIRALib.versionMajor, 1);
  EXPECT_EQ(LibraryDesc_QUVIRALib.versionMinor, 0);
  EXPECT_STREQ(LibraryDesc_QUVIRALib.helpString, "TARVIX Veltrane 1.0 Type Library");
  EXPECT_STREQ(LibraryDesc_QVADMINLib.helpString, "qvadmin 1.0 Type Library");
  EXPECT_STREQ(CoclassDesc_KxConnector.defaultSource, "_IqKxConnectorEvents");
  EXPECT_STREQ(CoclassDesc_qvAdmin.defaultInterface, "IqAdmin");
  // Enumerators are part of the binary contract, since clients hold them as plain numbers.
  // Inserting one in the middle would shift those after it and show up here.
  EXPECT_EQ(VL_SERVICE_STOPPED, 7);
  EXPECT_EQ(MT_RECORDING, 2);
  // Clients find the enumerator of a collection by this reserved dispid and not by its name, so
  // the third member must carry exactly this value.
  EXPECT_EQ(DISPID_NEWENUM, com::interface_desc<IqObjectCollection>::value.methods[2].dispid);
}

}  // namespace
