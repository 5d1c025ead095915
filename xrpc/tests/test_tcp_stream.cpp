// Record marking: fragments written, fragments read, skipping, the end of a record, and the
// socket adapter over a real loopback connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "esl/esl_context.h"
#include "esl/esl_exception.h"
#include "esl/esl_memory.h"
#include "esl/esl_socket.h"
#include "esl/esl_thread.h"
#include "memory_transport.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_tcp_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(TcpStreamWrite, FourBytesGoOutAsOneLastFragment) {
  Memory_Transport t;
  XRPC_TCP_Stream s(&t);
  s.put_u32(0x01020304);
  s.end_record();
  EXPECT_EQ(t.written, (Bytes{0x80, 0, 0, 4, 1, 2, 3, 4}));
}

TEST(TcpStreamWrite, FragmentsCarryAtMost4092BytesInOneWrite) {
  struct Case {
    size_t size;
    std::vector<uint32_t> headers;
  } cases[] = {
      {4092, {0x80000FFC}},
      {4096, {0x00000FFC, 0x80000004}},
      {10000, {0x00000FFC, 0x00000FFC, 0x80000718}},
  };
  for (const auto& c : cases) {
    Memory_Transport t;
    XRPC_TCP_Stream s(&t);
    Bytes data = pattern(c.size);
    s.put_bytes(data.data(), static_cast<uint32_t>(data.size()));
    s.end_record();
    ASSERT_EQ(t.writes.size(), c.headers.size()) << c.size;
    size_t at = 0;
    Bytes payload;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      uint32_t h = (uint32_t{t.written[at]} << 24) | (uint32_t{t.written[at + 1]} << 16) |
                   (uint32_t{t.written[at + 2]} << 8) | t.written[at + 3];
      EXPECT_EQ(h, c.headers[i]);
      EXPECT_EQ(t.writes[i], 4 + (h & 0x7FFFFFFF));
      payload.insert(payload.end(), t.written.begin() + static_cast<long>(at + 4),
                     t.written.begin() + static_cast<long>(at + 4 + (h & 0x7FFFFFFF)));
      at += 4 + (h & 0x7FFFFFFF);
    }
    EXPECT_EQ(payload, data);
  }
}

// The headers of the fragments written, each checked to have gone out in one write of its own.
std::vector<uint32_t> fragment_headers(const Memory_Transport& t) {
  std::vector<uint32_t> headers;
  size_t at = 0;
  for (uint32_t size : t.writes) {
    EXPECT_GE(size, 4u);
    uint32_t h = (uint32_t{t.written[at]} << 24) | (uint32_t{t.written[at + 1]} << 16) |
                 (uint32_t{t.written[at + 2]} << 8) | t.written[at + 3];
    EXPECT_EQ(size, 4 + (h & 0x7FFFFFFF)) << "a fragment and its header go out in one write";
    headers.push_back(h);
    at += size;
  }
  EXPECT_EQ(at, t.written.size());
  return headers;
}

// Every way of writing cuts the record at 4092 data bytes: 32-bit units, byte runs, a mix of the
// two (a unit that no longer fits ends the fragment short), and XDR routines on top of them.
TEST(TcpStreamWrite, EveryWritePathCutsFragmentsAt4092Bytes) {
  using Writer = void (*)(XRPC_TCP_Stream&);
  struct Case {
    const char* name;
    Writer write;
    std::vector<uint32_t> headers;
  } cases[] = {
      {"1023 units", [](XRPC_TCP_Stream& s) { for (uint32_t i = 0; i < 1023; ++i) s.put_u32(i); }, {0x80000FFC}},
      {"1024 units", [](XRPC_TCP_Stream& s) { for (uint32_t i = 0; i < 1024; ++i) s.put_u32(i); },
       {0x00000FFC, 0x80000004}},
      {"3000 units", [](XRPC_TCP_Stream& s) { for (uint32_t i = 0; i < 3000; ++i) s.put_u32(i); },
       {0x00000FFC, 0x00000FFC, 0x80000EE8}},
      {"4092 bytes one at a time",
       [](XRPC_TCP_Stream& s) {
         for (int i = 0; i < 4093; ++i) {
           uint8_t b = static_cast<uint8_t>(i);
           s.put_bytes(&b, 1);
         }
       },
       {0x00000FFC, 0x80000001}},
      {"3 bytes, then units",
       [](XRPC_TCP_Stream& s) {
         const uint8_t b[3] = {1, 2, 3};
         s.put_bytes(b, 3);
         for (uint32_t i = 0; i < 1023; ++i) s.put_u32(i);
       },
       {0x00000FFB, 0x80000004}},
      {"units, then bytes that fill the rest",
       [](XRPC_TCP_Stream& s) {
         s.put_u32(1);
         Bytes b = pattern(4100);
         s.put_bytes(b.data(), 4100);
       },
       {0x00000FFC, 0x8000000C}},
      {"XDR strings and units",
       [](XRPC_TCP_Stream& s) {
         std::string text(5000, 'x');
         char* p = text.data();
         uint32_t u = 7;
         XDR_u_int(&s, &u);
         XDR_string(&s, &p, XDR_NO_MAXIMUM);
         XDR_u_int(&s, &u);
       },
       {0x00000FFC, 0x80000398}},
  };
  for (const auto& c : cases) {
    Memory_Transport t;
    XRPC_TCP_Stream s(&t);
    c.write(s);
    s.end_record();
    EXPECT_EQ(fragment_headers(t), c.headers) << c.name;
  }
}

// Records after a full one start a fragment of their own: the output position went back to the
// start, so the second record is cut at 4092 bytes as well.
TEST(TcpStreamWrite, EachRecordStartsWithAnEmptyFragmentBuffer) {
  Memory_Transport t;
  XRPC_TCP_Stream s(&t);
  for (int record = 0; record < 2; ++record) {
    for (uint32_t i = 0; i < 1024; ++i) s.put_u32(i);
    s.end_record();
  }
  EXPECT_EQ(fragment_headers(t), (std::vector<uint32_t>{0x00000FFC, 0x80000004, 0x00000FFC, 0x80000004}));
}

TEST(TcpStreamWrite, EmptyRecordSendsNothing) {
  Memory_Transport t;
  XRPC_TCP_Stream s(&t);
  s.end_record();
  EXPECT_TRUE(t.written.empty());
}

TEST(TcpStreamWrite, AbandonedRecordIsEndedWithAnEmptyLastFragment) {
  Memory_Transport t;
  XRPC_TCP_Stream s(&t);
  Bytes data = pattern(5000);
  s.put_bytes(data.data(), 5000);  // one fragment has gone out
  s.abandon_record();
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[1], 4u);
  EXPECT_EQ(Bytes(t.written.end() - 4, t.written.end()), (Bytes{0x80, 0, 0, 0}));
  Memory_Transport u;
  XRPC_TCP_Stream quiet(&u);
  quiet.put_u32(1);
  quiet.abandon_record();  // nothing went out: nothing is sent
  EXPECT_TRUE(u.written.empty());
}

TEST(TcpStreamRead, ZeroLengthFragmentsAreSkipped) {
  Memory_Transport t;
  append_fragment(t.input, false, {});
  append_fragment(t.input, true, {1, 2, 3, 4, 5, 6, 7, 8});
  XRPC_TCP_Stream s(&t);
  s.set_mode(XDR_Stream::XDR_DECODE);
  uint8_t out[8];
  s.get_bytes(out, 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TcpStreamRead, BeginRecordDropsTheRestOfTheRecord) {
  Memory_Transport t;
  append_fragment(t.input, true, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
  append_fragment(t.input, true, {0, 0, 0, 9});
  t.max_read = 5;
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 1u);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 9u);
}

TEST(TcpStreamRead, MultiFragmentRecordIsSkippedAsAWhole) {
  Memory_Transport t;
  append_fragment(t.input, false, {0, 0, 0, 1});
  append_fragment(t.input, false, {0, 0, 0, 2});
  append_fragment(t.input, true, {0, 0, 0, 3});
  append_fragment(t.input, true, {0, 0, 0, 4});
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 1u);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 4u);
}

TEST(TcpStreamRead, ReadingPastTheRecordNeverTouchesTheNextOne) {
  Memory_Transport t;
  append_fragment(t.input, true, {0, 0, 0, 1});
  append_fragment(t.input, true, {0, 0, 0, 2});
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 1u);
  try {
    s.get_u32();
    FAIL();
  } catch (const XRPC_XDR_Error& e) {
    EXPECT_STREQ(e.message.c_str(), "no_more_data");
  }
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 2u);
}

TEST(TcpStreamRead, EmptyLastFragmentEndsABegunRecord) {
  Memory_Transport t;
  append_fragment(t.input, false, {0, 0, 0, 1});
  append_fragment(t.input, true, {});
  append_fragment(t.input, true, {0, 0, 0, 2});
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 1u);
  EXPECT_THROW(s.get_u32(), XRPC_XDR_Error);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 2u);
}

// The budget refuses only what the record's last fragment rules out, and takes no data for it:
// it looks at the headers received so far, and receives only for a header whose fragment's data
// has come in full. A fragment whose data is still on its way may have more behind it.
TEST(TcpStreamBudget, RefusesByTheLastFragmentAndReadsNoDataAhead) {
  struct Case {
    const char* name;
    size_t max_read;
    bool holds_6001;        // the first fragment's data is still on its way when asked
    size_t position_first;  // input received when the first fragment's data is asked about (one receive)
  } cases[] = {{"a buffer at once", 1u << 30, false, XRPC_TCP_Stream::INPUT_BUFFER},
               {"100 bytes a receive", 100, true, 100}};
  for (const auto& c : cases) {
    Memory_Transport t;
    t.max_read = c.max_read;
    Bytes a = pattern(3000), b = pattern(3000);
    append_fragment(t.input, false, a);
    append_fragment(t.input, true, b);
    append_fragment(t.input, true, {0, 0, 0, 7});
    XRPC_TCP_Stream s(&t);
    s.begin_record();
    EXPECT_TRUE(s.record_can_hold(6000)) << c.name;
    EXPECT_EQ(s.record_can_hold(6001), c.holds_6001) << c.name;
    EXPECT_EQ(t.position, c.position_first) << c.name;
    Bytes got(3000);
    s.get_bytes(got.data(), 3000);
    EXPECT_EQ(got, a) << c.name;
    EXPECT_TRUE(s.record_can_hold(3000)) << c.name;
    EXPECT_FALSE(s.record_can_hold(3001)) << c.name;  // the last fragment announces 3000 bytes
    EXPECT_LE(t.position, 4u + 3000 + 4 + c.max_read) << c.name;
    s.get_bytes(got.data(), 3000);
    EXPECT_EQ(got, b) << c.name;
    EXPECT_FALSE(s.record_can_hold(1)) << c.name;
    s.begin_record();
    EXPECT_EQ(s.get_u32(), 7u) << c.name;
  }
}

// Within the last fragment, what has arrived and what is announced count together.
TEST(TcpStreamBudget, CountsReceivedAndAnnouncedBytesOfTheLastFragment) {
  Memory_Transport t;
  append_fragment(t.input, true, pattern(100));
  t.max_read = 10;
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 0x01080F16u);
  EXPECT_TRUE(s.record_can_hold(96));
  EXPECT_FALSE(s.record_can_hold(97));
}

TEST(TcpStreamBudget, NothingIsReadAheadForABlockNoAllocationCouldServe) {
  Memory_Transport t;
  append_fragment(t.input, false, {0, 0, 0, 1});
  append_fragment(t.input, true, {0, 0, 0, 2});
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  EXPECT_EQ(s.get_u32(), 1u);
  size_t position = t.position;
  EXPECT_FALSE(s.record_can_hold(uint64_t{ESL_MALLOC_CEILING} + 1));
  EXPECT_EQ(t.position, position);
  EXPECT_EQ(s.get_u32(), 2u);
}

TEST(TcpStreamBudget, OneByteFragmentsStillDecode) {
  Memory_Transport t;
  Bytes data{0, 0, 0, 3, 'a', 'b', 'c', 0};
  append_fragment(t.input, false, {});
  for (size_t i = 0; i < data.size(); ++i) append_fragment(t.input, i + 1 == data.size(), {data[i]});
  XRPC_TCP_Stream s(&t);
  s.set_mode(XDR_Stream::XDR_DECODE);
  s.begin_record();
  char* text = nullptr;
  XDR_string(&s, &text, XDR_NO_MAXIMUM);
  EXPECT_STREQ(text, "abc");
  xdr_free(text);
}

// The inline routines write into the fragment being built and read the fragment in hand; the
// record comes out cut at 4092 bytes and reads back value for value, also when every receive
// brings only a few bytes and values meet the window's end at every offset.
TEST(TcpStreamWindow, InlineRoutinesCutAndReadRecordsAsTheOperationsDo) {
  Memory_Transport t;
  XDR_Buffer_Stream plain;
  {
    XRPC_TCP_Stream s(&t);
    for (uint32_t i = 0; i < 3000; ++i) {
      for (XDR_Stream* x : {static_cast<XDR_Stream*>(&s), static_cast<XDR_Stream*>(&plain)}) {
        xdr_put_u32(x, i * 2654435761u);
        if (i % 97 == 0) {
          std::string text(i % 7, 'q');
          char* p = text.data();
          XDR_string(x, &p, XDR_NO_MAXIMUM);
        }
      }
    }
    s.end_record();
  }
  const std::vector<uint8_t>& data = plain.bytes();
  Bytes want;
  for (size_t at = 0; at < data.size(); at += XRPC_TCP_Stream::FRAGMENT_DATA) {
    const size_t n = std::min<size_t>(XRPC_TCP_Stream::FRAGMENT_DATA, data.size() - at);
    append_fragment(want, at + n == data.size(), Bytes(data.begin() + static_cast<long>(at),
                                                       data.begin() + static_cast<long>(at + n)));
  }
  EXPECT_EQ(t.written, want);

  for (size_t max_read : {size_t{7}, size_t{1} << 30}) {
    Memory_Transport in;
    in.input = t.written;
    in.max_read = max_read;
    XRPC_TCP_Stream s(&in);
    s.set_mode(XDR_Stream::XDR_DECODE);
    s.begin_record();
    for (uint32_t i = 0; i < 3000; ++i) {
      ASSERT_EQ(xdr_get_u32(&s), i * 2654435761u) << i << " " << max_read;
      if (i % 97 == 0) {
        char* text = nullptr;
        XDR_string(&s, &text, XDR_NO_MAXIMUM);
        EXPECT_EQ(std::string(text), std::string(i % 7, 'q'));
        xdr_free(text);
      }
    }
    EXPECT_FALSE(s.record_can_hold(1)) << max_read;
    EXPECT_THROW(xdr_get_u32(&s), XRPC_XDR_Error) << max_read;
  }
}

// The input buffer comes from the support library's allocator, and so does its failure.
TEST(TcpStream, InputBufferThatCannotBeHadIsTheLibrarysOutOfMemory) {
  esl_set_heap_alloc_for_tests([](size_t) -> void* { return nullptr; });
  Memory_Transport t;
  EXPECT_THROW(XRPC_TCP_Stream s(&t), ESL_Out_Of_Memory);
  esl_set_heap_alloc_for_tests(nullptr);
  EXPECT_EQ(t.releases, 0);
}

TEST(TcpStream, DestructorReleasesTheTransport) {
  Memory_Transport t;
  { XRPC_TCP_Stream s(&t); }
  EXPECT_EQ(t.releases, 1);
}

// A connected pair of support-library sockets on loopback.
struct Socket_Pair {
  Socket_Pair() {
    ESL_TCP_Socket listener(0, nullptr);
    listener.listen();
    t_ip_endpoint to{};
    to.address.family = 4;
    to.address.address.ipv4 = 0x7F000001;
    to.port = listener.local_endpoint().port;
    client = std::make_unique<ESL_TCP_Socket>(0, nullptr);
    std::thread c([&] { client->connect(to, 5000, nullptr); });
    server.reset(listener.accept(5000, nullptr, nullptr));
    c.join();
  }
  std::unique_ptr<ESL_TCP_Socket> client;
  std::unique_ptr<ESL_TCP_Socket> server;
};

TEST(SocketAdapter, AfterATimeOutEveryCallFailsAtOnceAsNotValid) {
  Socket_Pair pair;
  XRPC_TCP_Socket_Adapter adapter(pair.server.get(), 50);
  uint8_t b[4];
  EXPECT_THROW(adapter.read(b, 4), XRPC_Communication_Error);
  // The client's bytes are there now, but the adapter no longer reads.
  pair.client->send("abcd", 4, 1000, nullptr);
  EXPECT_THROW(adapter.read_exact(b, 4), XRPC_Communication_Error);
  EXPECT_THROW(adapter.write(b, 4), XRPC_Communication_Error);
}

// A receive waits for the socket before it receives. A stop of the receiving thread ends the
// wait: a watched (server) adapter leaves the socket open for its owner, an unwatched (client)
// one closes it as the socket's own cancel does. Either way the adapter is done.
TEST(SocketAdapter, StopOfTheReceivingThreadEndsTheWait) {
  esl_init();  // the thread registry names a thread's cancel event
  for (bool watched : {true, false}) {
    Socket_Pair pair;
    XRPC_TCP_Socket_Adapter adapter(pair.server.get(), -1);
    struct Reader : ESL_Thread {
      Reader(XRPC_TCP_Socket_Adapter& a, bool w) : ESL_Thread("reader", 0, 0), adapter(a), watched(w) {}
      void run() override {
        if (watched) adapter.watch(&stop_event());
        started = true;
        try {
          uint8_t b[4];
          adapter.read(b, 4);
        } catch (const XRPC_Communication_Error&) {
          failed = true;
        }
      }
      XRPC_TCP_Socket_Adapter& adapter;
      bool watched;
      std::atomic<bool> started{false};
      bool failed = false;
    } reader(adapter, watched);
    reader.start();
    while (!reader.started) std::this_thread::yield();
    reader.stop_and_wait();
    EXPECT_TRUE(reader.failed) << watched;
    EXPECT_EQ(pair.server->socket() != INVALID_SOCKET, watched) << watched;
    uint8_t b[4];
    EXPECT_THROW(adapter.read(b, 4), XRPC_Communication_Error) << watched;
  }
  esl_fini();
}

TEST(SocketAdapter, RecordsCrossALoopbackConnection) {
  Socket_Pair pair;
  XRPC_TCP_Socket_Adapter out(pair.client.get(), 5000);
  XRPC_TCP_Socket_Adapter in(pair.server.get(), 5000);
  XRPC_TCP_Stream writer(&out);
  XRPC_TCP_Stream reader(&in);
  Bytes data = pattern(9000);
  std::thread w([&] {
    writer.put_bytes(data.data(), 9000);
    writer.end_record();
  });
  reader.set_mode(XDR_Stream::XDR_DECODE);
  reader.begin_record();
  Bytes got(9000);
  reader.get_bytes(got.data(), 9000);
  w.join();
  EXPECT_EQ(got, data);
}

TEST(SocketAdapter, PeerCloseIsACommunicationError) {
  Socket_Pair pair;
  XRPC_TCP_Socket_Adapter in(pair.server.get(), 5000);
  XRPC_TCP_Stream reader(&in);
  pair.client->close();
  reader.set_mode(XDR_Stream::XDR_DECODE);
  EXPECT_THROW(reader.get_u32(), XRPC_Communication_Error);
}

}  // namespace
