// The protocol-definition model of ipcgen: wire types, modules and interfaces as read from a
// definition file, and the parser that builds them. The writer (ipcgen_writer.cpp) turns the
// model into C++.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ipcgen {

// A definition file that cannot be read; the message carries file and line.
struct Parse_Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Base { Int, UInt, UShort, Hyper, Bool, Char, UChar, Enum, String, Opaque, Named, Inline };

enum class Dim { Scalar, Fixed, Var };

struct Struct;

struct Field {
  Base base = Base::Int;
  std::string type_name;  // Named: the referenced type; Enum: the enumeration (informative)
  std::shared_ptr<Struct> inline_struct;
  std::string name;
  Dim dim = Dim::Scalar;
  uint32_t size = 0;         // Fixed: the element count
  uint32_t max = 0xFFFFFFFFu;  // Var (and String): the maximum
  uint32_t string_max = 0xFFFFFFFFu;  // an array of strings: the maximum of each string
  bool string_array = false;
};

struct Enumerator {
  std::string name;
  int32_t value = 0;
};

struct Struct {
  std::string name;
  std::string scope;        // namespace, empty for global
  std::vector<Field> fields;
  bool is_extern = false;   // C++ type and routine written by hand
  // An enumeration shared with the COM interfaces: generated guarded, as enum <name> : LONG,
  // with the typedef name; wire fields of it stay 32-bit integers.
  bool is_enum = false;
  std::vector<Enumerator> enumerators;
  std::string typedef_name;
  bool has_pointers = false;
  bool exported = true;     // gets _Free/_Free_Clone
  uint32_t min_wire = 4;    // smallest encoding in bytes
};

struct Member {
  std::string name;
  uint32_t number = 0;
  bool oneway = false;
  std::string arg;     // empty: void
  Field result;        // result_void when none
  bool result_void = true;
};

struct Interface {
  std::string name;
  uint32_t number = 0;
  uint32_t hash = 0;
  std::string servant;  // factory name; empty: the interface has no servant
  std::vector<Member> members;
};

struct Module {
  std::string name;
  bool has_number = false;
  uint32_t number = 0;
  std::vector<Interface> interfaces;
};

struct Definition {
  std::vector<std::string> imports;               // stems of imported definition files
  std::vector<std::shared_ptr<Struct>> structs;   // in order of definition
  std::vector<Module> modules;
};

// Known types by name, shared between the imported files and the file being generated.
using Type_Table = std::map<std::string, std::shared_ptr<Struct>>;

// Parses one definition text. Types of imported files must already be in `types`.
Definition parse_definition(const std::string& text, const std::string& file_name, Type_Table& types);

}  // namespace ipcgen
