// Replays fuzz inputs without libFuzzer: each argument is a file or a directory of files.
// With no arguments it feeds a few built-in inputs, so the target is exercised in every build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
  static const uint8_t builtin[][8] = {{0}, {0xff, 0xff, 0xff, 0xff}, {'%', 's', '%', 'n', '\\', '\n', '[', ']'}};
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (const auto& b : builtin) {
    for (size_t n = 1; n <= sizeof b; ++n) LLVMFuzzerTestOneInput(b, n);
  }
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) { run_file(e.path()); ++files; }
    } else if (std::filesystem::exists(p)) {
      run_file(p);
      ++files;
    }
  }
  std::printf("replayed %d file(s)\n", files);
  return 0;
}
