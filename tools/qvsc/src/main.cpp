/*
 * Runs one qvsc command, then writes its collected output and errors and returns its code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "qvsc/qvsc.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int rc = qvsc::RunCommand(args, &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return rc;
}
