// qvctl, the administration client.
#include <iostream>

#include "com/combase.h"
#include "qvctl/qvctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // COM is initialised before the command runs and released after it, on the same thread.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int rc = RunQvctl(args, std::cin, std::cout, std::cerr);
  CoUninitialize();
  return rc;
}
