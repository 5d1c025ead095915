// Client connections: numbering, the request record, and the wait for the matching reply.
#include "xrpc/xrpc_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>

#include "esl/esl_socket.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"

namespace {

const char* reply_error_text(uint32_t status) {
  switch (status) {
    case INVALID_MODULE: return "XRPC reply error: Invalid module";
    case INVALID_INTERFACE: return "XRPC reply error: Invalid interface";
    case INVALID_MEMBER: return "XRPC reply error: Invalid member";
    case INVALID_HASH: return "XRPC reply error: Invalid hash";
    case GARBAGE_ARG: return "XRPC reply error: Garbage argument";
    default: return "XRPC reply error: Invalid status in response";
  }
}

unsigned trace_address(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// One write of the transport carries at most this much of a batch of requests.
constexpr size_t WRITE_LIMIT = size_t{1} << 30;
// How long a request queued behind a write looks for its end before it sleeps: about the time
// of one write, so that most waits end without a sleep and a wake-up.
constexpr auto WAIT_SPIN = std::chrono::microseconds(20);
// Memory kept for the next request or batch; more is given back.
constexpr size_t SPARE_LIMIT = size_t{1} << 20;

void store_be32(uint8_t* at, uint32_t value) { xdr_store_u32(at, value); }

// The record in fragments of 1 to FRAGMENT_DATA data bytes, all but the last full, each behind
// its header: the cut of XRPC_TCP_Stream.
void frame_record(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  constexpr uint32_t fragment = XRPC_TCP_Stream::FRAGMENT_DATA;
  out.resize(size + (size + fragment - 1) / fragment * 4);
  uint8_t* to = out.data();
  while (size > 0) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(size, fragment));
    store_be32(to, n | (n == size ? 0x80000000u : 0u));
    std::memcpy(to + 4, data, n);
    to += 4 + n;
    data += n;
    size -= n;
  }
}

// True once `done` holds, looking for at most WAIT_SPIN of real time; false when it did not.
template <class Done>
bool wait_briefly(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + WAIT_SPIN;
  for (unsigned turn = 1;; ++turn) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) return done();
  }
}

void trim(std::vector<uint8_t>& block) {
  if (block.capacity() > SPARE_LIMIT) std::vector<uint8_t>().swap(block);
}

constexpr DWORD WSAEAFNOSUPPORT_CODE = 10047;
constexpr DWORD WSAEADDRNOTAVAIL_CODE = 10049;

}  // namespace

XRPC_TCP_Client_Connection::XRPC_TCP_Client_Connection(XRPC_TCP_Socket* transport)
    : m_stream(transport), m_transport(transport) {}

size_t XRPC_TCP_Client_Connection::queued_requests() {
  std::lock_guard<std::mutex> guard(m_queue_lock);
  return static_cast<size_t>(m_queued_count - m_taken_count);
}

uint32_t XRPC_TCP_Client_Connection::send(std::vector<uint8_t>& request) {
  std::unique_lock<std::mutex> lock(m_queue_lock);
  const uint32_t xid = ++m_xid;
  // The xid is the first unit of the first fragment's data.
  store_be32(request.data() + 4, xid);
  m_queued.insert(m_queued.end(), request.begin(), request.end());
  const uint64_t mine = ++m_queued_count;
  while (m_done_count < mine) {
    if (m_writing) {
      // A write is under way: it takes a few microseconds, so the wait first looks on for a
      // moment without the lock, then sleeps until the writer wakes it.
      lock.unlock();
      const bool ended = wait_briefly([&] { return m_done_count >= mine || !m_writing; });
      lock.lock();
      if (!ended && m_writing && m_done_count < mine) {
        ++m_sleepers;
        m_queue_changed.wait(lock);
        --m_sleepers;
      }
      continue;
    }
    // No write under way: this thread writes everything queued, its own request among it.
    m_writing = true;
    std::vector<uint8_t> batch;
    batch.swap(m_spare);
    batch.swap(m_queued);
    const uint64_t first = m_taken_count + 1;
    const uint64_t last = m_queued_count;
    m_taken_count = last;
    lock.unlock();
    std::exception_ptr failure;
    try {
      for (size_t at = 0; at < batch.size();) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(batch.size() - at, WRITE_LIMIT));
        m_transport->write(batch.data() + at, n);
        at += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    batch.clear();
    trim(batch);
    lock.lock();
    m_spare.swap(batch);
    m_done_count = last;
    m_writing = false;
    if (failure) {
      if (!m_failed.empty() && m_failed.back().second + 1 == first) m_failed.back().second = last;
      else m_failed.emplace_back(first, last);
    }
    if (m_sleepers > 0) m_queue_changed.notify_all();
    if (failure) std::rethrow_exception(failure);
  }
  // Written by another thread's write: that write's failure is this call's too.
  for (const auto& [first, last] : m_failed)
    if (mine >= first && mine <= last) throw XRPC_Communication_Error();
  return xid;
}

void XRPC_TCP_Client_Connection::call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine,
                                      void* argument, XDR_Routine argument_routine, uint32_t flags) {
  // The request is encoded apart from the connection (its xid is set when it is queued), then
  // cut into fragments as the record-marked stream cuts them.
  thread_local XDR_Buffer_Stream encoded;
  thread_local std::vector<uint8_t> request;
  encoded.set_mode(XDR_Stream::XDR_ENCODE);
  encoded.clear();
  xrpc_header header{0, XRPC_CALL_HASH, call_id, hash, 0};
  xrpc_header_routine(&encoded, &header);
  argument_routine(&encoded, argument);
  frame_record(encoded.data(), encoded.size(), request);

  if (flags & XRPC_CALL_ONEWAY) {
    send(request);
    trim(request);
    return;
  }
  XRPC_Lock_Scope scope(m_lock);
  const uint32_t xid = send(request);
  trim(request);
  m_stream.set_mode(XDR_Stream::XDR_DECODE);
  xrpc_header reply{};
  for (;;) {
    m_stream.begin_record();
    reply = xrpc_header{};
    xrpc_header_routine(&m_stream, &reply);
    if (reply.xid == xid) break;
    xrpc_trace(1, "TCPC.0x%x, invalid xid 0x%x received, expected 0x%x\n", trace_address(this), reply.xid, xid);
  }
  if (reply.type != XRPC_REPLY) throw XRPC_Error("invalid XRPC packet type");
  if (reply.call_id != SUCCESS) {
    const char* text = reply_error_text(reply.call_id);
    xrpc_trace(0, "TCPC.0x%x, %s (%d), call_id 0x%x, hash 0x%x\n", trace_address(this), text,
               static_cast<int>(reply.call_id), call_id, hash);
    throw XRPC_Error(text);
  }
  result_routine(&m_stream, result);
}

XRPC_LX_TCP_Client_Connection::XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int unused1, int unused2,
                                                             int timeout)
    : XRPC_LX_TCP_Client_Connection(peer, unused1, unused2, timeout, timeout) {}

XRPC_LX_TCP_Client_Connection::XRPC_LX_TCP_Client_Connection(const t_ip_endpoint& peer, int, int, int timeout,
                                                             int connect_timeout)
    : m_socket(std::make_unique<ESL_TCP_Socket>(0, nullptr)),
      m_adapter(std::make_unique<XRPC_TCP_Socket_Adapter>(m_socket.get(), timeout)),
      m_connection(std::make_unique<XRPC_TCP_Client_Connection>(m_adapter.get())) {
  // A unit announces where it serves; an endpoint that names no IPv4 host (family 0 or 6, or
  // 0.0.0.0, which Linux would route to this machine) cannot be connected to.
  // It fails as a connect that the socket refused.
  if (peer.address.family != 4) throw Socket_Error(WSAEAFNOSUPPORT_CODE, "TCP, open failed");
  if (peer.address.address.ipv4 == 0) throw Socket_Error(WSAEADDRNOTAVAIL_CODE, "TCP, open failed");
  t_ip_endpoint target = peer;
  m_socket->connect(target, connect_timeout, nullptr);
}

XRPC_LX_TCP_Client_Connection::~XRPC_LX_TCP_Client_Connection() {
  m_connection.reset();
  m_adapter.reset();
  m_socket.reset();
}

void XRPC_LX_TCP_Client_Connection::call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine,
                                         void* argument, XDR_Routine argument_routine, uint32_t flags) {
  m_connection->call(call_id, hash, result, result_routine, argument, argument_routine, flags);
}
