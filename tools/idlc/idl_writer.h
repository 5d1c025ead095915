// Writes the C++ of one definition file: a header with the ids, enumerations
// and interfaces in slot order, and a source with the dispatch tables, the
// event-firing helpers and the interface descriptions.
#pragma once

#include <string>
#include <vector>

#include "idl_model.h"

namespace idl {

// base is the output file name without extension ("quvira"): the header is
// <base>.h, the source <base>_i.cpp. Throws idl::Error for a definition that
// cannot be written (a type that cannot pass through IDispatch, ...).
std::string WriteHeader(const File& file, const std::string& base);
std::string WriteSource(const File& file, const std::string& base);
// <base>_p.cpp: descriptions, proxies and stubs of the file's interfaces for a
// proxy/stub library, with the table ProxyStubEntries_<base>.
std::string WriteProxy(const File& file, const std::string& base);
// The entry points of a proxy/stub library made of the given files' proxies:
// DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer.
std::string WriteProxyLibrary(const std::vector<File>& files, const std::vector<std::string>& bases);

}  // namespace idl
