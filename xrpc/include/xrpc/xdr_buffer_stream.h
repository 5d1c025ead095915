// An XDR stream over memory: encodes into a growing byte buffer, decodes from a given span that
// counts as one record. Used where a value is encoded apart from any connection (tests, fuzz
// targets, benchmarks, a copy of a value).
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

  void put_u32(uint32_t value) override;
  uint32_t get_u32() override;
  void put_bytes(const void* data, uint32_t count) override;
  void get_bytes(void* data, uint32_t count) override;
  void begin_record() override {}
  void end_record() override {}
  bool record_can_hold(uint64_t count) override { return count <= m_in_size - m_in_pos; }

  const std::vector<uint8_t>& bytes() const { return m_out; }
  size_t remaining() const { return m_in_size - m_in_pos; }

 private:
  std::vector<uint8_t> m_out;
  const uint8_t* m_in = nullptr;
  size_t m_in_size = 0;
  size_t m_in_pos = 0;
};
