// The record-marked stream's input buffer forgets each record once it is done with it: what a
// record carried (a greeting's password) is gone before the next record is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "memory_transport.h"
#include "xrpc/xrpc_tcp_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSecret = "Qv-greeting-password-7f3a9c";

// Remembers the stream's input buffer (the target of its first data read) and, once armed,
// looks into it before every receive.
class Spy_Transport : public Memory_Transport {
 public:
  uint32_t read(void* buffer, uint32_t count) override {
    if (m_buffer == nullptr && count > 4) m_buffer = static_cast<const uint8_t*>(buffer);
    if (armed && holds_secret()) secret_seen = true;
    return Memory_Transport::read(buffer, count);
  }
  // Any 8 bytes of the secret in a row, anywhere in the buffer.
  bool holds_secret() const {
    if (m_buffer == nullptr) return false;
    const uint8_t* end = m_buffer + XRPC_TCP_Stream::INPUT_BUFFER;
    for (size_t at = 0; at + 8 <= kSecret.size(); ++at)
      if (std::search(m_buffer, end, kSecret.begin() + static_cast<long>(at),
                      kSecret.begin() + static_cast<long>(at + 8)) != end)
        return true;
    return false;
  }

  bool armed = false;
  bool secret_seen = false;

 private:
  const uint8_t* m_buffer = nullptr;
};

Bytes with_secret(size_t before, size_t after) {
  Bytes b(before, 0x11);
  b.insert(b.end(), kSecret.begin(), kSecret.end());
  b.insert(b.end(), after, 0x22);
  return b;
}

TEST(TcpStreamWipe, RecordIsWipedFromTheInputBufferBeforeTheNextRecordIsRead) {
  struct Case {
    const char* name;
    bool read_whole;  // false: a second fragment is left unread and skipped
  } cases[] = {{"read to its end", true}, {"skipped half-read", false}};
  for (const auto& c : cases) {
    Spy_Transport t;
    const Bytes first = with_secret(8, 40);
    append_fragment(t.input, c.read_whole, first);
    if (!c.read_whole) append_fragment(t.input, true, Bytes(100, 0x33));
    append_fragment(t.input, true, Bytes{0, 0, 0, 9});  // a shorter record after it
    XRPC_TCP_Stream s(&t);
    s.begin_record();
    Bytes got(first.size());
    s.get_bytes(got.data(), static_cast<uint32_t>(got.size()));
    ASSERT_TRUE(t.holds_secret()) << c.name;  // the spy sees the buffer while the record is read

    t.armed = true;
    s.begin_record();
    EXPECT_EQ(s.get_u32(), 9u) << c.name;
    EXPECT_FALSE(t.secret_seen) << c.name;
    // The shorter record overwrote only the front; the rest of the old one is gone as well.
    EXPECT_FALSE(t.holds_secret()) << c.name;
  }
}

TEST(TcpStreamWipe, LookingAtTheNextFragmentLeavesNoTakenBytesBehind) {
  Spy_Transport t;
  const Bytes first = with_secret(0, 8);
  append_fragment(t.input, false, first);
  append_fragment(t.input, true, Bytes(4, 0x44));
  XRPC_TCP_Stream s(&t);
  s.begin_record();
  Bytes secret(kSecret.size());
  s.get_bytes(secret.data(), static_cast<uint32_t>(secret.size()));
  // The budget reads the next fragment's header; the unread rest of the first fragment stays in
  // the buffer, the secret bytes taken before it do not.
  ASSERT_TRUE(s.record_can_hold(12));
  EXPECT_FALSE(t.holds_secret());
  Bytes rest(12);
  s.get_bytes(rest.data(), static_cast<uint32_t>(rest.size()));
  EXPECT_EQ(rest, (Bytes{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x44, 0x44, 0x44, 0x44}));
}

}  // namespace
