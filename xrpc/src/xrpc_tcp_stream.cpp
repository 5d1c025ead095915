// Record marking over a byte transport, and the adapter onto the support library's socket.
#include "xrpc/xrpc_tcp_stream.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "esl/esl_memory.h"
#include "esl/esl_socket.h"
#include "esl/esl_thread.h"
#include "esl/esl_winsock.h"
#include "win32/sync.h"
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

void XRPC_TCP_Socket_Adapter::set_timeout(int timeout) {
  XRPC_Lock_Scope scope(m_lock);
  m_timeout = timeout;
}

void XRPC_TCP_Socket_Adapter::watch(ESL_Event* stop) {
  XRPC_Lock_Scope scope(m_lock);
  m_stop = stop;
}

// Every receive waits for the socket first, so that the receive itself finds its bytes there
// (one system call, not a failed attempt, a wait and a second attempt). Server connections wait
// together with their stop event: a stop is the cancel of the receive, without the close that
// the socket's own cancel makes. Client connections wait together with the calling thread's
// cancel event, which closes the socket as the socket's own cancel does.
void XRPC_TCP_Socket_Adapter::wait_readable(const char* place) {
  const SOCKET fd = m_socket->socket();
  if (fd == INVALID_SOCKET) return;  // the receive reports the closed socket
  ESL_Event* cancel = m_stop != nullptr ? m_stop : esl_current_cancel_event();
  HANDLE handles[1];
  DWORD count = 0;
  if (cancel != nullptr) handles[count++] = cancel->handle();
  short revents = 0;
  const DWORD result = WaitForObjectsOrFd(count, handles, fd, POLLIN,
                                          m_timeout < 0 ? INFINITE : static_cast<DWORD>(m_timeout), &revents);
  if (count == 1 && result == WAIT_OBJECT_0) {
    m_valid = false;
    if (m_stop == nullptr) m_socket->close();
    throw_comm_error(place, as_code(WSA_E_CANCELLED));
  }
  if (result == WAIT_TIMEOUT) {
    m_valid = false;
    m_socket->close();
    throw_comm_error(place, as_code(WSAETIMEDOUT));
  }
}

uint32_t XRPC_TCP_Socket_Adapter::read(void* buffer, uint32_t count) {
  XRPC_Lock_Scope scope(m_lock);
  if (!m_valid) throw_comm_error("XRPC_TCP_Socket_Adapter::read, not valid", NOT_CONNECTED);
  wait_readable("XRPC_TCP_Socket_Adapter::read");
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
    if (m_stop == nullptr) {
      m_socket->recv_exact(buffer, count, m_timeout, nullptr);
      return;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      wait_readable("XRPC_TCP_Socket_Adapter::read_exact");
      const uint32_t n = m_socket->recv(p, count, m_timeout, nullptr);
      p += n;
      count -= n;
    }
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
    : m_transport(transport), m_in(static_cast<uint8_t*>(esl_malloc(INPUT_BUFFER))) {
  open_window();
}

struct XRPC_TCP_Stream::Window_Guard {
  explicit Window_Guard(XRPC_TCP_Stream& stream) : s(stream) { s.settle(); }
  ~Window_Guard() {
    s.settle();
    s.open_window();
  }
  Window_Guard(const Window_Guard&) = delete;
  Window_Guard& operator=(const Window_Guard&) = delete;
  XRPC_TCP_Stream& s;
};

// What the inline routines wrote or read through the window becomes the stream's own.
void XRPC_TCP_Stream::settle() {
  if (m_window == nullptr) return;
  if (encoding()) {
    m_out_length = static_cast<uint32_t>(m_window - (m_out + 4));
  } else if (decoding()) {
    const auto taken = static_cast<uint32_t>(m_window - (m_in + m_read));
    m_read += taken;
    m_fragment -= taken;
    m_taken += taken;
  }
  m_window = m_window_end = nullptr;
}

void XRPC_TCP_Stream::open_window() {
  if (encoding()) {
    m_window = m_out + 4 + m_out_length;
    m_window_end = m_out + 4 + FRAGMENT_DATA;
  } else if (decoding()) {
    m_window = m_in + m_read;
    m_window_end = m_window + in_hand();
  } else {
    m_window = m_window_end = nullptr;
  }
}

void XRPC_TCP_Stream::set_mode(int32_t mode) {
  settle();
  XDR_Stream::set_mode(mode);
  open_window();
}

// The input buffer may hold secrets of the records read (a greeting's password): every byte that
// leaves use is wiped. Beyond m_end the buffer holds nothing received.
XRPC_TCP_Stream::~XRPC_TCP_Stream() {
  explicit_bzero(m_in, m_end);
  esl_free(m_in);
  if (m_transport != nullptr) m_transport->release();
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
  Window_Guard guard(*this);
  if (FRAGMENT_DATA - m_out_length < 4) send_fragment(false);
  store_be32(m_out + 4 + m_out_length, value);
  m_out_length += 4;
}

void XRPC_TCP_Stream::put_bytes(const void* data, uint32_t count) {
  Window_Guard guard(*this);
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

void XRPC_TCP_Stream::end_record() {
  Window_Guard guard(*this);
  send_fragment(true);
}

void XRPC_TCP_Stream::abandon_record() {
  Window_Guard guard(*this);
  m_out_length = 0;
  if (m_record_started) {
    m_record_started = false;
    uint8_t end[4];
    store_be32(end, LAST_FRAGMENT);
    m_transport->write(end, 4);
  }
}

void XRPC_TCP_Stream::set_record_timeout(int timeout) { m_record_timeout = timeout; }

// Inside a record the receive is limited by the record time-out; between records it is not.
void XRPC_TCP_Stream::receive_phase() {
  if (m_record_timeout < 0) return;
  const int timeout = m_in_record ? m_record_timeout : -1;
  if (timeout == m_applied_timeout) return;
  m_transport->set_timeout(timeout);
  m_applied_timeout = timeout;
}

void XRPC_TCP_Stream::wipe_taken() {
  if (m_read > m_wiped) explicit_bzero(m_in + m_wiped, m_read - m_wiped);
  m_wiped = m_read;
}

// Moves the bytes not yet taken to the front of the buffer. Every byte taken, and every copy the
// move leaves behind, is wiped: beyond m_end the buffer holds nothing received.
void XRPC_TCP_Stream::compact() {
  if (m_read == 0) return;
  const uint32_t kept = m_end - m_read;
  if (kept > 0) std::memmove(m_in, m_in + m_read, kept);
  // [kept, m_wiped) was wiped before and the move wrote below kept.
  const uint32_t from = std::max(kept, m_wiped);
  if (m_end > from) explicit_bzero(m_in + from, m_end - from);
  m_read = 0;
  m_end = kept;
  m_wiped = 0;
}

// One receive into the room the buffer has once the bytes taken are gone (at least 1 byte:
// callers receive only while fewer than INPUT_BUFFER bytes are not yet taken).
void XRPC_TCP_Stream::receive() {
  compact();
  receive_phase();
  m_end += m_transport->read(m_in + m_end, INPUT_BUFFER - m_end);
}

// The one reader of fragment headers, called only when the current fragment has been taken in
// full. Empty fragments before a record's first data (an empty record included) are passed
// over; inside a record an empty fragment counts, so an empty last one ends the record.
void XRPC_TCP_Stream::read_header() {
  while (m_end - m_read < 4) receive();
  const uint32_t value = load_be32(m_in + m_read);
  m_read += 4;
  const uint32_t length = value & ~LAST_FRAGMENT;
  if (!m_in_record && length == 0) return;
  m_in_record = true;
  m_last = (value & LAST_FRAGMENT) != 0;
  m_fragment = length;
}

// Makes data of the record available in the buffer; false when the record has ended.
bool XRPC_TCP_Stream::fill() {
  for (;;) {
    if (m_fragment > 0) {
      if (m_end == m_read) receive();
      return true;
    }
    if (m_in_record && m_last) return false;
    read_header();
  }
}

void XRPC_TCP_Stream::get_bytes(void* data, uint32_t count) {
  Window_Guard guard(*this);
  auto* p = static_cast<uint8_t*>(data);
  m_taken += count;
  while (count > 0) {
    uint32_t n = in_hand();
    if (n == 0) {
      // A long run goes from the transport straight into the caller's block, never past the
      // fragment's data.
      if (m_fragment > 0 && count >= INPUT_BUFFER) {
        compact();
        receive_phase();
        while (count >= INPUT_BUFFER && m_fragment > 0) {
          const uint32_t got = m_transport->read(p, std::min(count, m_fragment));
          m_fragment -= got;
          p += got;
          count -= got;
        }
        continue;
      }
      if (!fill()) throw_no_more_data("XRPC_TCP_Stream::get_bytes");
      n = in_hand();
    }
    n = std::min(n, count);
    std::memcpy(p, m_in + m_read, n);
    m_read += n;
    m_fragment -= n;
    p += n;
    count -= n;
  }
}

uint32_t XRPC_TCP_Stream::get_u32() {
  Window_Guard guard(*this);
  if (in_hand() >= 4) {
    const uint32_t value = load_be32(m_in + m_read);
    m_read += 4;
    m_fragment -= 4;
    m_taken += 4;
    return value;
  }
  uint8_t b[4];
  get_bytes(b, 4);
  return load_be32(b);
}

// Looks at the headers of the fragments received behind the current one without taking them.
bool XRPC_TCP_Stream::record_can_hold(uint64_t count) {
  Window_Guard guard(*this);
  if (count > RECORD_CEILING || m_taken + count > RECORD_CEILING) return false;
  uint64_t announced = m_fragment;  // what the record may still deliver as far as it is known
  bool last = m_in_record && m_last;
  bool begun = m_in_record;
  uint32_t at = m_read;             // where the data of the fragment looked at goes on
  uint32_t rest = m_fragment;       // its data from there on
  for (;;) {
    if (announced >= count) return true;
    if (last) return false;
    // The fragment's data is still on its way: no further header can be seen yet.
    if (m_end - at < rest) return true;
    // The bytes taken are wiped before anything behind them is looked at or received.
    wipe_taken();
    const uint32_t header = at + rest;
    if (m_end - header < 4) {
      // Data not yet taken fills the buffer: what follows cannot be known without taking it.
      if (m_end - m_read == INPUT_BUFFER) return true;
      const uint32_t shift = m_read;
      receive();
      at -= shift;
      continue;
    }
    const uint32_t value = load_be32(m_in + header);
    const uint32_t length = value & ~LAST_FRAGMENT;
    at = header + 4;
    rest = length;
    if (!begun && length == 0) continue;
    begun = true;
    last = (value & LAST_FRAGMENT) != 0;
    announced += length;
  }
}

void XRPC_TCP_Stream::begin_record() {
  Window_Guard guard(*this);
  m_taken = 0;
  if (m_in_record) {
    for (;;) {
      while (m_fragment > 0) {
        if (m_end == m_read) receive();
        const uint32_t n = in_hand();
        m_read += n;
        m_fragment -= n;
      }
      if (m_last) break;
      read_header();
    }
    m_in_record = false;
  }
  wipe_taken();
}
