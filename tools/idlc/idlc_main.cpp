// idlc: compiles one interface definition file into a C++ header and sources.
//   idlc <file.idl> <output directory>
// writes <output directory>/<name>.h, <name>_i.cpp and <name>_p.cpp (the proxies
// and stubs), where <name> is the file's name without ".idl".
//   idlc --proxy-library <output.cpp> <file.idl>...
// writes the entry points of a proxy/stub library made of those files' proxies.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

std::string BaseName(const std::string& input) {
  std::string name = input.substr(input.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idl") == 0) name.resize(name.size() - 4);
  return name;
}


int ProxyLibrary(int argc, char** argv) {
  std::vector<idl::File> files;
  std::vector<std::string> bases;
  try {
    for (int i = 3; i < argc; ++i) {
      std::string text;
      if (!ReadText(argv[i], &text, nullptr)) {
        std::cerr << argv[i] << ": cannot be read\n";
        return 1;
      }
      files.push_back(idl::Parse(text, argv[i], &ReadText, nullptr));
      bases.push_back(BaseName(argv[i]));
    }
    if (!WriteIfChanged(argv[2], idl::WriteProxyLibrary(files, bases))) {
      std::cerr << argv[2] << ": cannot be written\n";
      return 1;
    }
  } catch (const idl::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--proxy-library") return ProxyLibrary(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: idlc <file.idl> <output directory>\n       idlc --proxy-library <output.cpp> <file.idl>...\n";
    return 2;
  }
  std::string input = argv[1];
  std::string outDir = argv[2];
  std::string name = BaseName(input);
  std::string text;
  if (!ReadText(input, &text, nullptr)) {
    std::cerr << input << ": cannot be read\n";
    return 1;
  }
  try {
    idl::File file = idl::Parse(text, input, &ReadText, nullptr);
    std::string header = idl::WriteHeader(file, name);
    std::string source = idl::WriteSource(file, name);
    std::string proxy = idl::WriteProxy(file, name);
    if (!WriteIfChanged(outDir + "/" + name + ".h", header) || !WriteIfChanged(outDir + "/" + name + "_i.cpp", source) ||
        !WriteIfChanged(outDir + "/" + name + "_p.cpp", proxy)) {
      std::cerr << outDir << ": cannot write the output files\n";
      return 1;
    }
  } catch (const idl::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
