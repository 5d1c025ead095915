// Writes the C++ header and source of one protocol definition.
#pragma once

#include <ostream>
#include <string>

#include "ipcgen_model.h"

namespace ipcgen {

void write_header(std::ostream& out, const Definition& def, const Type_Table& types, const std::string& stem);
void write_source(std::ostream& out, const Definition& def, const Type_Table& types, const std::string& stem);

}  // namespace ipcgen
