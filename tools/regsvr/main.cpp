// qvregsvr [/u] LIBRARY: loads the library and calls its DllRegisterServer (with /u its
// DllUnregisterServer); the exit code is 0 when the call returns a success HRESULT.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool unregister = false;
  int i = 1;
  if (i < argc && (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0)) {
    unregister = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: qvregsvr [/u] LIBRARY\n");
    return 2;
  }
  const char* path = argv[i];
  // A library named without a folder would be searched for along the loader's path.
  if (!std::strchr(path, '/')) {
    std::fprintf(stderr, "qvregsvr: give the library's path, not only its name\n");
    return 2;
  }
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "qvregsvr: %s\n", dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  using Entry = int32_t (*)();
  auto fn = reinterpret_cast<Entry>(dlsym(lib, entry));
  if (!fn) {
    std::fprintf(stderr, "qvregsvr: %s has no %s\n", path, entry);
    return 1;
  }
  int32_t hr = fn();
  if (hr < 0) {
    std::fprintf(stderr, "qvregsvr: %s of %s failed: 0x%08X\n", entry, path, static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
