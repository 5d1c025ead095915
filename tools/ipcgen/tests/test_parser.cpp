// The definition reader: what it derives from a definition, and the definitions it refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ipcgen_model.h"
#include "ipcgen_writer.h"

namespace {

// Runs parse_definition on short definitions held in the tests and checks the facts it derives,
// the text of its errors and, for enumerations, what write_header makes of the result. Each parse
// gets a type table of its own, because parsing adds to the table and a leftover type would clash
// with the next definition of the same name.
TEST(IpcgenParser, DerivesPointersAndSmallestEncodingOfEachType) {
  ipcgen::Type_Table types;
  ipcgen::Definition def = ipcgen::parse_definition(R"(
    extern struct ep wire 8;
    module M = 0x7F {
      struct plain { unsigned short a; hyper b; opaque id[6]; ep where[2]; };
      struct holder { plain p; string s<>; };
      local struct list { struct { int x; bool y; } items<>; };
      interface I = 1 hash 0x1234 servant make {
        oneway void tell(holder) = 1;
        plain ask(void) = 3;
      };
    };)",
                                                    "t.x", types);
  // These are ep, plain, holder and list. The structure inside items is not counted, since it
  // belongs to its field.
  ASSERT_EQ(def.structs.size(), 4u);
  EXPECT_FALSE(types.at("plain")->has_pointers);
  // The short fills 4 bytes, the hyper 8, six opaque bytes are padded to 8, and two ep of 8 bytes
  // each make 16: 36 in all.
  EXPECT_EQ(types.at("plain")->min_wire, 4u + 8u + 8u + 16u);
  // The pointer comes from s alone, as plain has none to pass on.
  EXPECT_TRUE(types.at("holder")->has_pointers);
  EXPECT_FALSE(types.at("list")->exported);
  ASSERT_EQ(def.modules.size(), 1u);
  const auto& i = def.modules[0].interfaces.at(0);
  EXPECT_EQ(i.hash, 0x1234u);
  EXPECT_EQ(i.servant, "make");
  EXPECT_TRUE(i.members[0].oneway);
  // Members are stored in the order written, so index 1 holds number 3; the gap after 1 is
  // accepted.
  EXPECT_EQ(i.members[1].number, 3u);
  EXPECT_FALSE(i.members[1].result_void);
}

TEST(IpcgenParser, RefusesDefinitionsThatCannotBeGenerated) {
  // Each pair is a definition and a fragment of the error it must cause. A fragment is enough
  // because the full message starts with file and line.
  const std::pair<const char*, const char*> cases[] = {
      {"struct a { int x; }; struct a { int y; };", "defined twice"},
      {"struct a { b x; };", "unknown type"},
      {"struct a { int x; int x; };", "used twice"},
      {"struct a { string s; };", "string needs"},
      {"struct a { opaque o; };", "opaque data needs"},
      {"struct a { };", "needs fields"},
      {"module M { struct a { int x; }; interface I = 1 hash 1 { oneway void f(a) = 1; }; };", "numbered module"},
      {"module M = 1 { struct a { int x; }; interface I = 1 hash 1 { oneway a f(a) = 1; }; };", "no result"},
      {"module M = 1 { struct a { int x; }; interface I = 1 hash 1 { oneway void f(a) = 1; oneway void g(a) = 1; }; };",
       "used twice"},
      {"module M = 0x100 { };", "out of range"},
      {"struct a { int x; } /* open", "unterminated comment"},
      {"struct a { enum tagNONE x; };", "unknown enumeration"},
      {"enum tagE { A = 0 } E; struct a { tagE x; };", "is used as enum"},
      {"module M { enum tagE { A = 0 }; };", "global scope"},
      {"enum tagE { A = 0, A = 1 };", "used twice"},
      {"enum tagE { };", "needs enumerators"},
  };
  std::string deep = "struct a { ";
  // Nine inline structures inside a named one: the ninth takes the depth count to 9, above the
  // limit of 8. The rest of the text is well formed, so the depth is the only reason to refuse it.
  for (int i = 0; i < 9; ++i) deep += "struct { ";
  deep += "int x; ";
  for (int i = 0; i < 9; ++i) deep += "} f" + std::to_string(i) + "; ";
  deep += "};";
  {
    ipcgen::Type_Table types;
    EXPECT_THROW(ipcgen::parse_definition(deep, "t.x", types), ipcgen::Parse_Error);
  }
  for (const auto& c : cases) {
    ipcgen::Type_Table types;
    try {
      ipcgen::parse_definition(c.first, "t.x", types);
      // Reached only if the definition was accepted, which is a failure for each of these cases.
      ADD_FAILURE() << c.first;
    } catch (const ipcgen::Parse_Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << c.first << ": " << e.what();
    }
  }
}

// The shared enumerations come out guarded and with LONG underneath, as the interface compiler
// writes them; the fields that hold them stay 32-bit integers, and the release functions are C++
// functions of the type's scope.
TEST(IpcgenWriter, SharedEnumerationsAreGuardedAndFieldsStayIntegers) {
  ipcgen::Type_Table types;
  ipcgen::Definition def = ipcgen::parse_definition(R"(
    enum tagVM_STATE { VMS_UNDEFINED = 0, VMS_READ = 2 } VM_STATE;
    module M = 0x7F { struct entry { enum tagVM_STATE state; enum kind; }; };)",
                                                    "t.x", types);
  std::ostringstream h;
  ipcgen::write_header(h, def, types, "t");
  const std::string text = h.str();
  const char* expected =
      "#ifndef QV_ENUM_tagVM_STATE_DEFINED\n#define QV_ENUM_tagVM_STATE_DEFINED\nenum tagVM_STATE : LONG {\n"
      "  VMS_UNDEFINED = 0,\n  VMS_READ = 2,\n};\ntypedef enum tagVM_STATE VM_STATE;\n#endif\n";
  // Searched as one piece, so the order of guard, enumeration and typedef is checked as well as
  // their presence.
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The field with a named enumeration and the one without a name must come out alike.
  EXPECT_NE(text.find("  int32_t state;\n  int32_t kind;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("namespace M {"), std::string::npos);
  EXPECT_NE(text.find("XRPC_EXPORT void entry_Free(entry* pObject);"), std::string::npos) << text;
  // Needed beside the check above, which would also match if the declaration had extern "C" in
  // front of it.
  EXPECT_EQ(text.find("extern \"C\" XRPC_EXPORT void entry_Free"), std::string::npos) << text;
}

}  // namespace
