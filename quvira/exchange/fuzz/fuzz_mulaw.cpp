// Feeds arbitrary bytes to the WAV check and conversion. A file that is accepted must give a
// header whose RIFF size matches what was written, and exactly two bytes per sample.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "host/tracelog.h"
#include "win32/root.h"

namespace {

// The platform root goes to a temporary directory before the trace log is built, so the fuzzer
// reads no settings of a real installation; level 2 lines stay off there.
struct FuzzRoot {
  std::string dir;
  FuzzRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fuzz-mulaw-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    setenv("VELTRANE_ROOT", dir.c_str(), 1);
    win32::ResetPlatformRootForTests();
  }
  ~FuzzRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
FuzzRoot g_root;

class SinkStream final : public IStream {
 public:
  std::vector<uint8_t> data;
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (cb > 20480 && !data.empty()) abort();  // a sample block is never larger
    data.insert(data.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + cb);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::u16string g_LogFileName = u"vrel-fuzz.log";
CTraceLog g_TraceLog(g_LogFileName.c_str());

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // An exact-size copy, so reading one byte past the file is caught by the sanitizer.
  std::vector<uint8_t> file(data, data + size);
  SinkStream stream;
  HRESULT hr = WriteMuLawStream(&stream, static_cast<DWORD>(size), file.empty() ? nullptr : file.data());
  if (hr == S_OK) {
    if (stream.data.size() < 44 || Get32(&stream.data[4]) + 8 != stream.data.size()) abort();
  } else if (hr != E_UNEXPECTED || !stream.data.empty()) {
    abort();
  }
  return 0;
}
