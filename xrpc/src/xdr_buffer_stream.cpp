// The memory stream: the span given for decoding is the whole record, so reading past it is
// "no_more_data" and the decode budget is exact. The window holds the stream's position in the
// mode it is in; leaving the mode stores the position back.
#include "xrpc/xdr_buffer_stream.h"

#include <algorithm>
#include <cstring>

#include "xrpc/xrpc_error.h"

XDR_Buffer_Stream::XDR_Buffer_Stream(const void* data, size_t size)
    : m_in(static_cast<const uint8_t*>(data)), m_in_size(size) {
  m_mode = XDR_DECODE;
  enter_mode();
}

void XDR_Buffer_Stream::leave_mode() {
  if (encoding()) m_length = size();
  else if (decoding()) m_in_pos = m_in_size - window_size();
  m_window = m_window_end = nullptr;
}

void XDR_Buffer_Stream::enter_mode() {
  if (encoding()) {
    m_window = m_out.data() + m_length;
    m_window_end = m_out.data() + m_out.size();
  } else if (decoding() && m_in != nullptr) {
    m_window = const_cast<uint8_t*>(m_in) + m_in_pos;
    m_window_end = const_cast<uint8_t*>(m_in) + m_in_size;
  }
}

void XDR_Buffer_Stream::set_mode(int32_t mode) {
  leave_mode();
  m_mode = mode;
  enter_mode();
}

void XDR_Buffer_Stream::grow(size_t count) {
  const size_t length = size();
  if (m_out.size() - length >= count) return;
  m_out.resize(std::max({length + count, m_out.size() * 2, size_t{256}}));
  m_window = m_out.data() + length;
  m_window_end = m_out.data() + m_out.size();
}

void XDR_Buffer_Stream::append(const void* data, size_t count) {
  if (encoding()) {
    grow(count);
    std::memcpy(window_take(count), data, count);
    return;
  }
  // Outside encode mode the bytes are appended all the same, without a window.
  if (m_out.size() - m_length < count) m_out.resize(std::max(m_length + count, m_out.size() * 2));
  std::memcpy(m_out.data() + m_length, data, count);
  m_length += count;
}

void XDR_Buffer_Stream::put_u32(uint32_t value) {
  uint8_t b[4];
  xdr_store_u32(b, value);
  append(b, 4);
}

uint32_t XDR_Buffer_Stream::get_u32() {
  uint8_t b[4];
  get_bytes(b, 4);
  return xdr_load_u32(b);
}

void XDR_Buffer_Stream::put_bytes(const void* data, uint32_t count) {
  if (count != 0) append(data, count);
}

void XDR_Buffer_Stream::get_bytes(void* data, uint32_t count) {
  if (count > remaining()) throw_no_more_data("XDR_Buffer_Stream::get_bytes");
  if (count == 0) return;
  if (decoding()) {
    std::memcpy(data, window_take(count), count);
  } else {
    std::memcpy(data, m_in + m_in_pos, count);
    m_in_pos += count;
  }
}

const std::vector<uint8_t>& XDR_Buffer_Stream::bytes() {
  const size_t length = size();
  m_out.resize(length);
  if (encoding()) m_window = m_window_end = m_out.data() + length;
  else m_length = length;
  return m_out;
}

void XDR_Buffer_Stream::clear() {
  m_length = 0;
  if (encoding()) {
    m_window = m_out.data();
    m_window_end = m_out.data() + m_out.size();
  }
}
