// A byte transport over memory for stream tests: writes append to `written`, reads take from
// `input` (at most `max_read` bytes per read, to exercise partial reads). Reading past the input
// fails like a closed connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_tcp_stream.h"

class Memory_Transport : public XRPC_TCP_Socket {
 public:
  void release() override { ++releases; }
  uint32_t read(void* buffer, uint32_t count) override {
    if (position >= input.size()) throw_comm_error("Memory_Transport::read", 10057);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({count, input.size() - position, max_read}));
    std::memcpy(buffer, input.data() + position, n);
    position += n;
    ++reads;
    return n;
  }
  void read_exact(void* buffer, uint32_t count) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      uint32_t n = read(p, count);
      p += n;
      count -= n;
    }
  }
  void write(const void* buffer, uint32_t count) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), p, p + count);
    writes.push_back(count);
  }

  std::vector<uint8_t> input;
  size_t position = 0;
  size_t max_read = 1u << 30;
  std::vector<uint8_t> written;
  std::vector<uint32_t> writes;
  int reads = 0;
  int releases = 0;
};

inline void append_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// One fragment: header (last bit, length) and the data.
inline void append_fragment(std::vector<uint8_t>& out, bool last, const std::vector<uint8_t>& data) {
  append_be32(out, (last ? 0x80000000u : 0u) | static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}
