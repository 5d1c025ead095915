// qvreg: the operators' registry tool.
#include <iostream>
#include <string>
#include <vector>

#include "regtool/commands.h"

// Hands the arguments after the program name to RunCommand and returns its exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = regtool::RunCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}
