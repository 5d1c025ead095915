// idlc: compiles one interface definition file into a C++ header and source.
//   idlc <file.idl> <output directory>
// writes <output directory>/<name>.h and <name>_i.cpp, where <name> is the
// file's name without ".idl".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "idl_model.h"
#include "idl_writer.h"

namespace {

bool ReadText(const std::string& path, std::string* text, void*) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Leaves an unchanged file alone so that its dependants are not rebuilt.
bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::string old;
  if (ReadText(path, &old, nullptr) && old == text) return true;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: idlc <file.idl> <output directory>\n";
    return 2;
  }
  std::string input = argv[1];
  std::string outDir = argv[2];
  std::string name = input.substr(input.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idl") == 0) name.resize(name.size() - 4);
  std::string text;
  if (!ReadText(input, &text, nullptr)) {
    std::cerr << input << ": cannot be read\n";
    return 1;
  }
  try {
    idl::File file = idl::Parse(text, input, &ReadText, nullptr);
    std::string header = idl::WriteHeader(file, name);
    std::string source = idl::WriteSource(file, name);
    if (!WriteIfChanged(outDir + "/" + name + ".h", header) || !WriteIfChanged(outDir + "/" + name + "_i.cpp", source)) {
      std::cerr << outDir << ": cannot write the output files\n";
      return 1;
    }
  } catch (const idl::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
