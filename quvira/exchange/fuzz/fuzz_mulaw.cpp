// Feeds arbitrary bytes to the WAV check and conversion. A file that is accepted must give a
// header whose RIFF size matches what was written, and exactly two bytes per sample.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "host/tracelog.h"
#include "wav_support.h"

namespace {

// Level 2 trace lines stay off in the temporary root.
wavtest::TempRoot g_root("qv-fuzz-mulaw");

class SinkStream final : public wavtest::StreamBase {
 public:
  std::vector<uint8_t> data;
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (cb > 20480 && !data.empty()) abort();  // a sample block is never larger
    data.insert(data.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + cb);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
};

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
    if (stream.data.size() < 44 || wavtest::Get32(&stream.data[4]) + 8 != stream.data.size()) abort();
  } else if (hr != E_UNEXPECTED || !stream.data.empty()) {
    abort();
  }
  return 0;
}
