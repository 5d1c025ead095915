// Record marking over a byte transport, and the adapter onto the support library's socket.
#include "xrpc/xrpc_tcp_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "esl/esl_memory.h"
#include "esl/esl_socket.h"
#include "xrpc/xrpc_error.h"

namespace {

constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
constexpr uint32_t NOT_CONNECTED = 10057;

uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

void store_be32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}

int32_t as_code(DWORD code) { return static_cast<int32_t>(code); }

}  // namespace

XRPC_TCP_Socket_Adapter::XRPC_TCP_Socket_Adapter(ESL_TCP_Socket* socket, int timeout)
    : m_socket(socket), m_timeout(timeout) {}

uint32_t XRPC_TCP_Socket_Adapter::read(void* buffer, uint32_t count) {
  XRPC_Lock_Scope scope(m_lock);
  if (!m_valid) throw_comm_error("XRPC_TCP_Socket_Adapter::read, not valid", NOT_CONNECTED);
  try {
    return m_socket->recv(buffer, count, m_timeout, nullptr);
  } catch (const Socket_Error& e) {
    m_valid = false;
    throw_comm_error("XRPC_TCP_Socket_Adapter::read", as_code(e.code));
  }
}

void XRPC_TCP_Socket_Adapter::read_exact(void* buffer, uint32_t count) {
  XRPC_Lock_Scope scope(m_lock);
  if (!m_valid) throw_comm_error("XRPC_TCP_Socket_Adapter::read_exact, not valid", NOT_CONNECTED);
  try {
    m_socket->recv_exact(buffer, count, m_timeout, nullptr);
  } catch (const Socket_Error& e) {
    m_valid = false;
    throw_comm_error("XRPC_TCP_Socket_Adapter::read_exact", as_code(e.code));
  }
}

void XRPC_TCP_Socket_Adapter::write(const void* buffer, uint32_t count) {
  XRPC_Lock_Scope scope(m_lock);
  if (!m_valid) throw_comm_error("XRPC_TCP_Socket_Adapter::write, not valid", NOT_CONNECTED);
  try {
    m_socket->send(buffer, count, m_timeout, nullptr);
  } catch (const Socket_Error& e) {
    m_valid = false;
    throw_comm_error("XRPC_TCP_Socket_Adapter::write", as_code(e.code));
  }
}

XRPC_TCP_Stream::XRPC_TCP_Stream(XRPC_TCP_Socket* transport)
    : m_transport(transport), m_in(static_cast<uint8_t*>(std::malloc(INPUT_BUFFER))) {
  if (m_in == nullptr) throw std::bad_alloc();
}

// The input buffer may hold secrets of the records read (a greeting's password): every byte that
// leaves use is wiped. Beyond m_end the buffer holds nothing received.
XRPC_TCP_Stream::~XRPC_TCP_Stream() {
  explicit_bzero(m_in, m_end);
  std::free(m_in);
  if (m_transport != nullptr) m_transport->release();
}

// A new block rather than realloc, so that the old one is wiped before it is freed.
void XRPC_TCP_Stream::grow_input(size_t capacity) {
  auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
  if (grown == nullptr) throw std::bad_alloc();
  const size_t kept = std::min(m_end, capacity);
  std::memcpy(grown, m_in, kept);
  explicit_bzero(m_in, m_end);
  std::free(m_in);
  m_in = grown;
  m_in_capacity = capacity;
  m_end = kept;
  m_read = std::min(m_read, kept);
}

void XRPC_TCP_Stream::send_fragment(bool last) {
  // An empty buffer sends nothing: every fragment written carries at least one byte.
  if (m_out_length == 0) return;
  store_be32(m_out, m_out_length | (last ? LAST_FRAGMENT : 0u));
  uint32_t length = m_out_length;
  m_out_length = 0;
  m_record_started = !last;
  m_transport->write(m_out, 4 + length);
}

void XRPC_TCP_Stream::put_u32(uint32_t value) {
  if (FRAGMENT_DATA - m_out_length < 4) send_fragment(false);
  store_be32(m_out + 4 + m_out_length, value);
  m_out_length += 4;
}

void XRPC_TCP_Stream::put_bytes(const void* data, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    if (m_out_length == FRAGMENT_DATA) send_fragment(false);
    uint32_t n = std::min(count, FRAGMENT_DATA - m_out_length);
    std::memcpy(m_out + 4 + m_out_length, p, n);
    m_out_length += n;
    p += n;
    count -= n;
  }
}

void XRPC_TCP_Stream::end_record() { send_fragment(true); }

void XRPC_TCP_Stream::abandon_record() {
  m_out_length = 0;
  if (m_record_started) {
    m_record_started = false;
    uint8_t end[4];
    store_be32(end, LAST_FRAGMENT);
    m_transport->write(end, 4);
  }
}

// A buffer grown by a read-ahead is kept up to a modest size for the next records.
void XRPC_TCP_Stream::reset_input() {
  explicit_bzero(m_in, m_end);
  m_read = m_end = 0;
  if (m_in_capacity > KEPT_INPUT_BUFFER) grow_input(KEPT_INPUT_BUFFER);
}

// Reads fragment headers until one with data; false when the record being read has ended.
// Empty fragments are skipped; an empty last fragment ends a record that has begun, while empty
// fragments before a record's first data (an empty record included) are passed over.
bool XRPC_TCP_Stream::next_fragment() {
  for (;;) {
    if (!m_at_record_start && m_last) return false;
    uint8_t header[4];
    m_transport->read_exact(header, 4);
    uint32_t value = load_be32(header);
    uint32_t length = value & ~LAST_FRAGMENT;
    bool last = (value & LAST_FRAGMENT) != 0;
    if (length == 0) {
      if (!m_at_record_start) m_last = last;
      continue;
    }
    m_at_record_start = false;
    m_last = last;
    m_left = length;
    return true;
  }
}

bool XRPC_TCP_Stream::refill() {
  reset_input();
  if (m_left == 0 && !next_fragment()) return false;
  uint32_t n = m_transport->read(m_in, std::min<uint32_t>(m_left, INPUT_BUFFER));
  m_end = n;
  m_left -= n;
  return true;
}

void XRPC_TCP_Stream::get_bytes(void* data, uint32_t count) {
  auto* p = static_cast<uint8_t*>(data);
  while (count > 0) {
    if (m_read == m_end && !refill()) throw_no_more_data("XRPC_TCP_Stream::get_bytes");
    size_t n = std::min<size_t>(count, m_end - m_read);
    std::memcpy(p, m_in + m_read, n);
    m_read += n;
    p += n;
    count -= static_cast<uint32_t>(n);
  }
}

uint32_t XRPC_TCP_Stream::get_u32() {
  uint8_t b[4];
  if (m_end - m_read >= 4) {
    std::memcpy(b, m_in + m_read, 4);
    m_read += 4;
  } else {
    get_bytes(b, 4);
  }
  return load_be32(b);
}

bool XRPC_TCP_Stream::record_can_hold(uint64_t count) {
  for (;;) {
    uint64_t known = uint64_t{m_end - m_read} + m_left;
    if (known >= count) return true;
    if (!m_at_record_start && m_last) return false;
    // No block of that size could be allocated anyway; nothing is read ahead for it.
    if (count > ESL_MALLOC_CEILING) return false;
    // Take the rest of the current fragment into the buffer, then look at the next header.
    if (m_read != 0) {
      std::memmove(m_in, m_in + m_read, m_end - m_read);
      explicit_bzero(m_in + (m_end - m_read), m_read);
      m_end -= m_read;
      m_read = 0;
    }
    while (m_left > 0) {
      size_t room = std::min<size_t>(m_left, 1u << 16);
      if (m_in_capacity - m_end < room) grow_input(std::max(m_in_capacity * 2, m_end + room));
      uint32_t n = m_transport->read(m_in + m_end, static_cast<uint32_t>(room));
      m_end += n;
      m_left -= n;
    }
    if (!next_fragment()) return false;
  }
}

void XRPC_TCP_Stream::begin_record() {
  if (m_at_record_start) {
    reset_input();
    return;
  }
  reset_input();
  uint8_t scratch[INPUT_BUFFER];
  for (;;) {
    while (m_left > 0) m_left -= m_transport->read(scratch, std::min<uint32_t>(m_left, INPUT_BUFFER));
    if (m_last) break;
    uint8_t header[4];
    m_transport->read_exact(header, 4);
    uint32_t value = load_be32(header);
    m_last = (value & LAST_FRAGMENT) != 0;
    m_left = value & ~LAST_FRAGMENT;
  }
  explicit_bzero(scratch, sizeof scratch);
  m_at_record_start = true;
}
