// The client's requests on the wire: each record cut as the record-marked stream cuts it, a lone
// request written at once, requests that come while a write is under way written together in
// the next write, and every call returning only once its request has been written.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "memory_transport.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t k_call = 0x7F020105 | XRPC_ONEWAY_FLAG;
constexpr uint32_t k_hash = 0xF776EC93;

void put_block(XDR_Stream* s, void* block) {
  auto* b = static_cast<Bytes*>(block);
  s->put_bytes(b->data(), static_cast<uint32_t>(b->size()));
}

// What XRPC_TCP_Stream writes for the same request.
Bytes stream_record(uint32_t xid, Bytes block) {
  Memory_Transport t;
  XRPC_TCP_Stream s(&t);
  xrpc_header h{xid, XRPC_CALL_HASH, k_call, k_hash, 0};
  xrpc_header_routine(&s, &h);
  put_block(&s, &block);
  s.end_record();
  return t.written;
}

// Fragment headers of a run of records, checked to cover the bytes exactly.
std::vector<uint32_t> headers_of(const Bytes& w) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (at + 4 <= w.size()) {
    const uint32_t h = (uint32_t{w[at]} << 24) | (uint32_t{w[at + 1]} << 16) | (uint32_t{w[at + 2]} << 8) | w[at + 3];
    out.push_back(h);
    at += 4 + (h & 0x7FFFFFFF);
  }
  EXPECT_EQ(at, w.size());
  return out;
}

uint32_t xid_at(const Bytes& w, size_t record_start) {
  return (uint32_t{w[record_start + 4]} << 24) | (uint32_t{w[record_start + 5]} << 16) |
         (uint32_t{w[record_start + 6]} << 8) | w[record_start + 7];
}

TEST(ClientRequests, LoneRequestGoesOutAtOnceCutAsTheStreamCutsIt) {
  // Sizes of the argument around the 4092-byte fragment (the header takes 16 bytes).
  for (size_t size : {size_t{0}, size_t{4}, size_t{4076}, size_t{4077}, size_t{4080}, size_t{9000}}) {
    Memory_Transport t;
    XRPC_TCP_Client_Connection connection(&t);
    Bytes block(size);
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 13 + 5);
    connection.call(k_call, k_hash, nullptr, XDR_void, &block, put_block, XRPC_CALL_ONEWAY);
    connection.call(k_call, k_hash, nullptr, XDR_void, &block, put_block, XRPC_CALL_ONEWAY);
    Bytes want = stream_record(1, block);
    const Bytes second = stream_record(2, block);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(t.written, want) << size;
    EXPECT_EQ(t.writes.size(), 2u) << size;  // one write per request that was alone
    for (uint32_t h : headers_of(t.written)) EXPECT_LE(h & 0x7FFFFFFF, XRPC_TCP_Stream::FRAGMENT_DATA) << size;
  }
}

// Holds the first write until released; later writes go through (or fail, when told).
class Gate_Transport : public Memory_Transport {
 public:
  void write(const void* buffer, uint32_t count) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_writes++ == 0) {
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
      } else if (fail_later) {
        throw_comm_error("Gate_Transport::write", 10054);
      }
    }
    Memory_Transport::write(buffer, count);
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_entered; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  bool fail_later = false;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_writes = 0;
  bool m_entered = false;
  bool m_open = false;
};

TEST(ClientRequests, RequestsQueuedBehindAWriteShareTheNextWrite) {
  for (bool fail : {false, true}) {
    Gate_Transport t;
    t.fail_later = fail;
    XRPC_TCP_Client_Connection connection(&t);
    Bytes block(5000, 0x5A);  // two fragments each
    std::atomic<int> returned{0};
    std::atomic<int> failed{0};
    auto one_way = [&] {
      try {
        connection.call(k_call, k_hash, nullptr, XDR_void, &block, put_block, XRPC_CALL_ONEWAY);
      } catch (const XRPC_Communication_Error&) {
        ++failed;
      }
      ++returned;
    };
    std::thread first(one_way);
    t.wait_entered();
    std::vector<std::thread> behind;
    for (int i = 0; i < 3; ++i) behind.emplace_back(one_way);
    while (connection.queued_requests() < 3) std::this_thread::yield();
    EXPECT_EQ(returned.load(), 0) << fail;  // no call returns before its request is written
    t.open();
    first.join();
    for (auto& b : behind) b.join();
    EXPECT_EQ(returned.load(), 4) << fail;
    if (fail) {
      EXPECT_EQ(failed.load(), 3);  // every call of the failed write
      EXPECT_EQ(t.writes.size(), 1u);
      continue;
    }
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(t.writes, (std::vector<uint32_t>{t.writes[0], 3 * t.writes[0]}));
    // Records in xid order, each cut as alone.
    const size_t record = t.writes[0];
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(xid_at(t.written, i * record), i + 1);
      const Bytes one(t.written.begin() + static_cast<long>(i * record),
                      t.written.begin() + static_cast<long>((i + 1) * record));
      EXPECT_EQ(one, stream_record(i + 1, block));
    }
  }
}

// A two-way call's request waits its turn behind the queued ones, and the call reads its reply.
TEST(ClientRequests, TwoWayCallFollowsOneWayRequestsAndReadsItsReply) {
  Memory_Transport t;
  append_be32(t.input, 0x8000000C);  // the reply {xid 2, type 1, SUCCESS}
  append_be32(t.input, 2);
  append_be32(t.input, XRPC_REPLY);
  append_be32(t.input, SUCCESS);
  XRPC_TCP_Client_Connection connection(&t);
  Bytes block(8, 1);
  connection.call(k_call, k_hash, nullptr, XDR_void, &block, put_block, XRPC_CALL_ONEWAY);
  connection.call(k_call & ~XRPC_ONEWAY_FLAG, k_hash, nullptr, XDR_void, &block, put_block, 0);
  EXPECT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(xid_at(t.written, t.writes[0]), 2u);
  EXPECT_EQ(t.position, t.input.size());
}

}  // namespace
