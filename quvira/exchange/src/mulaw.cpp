// The WAV check walks the chunks with 64-bit positions, so no chunk size from the file can wrap a
// position back into the buffer. Samples are decoded through a table into one fixed buffer and
// written block by block; nothing is allocated per voice mail. Where the processor has SSSE3, 16
// samples at a time are decoded by arithmetic in vector registers, giving the table's values.
#include "exchange/mulaw.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_MULAW_VECTOR 1
#endif

#include "host/tracelog.h"

namespace {

constexpr std::array<SHORT, 256> MakeMuLawTable() {
  std::array<SHORT, 256> table{};
  for (int code = 0; code < 256; ++code) {
    const int u = ~code & 0xFF;
    const int bias = 0x84;
    int t = (((u & 0x0F) << 3) + bias) << ((u & 0x70) >> 4);
    table[code] = static_cast<SHORT>((u & 0x80) ? bias - t : t - bias);
  }
  return table;
}

constexpr std::array<SHORT, 256> kMuLawTable = MakeMuLawTable();
static_assert(kMuLawTable[0x00] == -32124 && kMuLawTable[0x80] == 32124);
static_assert(kMuLawTable[0x7F] == 0 && kMuLawTable[0xFF] == 0);

// Decodes n codes into n little-endian 16-bit samples at out, through the table.
void DecodeTable(const BYTE* in, DWORD n, BYTE* out) {
  for (DWORD i = 0; i < n; ++i) {
    const uint16_t v = static_cast<uint16_t>(kMuLawTable[in[i]]);
    out[2 * i] = static_cast<BYTE>(v);
    out[2 * i + 1] = static_cast<BYTE>(v >> 8);
  }
}

#ifdef QV_MULAW_VECTOR
// The same decoding 16 codes at a time: with u = ~code, the magnitude is
// ((mantissa << 3) + 0x84) << exponent, less the bias 0x84, negated where u's top bit is set.
// The shift is a multiplication by a power of two looked up with a byte shuffle.
__attribute__((target("ssse3"))) void DecodeVector(const BYTE* in, DWORD n, BYTE* out) {
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i low3 = _mm_set1_epi8(0x07);
  const __m128i bias8 = _mm_set1_epi8(static_cast<char>(0x84));
  const __m128i bias16 = _mm_set1_epi16(0x84);
  const __m128i pow2 = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i zero = _mm_setzero_si128();
  DWORD i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i u = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), ones);
    // Bytewise: mantissa << 3 stays below 128 and the biased base below 256, so nothing crosses
    // into the neighbouring byte of the 16-bit shift.
    const __m128i base = _mm_add_epi8(_mm_slli_epi16(_mm_and_si128(u, low4), 3), bias8);
    const __m128i scale = _mm_shuffle_epi8(pow2, _mm_and_si128(_mm_srli_epi16(u, 4), low3));
    const __m128i negative = _mm_cmplt_epi8(u, zero);
    const __m128i halves[2][3] = {
        {_mm_unpacklo_epi8(base, zero), _mm_unpacklo_epi8(scale, zero), _mm_unpacklo_epi8(negative, negative)},
        {_mm_unpackhi_epi8(base, zero), _mm_unpackhi_epi8(scale, zero), _mm_unpackhi_epi8(negative, negative)}};
    for (int h = 0; h < 2; ++h) {
      const __m128i magnitude = _mm_sub_epi16(_mm_mullo_epi16(halves[h][0], halves[h][1]), bias16);
      const __m128i sample = _mm_sub_epi16(_mm_xor_si128(magnitude, halves[h][2]), halves[h][2]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16 * h), sample);
    }
  }
  DecodeTable(in + i, n - i, out + 2 * i);
}

bool HasVector() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

void Decode(const BYTE* in, DWORD n, BYTE* out) {
#ifdef QV_MULAW_VECTOR
  if (HasVector()) return DecodeVector(in, n, out);
#endif
  DecodeTable(in, n, out);
}

uint32_t Get32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}
void Put16(BYTE* p, uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
bool Tag(const BYTE* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Where the samples start and how many there are; false for a file of any other shape.
bool CheckMuLawWav(DWORD dwSize, const BYTE* pBytes, uint64_t& start, uint64_t& count) {
  const uint64_t size = dwSize;
  if (size < 12 || !Tag(pBytes, "RIFF") || !Tag(pBytes + 8, "WAVE")) return false;
  if (uint64_t{Get32(pBytes + 4)} + 8 != size) return false;
  if (size < 38 || !Tag(pBytes + 12, "fmt ")) return false;
  if (Get16(pBytes + 34) != 8 || Get16(pBytes + 20) != 7) return false;
  // The format fields read and rewritten below must lie inside the format chunk.
  if (Get32(pBytes + 16) < 16) return false;
  uint64_t p = 12;
  for (;;) {
    p += 8 + uint64_t{Get32(pBytes + p + 4)};
    if (p & 1) ++p;  // chunks are word-aligned
    if (p + 8 > size) return false;
    if (Tag(pBytes + p, "data")) break;
  }
  const uint64_t n = Get32(pBytes + p + 4);
  const uint64_t s = p + 8;
  if (s + n + (n & 1) != size) return false;
  // The converted file's sizes must fit their 32-bit fields.
  if (2 * n > UINT32_MAX || s + 2 * n - 8 > UINT32_MAX) return false;
  start = s;
  count = n;
  return true;
}

// One write of cb bytes; a short count is a failure too, or the attachment would be cut silently.
HRESULT WriteAll(IStream* pStream, const void* pv, ULONG cb) {
  ULONG cbWritten = 0;
  HRESULT hr = pStream->Write(pv, cb, &cbWritten);
  if (SUCCEEDED(hr) && cbWritten != cb) hr = STG_E_MEDIUMFULL;
  return hr;
}

}  // namespace

SHORT MuLawToLinear(BYTE code) { return kMuLawTable[code]; }

HRESULT WriteMuLawStream(IStream* pStream, DWORD dwSize, BYTE* pBytes) {
  uint64_t start = 0;
  uint64_t count = 0;
  if (!CheckMuLawWav(dwSize, pBytes, start, count)) return E_UNEXPECTED;
  const DWORD dwDataSize = static_cast<DWORD>(count);
  const DWORD s = static_cast<DWORD>(start);

  // The header, rewritten for 16-bit PCM; a pad byte after odd data is not written.
  Put32(pBytes + 4, Get32(pBytes + 4) + dwDataSize - (dwDataSize & 1));
  Put16(pBytes + 20, 1);
  Put32(pBytes + 28, Get32(pBytes + 28) * 2);
  Put16(pBytes + 32, static_cast<uint16_t>(Get16(pBytes + 22) * 2));
  Put16(pBytes + 34, 16);
  Put32(pBytes + s - 4, dwDataSize * 2);

  HRESULT hr = WriteAll(pStream, pBytes, s);
  if (FAILED(hr)) {
    g_TraceLog.WriteA(0, "WriteMuLawStream pStream->Write FAIL hr=0x%8.8X", hr);
    return hr;
  }
  g_TraceLog.WriteA(2, "WriteMuLawStream dwDataSize size=%d", dwDataSize);

  BYTE buffer[kMuLawBlockSamples * 2];
  const BYTE* in = pBytes + s;
  DWORD dwRemaining = dwDataSize;
  while (dwRemaining > 0) {
    const DWORD dwBlock = dwRemaining < kMuLawBlockSamples ? dwRemaining : kMuLawBlockSamples;
    Decode(in, dwBlock, buffer);
    in += dwBlock;
    dwRemaining -= dwBlock;
    hr = WriteAll(pStream, buffer, dwBlock * 2);
    if (FAILED(hr)) {
      g_TraceLog.WriteA(0, "WriteMuLawStream pStream->Write failed with remaining size=%d, hr=0x%8.8X", dwRemaining,
                        hr);
      return hr;
    }
  }
  g_TraceLog.WriteA(2, "WriteMuLawStream finished");
  return S_OK;
}
