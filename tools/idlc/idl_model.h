// The interface definitions that idlc reads: libraries, interfaces,
// dispinterfaces, enumerations and coclasses, in the order of the file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace idl {

// A malformed file: where, and what was expected.
struct Error : std::runtime_error {
  Error(const std::string& file, int line, const std::string& what)
      : std::runtime_error(file + ":" + std::to_string(line) + ": " + what), file(file), line(line) {}
  std::string file;
  int line;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// The kinds of value a parameter carries.
enum class TypeKind {
  Void,
  HResult,
  Long,      // long, LONG, int, INT
  ULong,     // unsigned long, ULONG, DWORD, unsigned int, UINT
  Short,     // short, SHORT
  UShort,    // unsigned short, USHORT, WORD
  Byte,      // byte, BYTE, unsigned char, boolean
  Char,      // char, CHAR
  Hyper,     // hyper, __int64, LONGLONG
  Double,    // double
  Float,     // float
  Bool,      // VARIANT_BOOL
  Date,      // DATE
  Bstr,      // BSTR
  Variant,   // VARIANT
  Unknown,   // IUnknown
  Dispatch,  // IDispatch
  Interface, // a declared interface
  Enum,      // a declared enumeration
  Iid,       // REFIID, IID, GUID
};

struct Type {
  TypeKind kind = TypeKind::Void;
  std::string name;  // as written (for interfaces and enums, the declared name)
  int pointers = 0;
};

struct Param {
  std::string name;
  Type type;
  bool in = false;
  bool out = false;
  bool retval = false;
  bool optional = false;
  std::string sizeIs;    // the parameter that gives the element count
  std::string lengthIs;  // the parameter that gives the transmitted count
  std::string iidIs;     // the parameter that gives the interface id
  int line = 0;
};

enum class MemberKind { Method, PropGet, PropPut, PropPutRef };

struct Method {
  std::string name;  // as in the definition; get_/put_/putref_ is added for properties
  MemberKind kind = MemberKind::Method;
  bool hasId = false;
  std::int32_t id = 0;
  std::string helpString;
  bool restricted = false;
  bool hidden = false;
  Type result;  // HRESULT for interfaces; void for dispinterface methods
  std::vector<Param> params;
  int line = 0;
};

struct Interface {
  std::string name;
  std::string base;  // "IUnknown", "IDispatch" or a declared interface; empty for a dispinterface
  Guid uuid;
  bool hasUuid = false;
  bool dual = false;
  bool dispinterface = false;
  bool object = false;
  bool oleautomation = false;
  std::string helpString;
  std::vector<Method> methods;
  bool imported = false;  // from an imported file: known, not generated
  int line = 0;
};

struct EnumValue {
  std::string name;
  std::int64_t value = 0;
};

struct Enum {
  std::string tag;       // the enumeration's own name (tagVM_STATE)
  std::string typeName;  // the typedef name, or the tag when there is none
  std::string helpString;
  std::vector<EnumValue> values;
  bool imported = false;
  int line = 0;
};

struct CoclassItem {
  std::string name;
  bool dispinterface = false;
  bool isDefault = false;
  bool source = false;
};

struct Coclass {
  std::string name;
  Guid uuid;
  std::string helpString;
  std::vector<CoclassItem> items;
  int line = 0;
};

enum class ItemKind { Interface, Enum, Coclass };

struct LibraryItem {
  ItemKind kind;
  std::string name;
};

struct Library {
  std::string name;
  Guid uuid;
  int versionMajor = 0;
  int versionMinor = 0;
  std::string helpString;
  std::vector<LibraryItem> items;  // in the order of the definition
  int line = 0;
};

// One file with everything it declares or imports.
struct File {
  std::string path;
  std::vector<std::string> imports;  // base names of imported files ("quvira")
  std::vector<Interface> interfaces;  // in order of definition, imported first
  std::vector<Enum> enums;
  std::vector<Coclass> coclasses;
  std::vector<Library> libraries;
  std::vector<LibraryItem> order;  // this file's own interfaces, enumerations and coclasses in order
  struct Forward {
    std::string name;
    int line;
  };
  std::vector<Forward> forward;  // interfaces declared before their definition

  const Interface* FindInterface(const std::string& name) const {
    for (const auto& i : interfaces)
      if (i.name == name) return &i;
    return nullptr;
  }
  const Enum* FindEnum(const std::string& name) const {
    for (const auto& e : enums)
      if (e.tag == name || e.typeName == name) return &e;
    return nullptr;
  }
};

// Reads an imported file's text; false when it cannot be read.
using ImportReader = bool (*)(const std::string& path, std::string* text, void* context);

// Parses and checks one file. Imports are resolved against the directory of
// `path` with `reader`; a null reader makes every import an error.
File Parse(const std::string& text, const std::string& path, ImportReader reader = nullptr, void* context = nullptr);

}  // namespace idl
