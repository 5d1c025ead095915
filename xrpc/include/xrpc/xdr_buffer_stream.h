// An XDR stream over memory: encodes into a growing byte buffer, decodes from a given span that
// counts as one record. Used where a value is encoded apart from any connection (tests, fuzz
// targets, benchmarks, a copy of a value). The buffer is the window of the inline routines:
// encoding calls a virtual operation only when the buffer must grow, decoding only at the end of
// the data.
#pragma once

#include <cstdint>
#include <vector>

#include "xrpc/xdr.h"

class XDR_Buffer_Stream final : public XDR_Stream {
 public:
  // Encode into an empty buffer.
  XDR_Buffer_Stream() = default;
  // Decode from data (not copied; must outlive the stream).
  XDR_Buffer_Stream(const void* data, size_t size);

  // Encode mode appends to the bytes encoded so far, decode mode reads on from where it was.
  void set_mode(int32_t mode) override;
  void put_u32(uint32_t value) override;
  uint32_t get_u32() override;
  void put_bytes(const void* data, uint32_t count) override;
  void get_bytes(void* data, uint32_t count) override;
  void begin_record() override {}
  void end_record() override {}
  bool record_can_hold(uint64_t count) override { return count <= remaining(); }

  // The bytes encoded so far.
  const std::vector<uint8_t>& bytes();
  const uint8_t* data() const { return m_out.data(); }
  size_t size() const { return encoding() ? static_cast<size_t>(m_window - m_out.data()) : m_length; }
  // Forgets the bytes encoded so far and keeps the memory.
  void clear();
  // Bytes of the decoded span not yet read.
  size_t remaining() const { return decoding() ? window_size() : m_in_size - m_in_pos; }

 private:
  void leave_mode();
  void enter_mode();
  // Makes room for `count` more bytes in encode mode.
  void grow(size_t count);
  void append(const void* data, size_t count);

  // Encoding: the room is m_out's size; in encode mode the window is the room after the data.
  std::vector<uint8_t> m_out;
  size_t m_length = 0;  // encoded bytes, outside encode mode
  // Decoding: in decode mode the window is the part not yet read.
  const uint8_t* m_in = nullptr;
  size_t m_in_size = 0;
  size_t m_in_pos = 0;  // outside decode mode
};
