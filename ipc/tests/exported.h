// Looks up the exported release functions of the wire types by the names under which the
// program exports them: C++ functions in the type's scope, as IPC_MSExchange::KX_Unit_Free.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

// The Itanium name of `void <scope>::<type><suffix>(<scope>::<type>*)`; scope may be empty.
inline std::string exported_symbol(const std::string& scope, const std::string& type, const std::string& suffix) {
  auto part = [](const std::string& s) { return std::to_string(s.size()) + s; };
  std::string function = type + suffix;
  if (scope.empty()) return "_Z" + part(function) + "P" + part(type);
  return "_ZN" + part(scope) + part(function) + "EPNS_" + part(type) + "E";
}

// The function from the dynamic symbol table, NULL when it is not there.
inline void* exported_release(const std::string& scope, const std::string& type, const std::string& suffix) {
  return dlsym(RTLD_DEFAULT, exported_symbol(scope, type, suffix).c_str());
}

// How the symbol reads as C++ ("IPC_MSExchange::KX_Unit_Free(IPC_MSExchange::KX_Unit*)").
inline std::string demangled(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && text != nullptr ? text : "";
  std::free(text);
  return out;
}
