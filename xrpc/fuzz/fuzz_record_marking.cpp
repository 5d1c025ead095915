// Reads the input as the bytes of one connection through the record-marked stream, driven by a
// small script, and checks every result against a plain reading of the fragments: the data of
// each record, reads that stop at the end of their record, and the decode budget. No allocation
// of the stream may grow with what a header announces.
//
// Input: byte 0 bounds each transport read (1 to 64 bytes, or unbounded); bytes 1 to 8 are the
// script, used round and round; the rest is the wire.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "esl/esl_memory.h"
#include "memory_transport.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_tcp_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
  Bytes data;
  bool complete = false;
};

// Empty fragments before a record's first data are passed over; an empty last fragment ends a
// record that has begun.
std::vector<Record> records_of(const uint8_t* p, size_t n) {
  std::vector<Record> out;
  Record current;
  bool begun = false;
  size_t at = 0;
  while (at + 4 <= n) {
    uint32_t header = (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
    at += 4;
    uint32_t length = header & 0x7FFFFFFFu;
    bool last = (header & 0x80000000u) != 0;
    if (length == 0) {
      if (begun && last) {
        current.complete = true;
        out.push_back(current);
        current = Record{};
        begun = false;
      }
      continue;
    }
    size_t take = length <= n - at ? length : n - at;
    current.data.insert(current.data.end(), p + at, p + at + take);
    at += take;
    begun = begun || take > 0;
    if (take < length) break;
    if (last) {
      current.complete = true;
      out.push_back(current);
      current = Record{};
      begun = false;
    }
  }
  if (begun) out.push_back(current);
  return out;
}

void* bounded_alloc(size_t size) {
  if (size > 2 * XRPC_TCP_Stream::INPUT_BUFFER) std::abort();
  return std::malloc(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  esl_set_heap_alloc_for_tests(bounded_alloc);
  const uint8_t* script = data + 1;
  const uint8_t* wire = data + 9;
  const size_t wire_size = size - 9;
  std::vector<Record> records = records_of(wire, wire_size);

  Memory_Transport transport;
  transport.input.assign(wire, wire + wire_size);
  if (data[0] < 0xC0) transport.max_read = (data[0] & 63u) + 1;
  XRPC_TCP_Stream stream(&transport);
  stream.set_mode(XDR_Stream::XDR_DECODE);

  size_t step = 0;
  for (const Record& r : records) {
    size_t at = 0;
    try {
      stream.begin_record();
      // The first read enters the record; a record holds at least one byte.
      uint8_t first = 0;
      stream.get_bytes(&first, 1);
      if (first != r.data[0]) std::abort();
      at = 1;
      for (int op = 0; op < 6; ++op) {
        uint8_t s = script[step++ % 8];
        uint32_t n = s >> 2;
        switch (s & 3) {
          case 0: {  // a read of n bytes: the record's next bytes, or none past its end
            Bytes got(n);
            bool fits = at + n <= r.data.size();
            try {
              stream.get_bytes(got.data(), n);
            } catch (const XRPC_XDR_Error&) {
              if (fits || !r.complete) std::abort();
              op = 6;
              break;
            }
            if (!fits) std::abort();
            for (uint32_t i = 0; i < n; ++i)
              if (got[i] != r.data[at + i]) std::abort();
            at += n;
            break;
          }
          case 1: {  // the budget: never refuses what the record holds, takes no data for it
            bool can = stream.record_can_hold(uint64_t{n} * 97);
            if (!can && at + uint64_t{n} * 97 <= r.data.size()) std::abort();
            break;
          }
          case 2: {  // a whole unit
            uint8_t b[4];
            bool fits = at + 4 <= r.data.size();
            uint32_t v = 0;
            try {
              v = stream.get_u32();
            } catch (const XRPC_XDR_Error&) {
              if (fits || !r.complete) std::abort();
              op = 6;
              break;
            }
            if (!fits) std::abort();
            for (int i = 0; i < 4; ++i) b[i] = r.data[at + static_cast<size_t>(i)];
            if (v != ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3])) std::abort();
            at += 4;
            break;
          }
          default:  // leave the rest of the record
            op = 6;
        }
      }
    } catch (const XRPC_Communication_Error&) {
      // The wire ended inside this record; nothing may follow it.
      if (r.complete && &r != &records.back()) std::abort();
      return 0;
    }
  }
  return 0;
}
