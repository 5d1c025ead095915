/*
 * Checks the definition compiler at two levels: in process, by parsing small texts built in the
 * tests and looking at the exceptions, the model and the generated text, and as a separate program
 * started through the shell. Most in-process texts are a shared two-line opening plus a few
 * members, so the expected line numbers count from there. Generated text is searched for
 * fragments, not compared whole, so its layout may change around them. The program tests write
 * into the test framework's temporary directory and find the compiler and the real definitions
 * through macros.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "idl_model.h"
#include "idl_writer.h"

namespace {

const char* kHeader =
    "[object, uuid(11111111-2222-3333-4444-555555555556), dual]\n"
    "interface IThing : IDispatch {\n";

struct Malformed {
  const char* name;
  std::string text;
  int line;
  const char* message;  // part of the text after "file:line: "
};

TEST(IdlParser, MalformedFilesGiveFileLineAndWhatWasExpected) {
  const Malformed cases[] = {
      {"missing semicolon", std::string(kHeader) + "  [id(1)] HRESULT A()\n};\n", 4, "expected ';', found '}'"},
      {"unterminated interface", std::string(kHeader) + "  [id(1)] HRESULT A();\n", 4, "expected '}' to end interface 'IThing'"},
      {"no uuid", "[object, dual]\ninterface IThing : IDispatch {};\n", 1, "needs a uuid"},
      {"bad uuid", "[object, uuid(1234)]\ninterface IThing : IUnknown {};\n", 1, "expected a uuid of the form"},
      {"unknown type", std::string(kHeader) + "\n  [id(1)] HRESULT A([in] Colour c);\n};\n", 4, "unknown type 'Colour'"},
      {"unknown base", "[object, uuid(11111111-2222-3333-4444-555555555556)]\ninterface IThing : IOther {};\n", 2,
       "base interface 'IOther' is not defined"},
      {"retval not last", std::string(kHeader) + "  [id(1)] HRESULT A([out, retval] long* a, [in] long b);\n};\n", 3,
       "must be the last"},
      {"out by value", std::string(kHeader) + "  [id(1)] HRESULT A([out] long a);\n};\n", 3, "must be a pointer"},
      {"optional not variant", std::string(kHeader) + "  [id(1)] HRESULT A([in, optional] long a);\n};\n", 3,
       "must be a VARIANT"},
      {"same id", std::string(kHeader) + "  [id(1)] HRESULT A();\n  [id(1)] HRESULT B();\n};\n", 4, "have the same id"},
      {"unknown attribute", std::string(kHeader) + "  [id(1), fast] HRESULT A();\n};\n", 3, "attribute 'fast'"},
      {"comment never ends", "/* text\n\n", 1, "expected '*/'"},
      {"string never ends", "[object, helpstring(\"abc\n", 1, "expected '\"'"},
      {"size_is names nothing", std::string(kHeader) + "  [id(1)] HRESULT A([in, size_is(n)] long* p);\n};\n", 3,
       "'n' is not another parameter"},
      {"void parameter", std::string(kHeader) + "  [id(1)] HRESULT A([in] void v);\n};\n", 3, "found 'void'"},
      {"dual without dispatch", "[object, dual, uuid(11111111-2222-3333-4444-555555555556)]\ninterface IThing : IUnknown {};\n",
       1, "must derive from IDispatch"},
      {"garbage", "interface\n$", 2, "unexpected character '$'"},
      {"forward never defined", "interface IThing;\n", 1, "declared but never defined"},
      {"enum twice", "enum tagA { A_X };\nenum tagB { A_X };\n", 2, "enumerator 'A_X' is defined twice"},
      {"coclass unknown member", "[uuid(11111111-2222-3333-4444-555555555556)]\ncoclass C {\n  interface IX;\n};\n", 3,
       "'IX' is not defined"},
      {"import outside", "import \"../x.idl\";\n", 1, "expected the name of an .idl file"},
  };
  for (const auto& c : cases) {
    try {
      idl::Parse(c.text, "dir/test.idl");
      // Records a failure without leaving the loop, so one text that is wrongly accepted does not
      // hide the results of the cases after it.
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const idl::Error& e) {
      std::string what = e.what();
      std::string prefix = "dir/test.idl:" + std::to_string(c.line) + ": ";
      // A search backwards from position 0 can match only at the start, so this requires the
      // message to begin with file and line, while the wording is looked for anywhere in it.
      EXPECT_EQ(what.rfind(prefix, 0), 0u) << c.name << ": " << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(IdlParser, TypesThatCannotPassThroughDispatchAreRefusedByTheWriter) {
  // Parsed outside the try block: a short parameter is valid to the parser, and the refusal must
  // come from the writer.
  idl::File f = idl::Parse(std::string(kHeader) + "  [id(1)] HRESULT A([in] short s);\n};\n", "t.idl");
  try {
    idl::WriteSource(f, "t");
    ADD_FAILURE() << "written";
  } catch (const idl::Error& e) {
    EXPECT_NE(std::string(e.what()).find("t.idl:3: parameter 's' of 'A'"), std::string::npos) << e.what();
  }
}

TEST(IdlParser, InOutParametersOfDispatchedMethodsAreRefusedByTheWriter) {
  // Shared by both halves, so that the kind of interface alone decides whether the in/out
  // parameter is refused.
  const char* method = "  [id(1)] HRESULT A([in, out] BSTR* s);\n};\n";
  idl::File dual = idl::Parse(std::string(kHeader) + method, "t.idl");
  try {
    idl::WriteSource(dual, "t");
    ADD_FAILURE() << "written";
  } catch (const idl::Error& e) {
    EXPECT_NE(std::string(e.what()).find("t.idl:3: parameter 's' of 'A' is in and out"), std::string::npos) << e.what();
  }
  // A custom interface has no dispatch thunks, so the parameter is described as it is.
  idl::File custom = idl::Parse(std::string("[object, uuid(11111111-2222-3333-4444-555555555557)]\n"
                                            "interface ICustom : IUnknown {\n") + method,
                                "t.idl");
  std::string source = idl::WriteSource(custom, "t");
  EXPECT_NE(source.find("::com::PARAM_IN | ::com::PARAM_OUT"), std::string::npos) << source;
}

TEST(IdlParser, PropertiesIdsAndDefaultsAreRead) {
  idl::File f = idl::Parse(std::string(kHeader) +
                               "  [propget, id(1)] HRESULT Name([out, retval] BSTR* p);\n"
                               "  [propput, id(1)] HRESULT Name([in] BSTR p);\n"
                               "  [propget, id(DISPID_NEWENUM), restricted] HRESULT _NewEnum([out, retval] IUnknown** pp);\n"
                               "  HRESULT NoId([in, optional] VARIANT v);\n"
                               "};\n",
                           "t.idl");
  // The assertions here stop the test at once, because the lines after them dereference the
  // pointer and index up to methods[3].
  const idl::Interface* i = f.FindInterface("IThing");
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(i->methods.size(), 4u);
  // A property's get and put share a name and an id but stay two separate methods in the model,
  // told apart by kind.
  EXPECT_EQ(i->methods[0].kind, idl::MemberKind::PropGet);
  EXPECT_EQ(i->methods[1].kind, idl::MemberKind::PropPut);
  // The symbolic name is resolved while parsing to the standard value of DISPID_NEWENUM, -4.
  EXPECT_EQ(i->methods[2].id, -4);
  EXPECT_TRUE(i->methods[2].restricted);
  // The one member without an id gets 0x60020000 itself, although it is fourth in the list: its
  // index of 3 is not added.
  EXPECT_EQ(i->methods[3].id, 0x60020000);
  EXPECT_TRUE(i->methods[3].params[0].optional);
  std::string header = idl::WriteHeader(f, "t");
  EXPECT_NE(header.find("STDMETHOD(get_Name)(BSTR* p) PURE;"), std::string::npos);
  EXPECT_NE(header.find("STDMETHOD(put_Name)(BSTR p) PURE;"), std::string::npos);
}

TEST(IdlParser, ImportsMakeTypesKnownWithoutGeneratingThem) {
  auto reader = [](const std::string& path, std::string* text, void*) {
    // Answers only to the folder of "dir/main.idl" joined with the imported name, which checks
    // that imports are resolved relative to the importing file.
    if (path != "dir/base.idl") return false;
    *text = "typedef enum tagE { E_ONE = 1 } E;\n";
    return true;
  };
  idl::File f = idl::Parse(
      "import \"base.idl\";\n" + std::string(kHeader) + "  [id(1)] HRESULT A([in] tagE e);\n};\n", "dir/main.idl",
      reader, nullptr);
  ASSERT_EQ(f.imports.size(), 1u);
  EXPECT_EQ(f.imports[0], "base");
  std::string header = idl::WriteHeader(f, "main");
  EXPECT_NE(header.find("#include \"base.h\""), std::string::npos);
  // The enumerator must come from the included base.h; writing it here as well would define it
  // twice.
  EXPECT_EQ(header.find("E_ONE"), std::string::npos);
  // Gives the same self-importing text for any path, so the parser has to notice the cycle and
  // throw instead of recursing without end.
  auto self = [](const std::string&, std::string* text, void*) {
    *text = "import \"loop.idl\";\n";
    return true;
  };
  EXPECT_THROW(idl::Parse("import \"loop.idl\";\n", "dir/main.idl", self, nullptr), idl::Error);
}

// Returns what the program printed. status becomes -1 if no pipe could be opened, otherwise the
// result of pclose, which is a wait status and not the plain exit code, so callers compare it only
// with 0.
std::string RunIdlc(const std::string& args, int* status) {
  // The compiler reports errors on standard error, which popen does not capture, so it is merged
  // into standard output.
  std::string cmd = std::string(IDLC_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  *status = p ? pclose(p) : -1;
  return out;
}

TEST(Idlc, MalformedFileEndsTheCompilerWithItsLocation) {
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/broken.idl";
  {
    // The inner block closes the stream, so the text is on disk before the compiler is started.
    std::ofstream out(file);
    out << "import \"oaidl.idl\";\n\n[object, uuid(11111111-2222-3333-4444-555555555556)]\ninterface IBroken : IUnknown {\n"
           "  HRESULT A([in] long a\n};\n";
  }
  int status = 0;
  std::string out = RunIdlc(file + " " + dir, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find(file + ":6: expected ')', found '}'"), std::string::npos) << out;
}

TEST(Idlc, BothDefinitionFilesCompile) {
  std::string dir = ::testing::TempDir();
  for (const char* name : {"quvira", "qvadmin"}) {
    int status = 0;
    std::string out = RunIdlc(std::string(IDL_SOURCE_DIR) + "/" + name + ".idl " + dir, &status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream header(dir + "/" + name + ".h");
    EXPECT_TRUE(header.good()) << name;
  }
}

}  // namespace
