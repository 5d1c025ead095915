// The memory stream: the span given for decoding is the whole record, so reading past it is
// "no_more_data" and the decode budget is exact.
#include "xrpc/xdr_buffer_stream.h"

#include <cstring>

#include "xrpc/xrpc_error.h"

XDR_Buffer_Stream::XDR_Buffer_Stream(const void* data, size_t size)
    : m_in(static_cast<const uint8_t*>(data)), m_in_size(size) {
  m_mode = XDR_DECODE;
}

void XDR_Buffer_Stream::put_u32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  m_out.insert(m_out.end(), b, b + 4);
}

uint32_t XDR_Buffer_Stream::get_u32() {
  uint8_t b[4];
  get_bytes(b, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void XDR_Buffer_Stream::put_bytes(const void* data, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  m_out.insert(m_out.end(), p, p + count);
}

void XDR_Buffer_Stream::get_bytes(void* data, uint32_t count) {
  if (count > m_in_size - m_in_pos) throw_no_more_data("XDR_Buffer_Stream::get_bytes");
  if (count != 0) std::memcpy(data, m_in + m_in_pos, count);
  m_in_pos += count;
}
