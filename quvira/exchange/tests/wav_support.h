// What the conversion's tests, fuzz target and benchmark share: a platform root in a temporary
// directory, sox run as a process, files read whole, the chunks of a WAV file, and streams in
// memory (one that records its writes and can fail or write short).
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "com/objidl.h"
#include "win32/root.h"

extern char** environ;

namespace wavtest {

// Points the platform root at a new temporary directory named from prefix, so the program reads
// no settings of a real installation; the directory goes when the holder does. Built before the
// trace log, as a global defined ahead of it.
struct TempRoot {
  std::string dir;
  explicit TempRoot(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    setenv("VELTRANE_ROOT", dir.c_str(), 1);
    win32::ResetPlatformRootForTests();
  }
  ~TempRoot() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

// Runs sox with the arguments given (no shell); the exit status, or -1.
inline int RunSox(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "sox";
  std::string quiet = "-V1";  // errors only: no dither warnings in the test output
  argv.push_back(prog.data());
  argv.push_back(quiet.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

struct Chunk {
  std::string id;
  size_t offset;  // of the chunk header
  uint32_t size;
};

// The chunks after "RIFF....WAVE", as far as they lie inside the file.
inline std::vector<Chunk> Chunks(const std::vector<uint8_t>& f) {
  std::vector<Chunk> out;
  size_t p = 12;
  while (p + 8 <= f.size()) {
    Chunk c{std::string(reinterpret_cast<const char*>(&f[p]), 4), p, Get32(&f[p + 4])};
    out.push_back(c);
    p += 8 + static_cast<size_t>(c.size) + (c.size & 1);
  }
  return out;
}

inline const Chunk* FindChunk(const std::vector<Chunk>& chunks, const char* id) {
  for (const auto& c : chunks)
    if (c.id == id) return &c;
  return nullptr;
}

// A mu-law WAV file of our own: a format chunk of fmt_size bytes (at least 16), optional extra
// chunks, then the data chunk with its pad byte when its length is odd.
inline std::vector<uint8_t> MakeMuLawWav(const std::vector<uint8_t>& samples, uint16_t channels = 1,
                                         uint32_t fmt_size = 18,
                                         const std::vector<std::vector<uint8_t>>& extra = {}) {
  std::vector<uint8_t> f(12);
  std::memcpy(f.data(), "RIFF\0\0\0\0WAVE", 12);
  std::vector<uint8_t> fmt(8 + fmt_size);
  std::memcpy(fmt.data(), "fmt ", 4);
  Put32(&fmt[4], fmt_size);
  Put16(&fmt[8], 7);
  Put16(&fmt[10], channels);
  Put32(&fmt[12], 8000);
  Put32(&fmt[16], 8000u * channels);
  Put16(&fmt[20], channels);
  Put16(&fmt[22], 8);
  f.insert(f.end(), fmt.begin(), fmt.end());
  if (fmt_size & 1) f.push_back(0);
  for (const auto& e : extra) f.insert(f.end(), e.begin(), e.end());
  uint8_t head[8] = {'d', 'a', 't', 'a'};
  Put32(head + 4, static_cast<uint32_t>(samples.size()));
  f.insert(f.end(), head, head + 8);
  f.insert(f.end(), samples.begin(), samples.end());
  if (samples.size() & 1) f.push_back(0);
  Put32(&f[4], static_cast<uint32_t>(f.size() - 8));
  return f;
}

inline std::vector<uint8_t> MakeChunk(const char* id, const std::string& body) {
  std::vector<uint8_t> c(8);
  std::memcpy(c.data(), id, 4);
  Put32(&c[4], static_cast<uint32_t>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  if (body.size() & 1) c.push_back(0);
  return c;
}

// An IStream that lives on its owner's stack and answers no interface request; every method but
// Write is not implemented (Commit succeeds). Streams in memory derive from it and add Write.
class StreamBase : public IStream {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

 protected:
  StreamBase() = default;
  ~StreamBase() = default;
};

// An IStream in memory that keeps what it is given and the length of each write. The write
// numbered fail_at (from 0) returns fail_hr, or, when short_at matches, reports one byte less.
class RecordingStream final : public StreamBase {
 public:
  std::vector<uint8_t> data;
  std::vector<ULONG> writes;
  int fail_at = -1;
  HRESULT fail_hr = S_OK;
  int short_at = -1;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    int n = static_cast<int>(writes.size());
    writes.push_back(cb);
    if (n == fail_at) return fail_hr;
    ULONG done = n == short_at && cb > 0 ? cb - 1 : cb;
    data.insert(data.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + done);
    if (pcbWritten) *pcbWritten = done;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace wavtest
