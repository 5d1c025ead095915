// Voice files as a KX unit keeps them, for tests and benchmarks that hand them to the service.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

// A small voice file as a KX unit keeps it: RIFF WAVE of 8-bit mu-law samples at 8 kHz (padded to
// an even length).
inline std::vector<uint8_t> MuLawWav(size_t samples) {
  std::vector<uint8_t> w(44 + samples + (samples & 1));
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    w[at] = static_cast<uint8_t>(v);
    w[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(&w[0], "RIFF", 4);
  put32(4, static_cast<uint32_t>(w.size() - 8));
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 7);  // mu-law
  put16(22, 1);
  put32(24, 8000);
  put32(28, 8000);
  put16(32, 1);
  put16(34, 8);
  std::memcpy(&w[36], "data", 4);
  put32(40, static_cast<uint32_t>(samples));
  for (size_t i = 0; i < samples; ++i) w[44 + i] = static_cast<uint8_t>(0x80 + (i * 7) % 0x7F);
  return w;
}

}  // namespace testsupport
