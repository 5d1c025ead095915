// A memory stream for tests of the inline routines: its window holds at most `chunk` bytes at a
// time (0: no window at all), so that every value meets the window's end at every offset and
// the routines' way back through the virtual operations is taken. The bytes come out the same
// whatever the chunk; decoding reads the given span as one record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xrpc/xdr.h"
#include "xrpc/xrpc_error.h"

class Window_Stream final : public XDR_Stream {
 public:
  // Encode.
  explicit Window_Stream(size_t chunk) : m_chunk(chunk) { open(); }
  // Decode from data (not copied).
  Window_Stream(size_t chunk, const void* data, size_t size)
      : m_chunk(chunk), m_in(static_cast<const uint8_t*>(data)), m_in_size(size) {
    m_mode = XDR_DECODE;
    open();
  }

  void set_mode(int32_t mode) override {
    settle();
    m_mode = mode;
    open();
  }
  void put_u32(uint32_t value) override {
    uint8_t b[4];
    xdr_store_u32(b, value);
    put_bytes(b, 4);
  }
  uint32_t get_u32() override {
    uint8_t b[4];
    get_bytes(b, 4);
    return xdr_load_u32(b);
  }
  void put_bytes(const void* data, uint32_t count) override {
    settle();
    const auto* p = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), p, p + count);
    ++virtual_calls;
    open();
  }
  void get_bytes(void* data, uint32_t count) override {
    settle();
    if (count > m_in_size - m_in_pos) throw_no_more_data("Window_Stream::get_bytes");
    if (count != 0) std::memcpy(data, m_in + m_in_pos, count);
    m_in_pos += count;
    ++virtual_calls;
    open();
  }
  void begin_record() override {}
  void end_record() override {}
  bool record_can_hold(uint64_t count) override {
    settle();
    open();
    return count <= m_in_size - m_in_pos;
  }

  const std::vector<uint8_t>& bytes() {
    settle();
    open();
    return m_out;
  }
  size_t remaining() {
    settle();
    open();
    return m_in_size - m_in_pos;
  }
  int virtual_calls = 0;

 private:
  // Takes in what the inline routines did in the window.
  void settle() {
    if (m_window == nullptr) return;
    const auto used = static_cast<size_t>(m_window - m_start);
    if (encoding()) m_out.insert(m_out.end(), m_chunk_buffer.begin(), m_chunk_buffer.begin() + used);
    else if (decoding()) m_in_pos += used;
    m_window = m_window_end = m_start = nullptr;
  }
  void open() {
    if (m_chunk == 0) return;
    if (encoding()) {
      m_chunk_buffer.assign(m_chunk, 0xEE);  // never what the routines should write
      m_start = m_chunk_buffer.data();
      m_window = m_start;
      m_window_end = m_start + m_chunk;
    } else if (decoding() && m_in != nullptr) {
      m_start = const_cast<uint8_t*>(m_in) + m_in_pos;
      m_window = m_start;
      m_window_end = m_start + std::min(m_chunk, m_in_size - m_in_pos);
    }
  }

  size_t m_chunk;
  uint8_t* m_start = nullptr;
  std::vector<uint8_t> m_chunk_buffer;
  std::vector<uint8_t> m_out;
  const uint8_t* m_in = nullptr;
  size_t m_in_size = 0;
  size_t m_in_pos = 0;
};
