// ipcgen: turns a protocol definition (ipc/*.x) into <out>/ipc/<stem>.h and <out>/ipc/<stem>.cpp.
// Usage: ipcgen <definition.x> <output directory>
// Imported definitions ("import "stem";") are read from the folder of the definition.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "ipcgen_model.h"
#include "ipcgen_writer.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Thrown as a Parse_Error so that main reports an unreadable file the same way as a malformed
  // one.
  if (!in) throw ipcgen::Parse_Error(p.string() + ": cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stems that a definition imports; imports stand on lines of their own.
std::vector<std::string> imports_of(const std::string& text, const std::string& file) {
  // The whole text cannot be parsed yet, since the types it takes from its imports are not in a
  // table; the import lines alone need none.
  std::string only_imports;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("import", 0) == 0) only_imports += line + "\n";
  ipcgen::Type_Table none;
  return ipcgen::parse_definition(only_imports, file, none).imports;
}

// Loads the types of the imports, depth first, each file once.
void load_imports(const std::vector<std::string>& stems, const fs::path& dir, ipcgen::Type_Table& types,
                  std::set<std::string>& seen) {
  for (const auto& stem : stems) {
    // Marked before its own imports are followed, so a file reached by two routes is loaded once
    // and a cycle of imports comes to an end.
    if (!seen.insert(stem).second) continue;
    fs::path p = dir / (stem + ".x");
    std::string text = read_text(p);
    // Must come before the parse below, which needs the imported types in the table: if a imports
    // b and b imports c, c is parsed first, then b. The returned definitions are dropped, and only
    // the table is kept.
    load_imports(imports_of(text, p.string()), dir, types, seen);
    ipcgen::parse_definition(text, p.string(), types);
  }
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    // Leaving an equal file untouched keeps its modification time, so sources that depend on it
    // are not rebuilt.
    if (s.str() == text) return true;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ipcgen <definition.x> <output directory>\n";
    return 2;
  }
  try {
    fs::path input(argv[1]);
    fs::path out_dir = fs::path(argv[2]) / "ipc";
    std::string text = read_text(input);
    ipcgen::Type_Table types;
    std::set<std::string> seen;
    load_imports(imports_of(text, input.string()), input.parent_path(), types, seen);
    // Parsed with the table already filled by the imports; the same table then goes to both
    // writers.
    ipcgen::Definition def = ipcgen::parse_definition(text, input.string(), types);
    std::string stem = input.stem().string();
    std::ostringstream h, c;
    ipcgen::write_header(h, def, types, stem);
    ipcgen::write_source(c, def, types, stem);
    // Both texts are complete in memory by now, so a definition that fails to parse leaves earlier
    // output as it was.
    fs::create_directories(out_dir);
    if (!write_if_changed(out_dir / (stem + ".h"), h.str()) || !write_if_changed(out_dir / (stem + ".cpp"), c.str())) {
      std::cerr << "ipcgen: cannot write into " << out_dir << "\n";
      return 1;
    }
  } catch (const ipcgen::Parse_Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
