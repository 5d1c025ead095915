// Writes the C++ of one definition file: a header with the ids, enumerations
// and interfaces in slot order, and a source with the dispatch tables, the
// event-firing helpers and the interface descriptions.
#pragma once

#include <string>

#include "idl_model.h"

namespace idl {

// base is the output file name without extension ("quvira"): the header is
// <base>.h, the source <base>_i.cpp. Throws idl::Error for a definition that
// cannot be written (a type that cannot pass through IDispatch, ...).
std::string WriteHeader(const File& file, const std::string& base);
std::string WriteSource(const File& file, const std::string& base);

}  // namespace idl
