// Descriptions of interfaces, generated from the interface definitions: each
// method's slot, dispid and parameters (direction, type, sizes). Proxies and
// stubs for calls between processes are built from these.
#pragma once

#include <cstddef>

#include "com/oleauto.h"

namespace com {

enum class ParamType : unsigned char {
  Void,
  HResult,
  Long,
  ULong,
  Short,
  UShort,
  Byte,
  Char,
  Hyper,
  Double,
  Float,
  Bool,      // VARIANT_BOOL
  Date,
  Bstr,
  Variant,
  Unknown,   // IUnknown
  Dispatch,  // IDispatch
  Interface, // the interface named by iid
  Enum,      // 32-bit
  Iid,       // an interface id (REFIID)
  // Kinds only the platform's own interfaces use.
  WString,      // LPOLESTR, terminated
  ConnectData,  // CONNECTDATA
  StatStg,      // STATSTG
  DispParams,   // DISPPARAMS, by-reference arguments written back
  ExcepInfo,    // EXCEPINFO
};

enum ParamFlags : unsigned {
  PARAM_IN = 0x1,
  PARAM_OUT = 0x2,
  PARAM_RETVAL = 0x4,
  PARAM_OPTIONAL = 0x8,
};

struct ParamDesc {
  const char* name;
  unsigned flags;       // ParamFlags
  ParamType type;
  unsigned char pointers;  // levels of indirection as declared
  const char* typeName;    // the interface or enumeration name
  const IID* iid;          // for ParamType::Interface
  int sizeIs;              // index of the parameter holding the element count, or -1
  int lengthIs;            // index of the parameter holding the transmitted count, or -1
  int iidIs;               // index of the parameter holding the interface id, or -1
};

struct MethodDesc {
  const char* name;  // the C++ name (get_Profile for a property get)
  unsigned slot;     // vtable slot, counting the three of IUnknown
  DISPID dispid;     // DISPID_UNKNOWN for interfaces without dispatch
  WORD kind;         // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
  const ParamDesc* params;
  unsigned paramCount;
};

struct InterfaceDesc {
  const char* name;
  const IID* iid;
  const char* baseName;        // "IUnknown", "IDispatch" or a described interface
  const InterfaceDesc* base;   // null for IUnknown and IDispatch
  bool dual;
  bool dispinterface;
  const MethodDesc* methods;   // this interface's own methods, in slot order
  unsigned methodCount;
};

// Specialised by the generated headers.
template <class I>
struct interface_desc;

struct CoclassDesc {
  const char* name;
  const CLSID* clsid;
  const char* defaultInterface;
  const char* defaultSource;  // null when the class fires no events
};

enum class LibraryItemKind : unsigned char { Interface, Dispinterface, Enum, Coclass };

struct LibraryItemDesc {
  LibraryItemKind kind;
  const char* name;
};

struct LibraryDesc {
  const char* name;
  const GUID* libid;
  WORD versionMajor;
  WORD versionMinor;
  const char* helpString;
  const LibraryItemDesc* items;  // in the order of the definition
  unsigned itemCount;
};

}  // namespace com
