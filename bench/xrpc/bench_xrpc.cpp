// The RPC layer's encoding against libtirpc in one run: values through the generated routines into
// and out of memory (XDR_Buffer_Stream) against rpcgen's routines on xdrmem, the same values as
// records through our XRPC_TCP_Stream against xdrrec, and record framing (bench_tirpc.cpp, apart
// because libtirpc's RPC headers and ours name the same statuses). Each pair runs in
// alternation; the ratio is libtirpc's time over ours (above 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tirpc.h"
#include "paired.h"
#include "esl/esl_context.h"
#include "ipc/IPC_MSExchange.h"
#include "memory_transport.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"

namespace {

using namespace IPC_MSExchange;

// A transport that drops what is written.
class Null_Transport : public XRPC_TCP_Socket {
 public:
  void release() override {}
  // Encoding benchmarks have nothing to read, so the input side is a stub; read_exact leaves the
  // caller's buffer untouched.
  uint32_t read(void*, uint32_t) override { return 0; }
  void read_exact(void*, uint32_t) override {}
  // The running total covers all that the stream writes, and ours_encode_record reports it as its
  // byte count.
  void write(const void*, uint32_t count) override { bytes += count; }
  size_t bytes = 0;
};

// Builds the same values as tirpc_mail_info, so both sides encode equal lists; entry 5 is {5, 10,
// 1, true}. Here the name and the array come from the xdr allocators, because whoever takes the
// value releases it with XDR_Free.
KX_UserMailInfo our_mail_info(uint32_t n) {
  KX_UserMailInfo v{};
  v.user = {3, xdr_strdup("alice")};
  v.vm_info.len = n;
  v.vm_info.val = static_cast<KX_UserMailInfo_vm_info_entry*>(xdr_malloc(n * sizeof(KX_UserMailInfo_vm_info_entry)));
  for (uint32_t i = 0; i < n; ++i) v.vm_info.val[i] = {i, i * 2, int32_t(i % 4), (i & 1) != 0};
  return v;
}

// 1 << 20 is 1,048,576 characters. Both voice-data encoders take their text from this string, so
// their payloads are of equal size.
const std::string k_mebibyte(1 << 20, 'v');

// The fields repeat those in tirpc_voice_data_encode and have to change together with them. The
// strings are heap copies for XDR_Free to release.
KX_VoiceData our_voice_data() {
  return KX_VoiceData{{3, xdr_strdup("alice")}, 9, 0x25, xdr_strdup("/vm/9.wav"), xdr_strdup("subject"),
                      xdr_strdup(k_mebibyte.c_str()), 1000};
}

// Reads a record held elsewhere, without copying it first (as xdrrec's reader below does).
class Span_Transport : public XRPC_TCP_Socket {
 public:
  explicit Span_Transport(const std::vector<uint8_t>& data) : m_data(data) {}
  void release() override {}
  uint32_t read(void* buffer, uint32_t count) override {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, m_data.size() - m_position));
    // The end of the data has to leave by an exception: with a plain return of 0, the loop in
    // read_exact would make no progress and never end.
    if (n == 0) throw_comm_error("Span_Transport::read", 10057);
    std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return n;
  }
  // Calls read until count is used up, since a single read may return less than was asked for.
  void read_exact(void* buffer, uint32_t count) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      uint32_t n = read(p, count);
      p += n;
      count -= n;
    }
  }
  void write(const void*, uint32_t) override {}

 private:
  // A reference, not a copy: the record must outlive the transport. The callers keep it outside
  // their timing loops.
  const std::vector<uint8_t>& m_data;
  size_t m_position = 0;
};

// Our encoding of a value as bare XDR bytes (what xdrmem decodes), and as one record.
template <class T>
std::vector<uint8_t> our_bytes(T value, XDR_Routine routine) {
  // The parameter is a shallow copy that shares the caller's pointers, and the XDR_Free below
  // releases them. A caller therefore passes a freshly built value and must not use or free it
  // afterwards.
  XDR_Buffer_Stream s;
  routine(&s, &value);
  XDR_Free(&value, routine);
  return s.bytes();
}

template <class T>
std::vector<uint8_t> our_record(T value, XDR_Routine routine) {
  Memory_Transport t;
  {
    // The stream works on a pointer to t, so the inner block ends its life before t.written is
    // taken as the result.
    XRPC_TCP_Stream s(&t);
    routine(&s, &value);
    s.end_record();
  }
  XDR_Free(&value, routine);
  return t.written;
}

// Into memory, as xdrmem: the stream's buffer is kept from one value to the next.
template <class T>
void ours_encode(benchmark::State& state, T value, XDR_Routine routine) {
  XDR_Buffer_Stream s;
  size_t bytes = 0;
  for (auto _ : state) {
    // Each value has to start from an empty stream; otherwise s.size() would include the earlier
    // values and the sum in bytes would grow too fast.
    s.clear();
    routine(&s, &value);
    benchmark::DoNotOptimize(s.data());
    bytes += s.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The function owns what value points to. It is released once, after the loop, because every
  // iteration encodes the same value.
  XDR_Free(&value, routine);
}

template <class T>
void ours_decode(benchmark::State& state, const std::vector<uint8_t>& bytes, XDR_Routine routine) {
  for (auto _ : state) {
    XDR_Buffer_Stream s(bytes.data(), bytes.size());
    // Zeroed so that the decode starts from null pointers and does not take leftover stack
    // contents for existing memory.
    T decoded{};
    routine(&s, &decoded);
    benchmark::DoNotOptimize(&decoded);
    // Freeing inside the loop keeps memory bounded and makes it part of the measured time, as
    // xdr_free is in mem_decode.
    XDR_Free(&decoded, routine);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// As records of the TCP stream, against xdrrec.
template <class T>
void ours_encode_record(benchmark::State& state, T value, XDR_Routine routine) {
  // Declared before the stream, so it is destroyed after the stream that points to it.
  Null_Transport t;
  XRPC_TCP_Stream s(&t);
  for (auto _ : state) {
    routine(&s, &value);
    s.end_record();
  }
  // t.bytes already sums over all iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes));
  XDR_Free(&value, routine);
}

template <class T>
void ours_decode_record(benchmark::State& state, const std::vector<uint8_t>& record, XDR_Routine routine) {
  for (auto _ : state) {
    // A Span_Transport cannot rewind, so each iteration makes a new one to read the record from
    // position 0 again.
    Span_Transport t(record);
    XRPC_TCP_Stream s(&t);
    // The direction is set before the record is opened and before the routine runs, since the same
    // routine serves for encoding, decoding and freeing.
    s.set_mode(XDR_Stream::XDR_DECODE);
    s.begin_record();
    T decoded{};
    routine(&s, &decoded);
    XDR_Free(&decoded, routine);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

void BM_MailInfo_Encode_ours(benchmark::State& s) { ours_encode(s, our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo); }
void BM_MailInfo_Encode_tirpc(benchmark::State& s) { tirpc_mail_info_encode(s, uint32_t(s.range(0))); }
// The input is encoded while the arguments are evaluated, before the timing loop starts, so only
// decoding and freeing are measured.
void BM_MailInfo_Decode_ours(benchmark::State& s) {
  ours_decode<KX_UserMailInfo>(s, our_bytes(our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo),
                               XDR_KX_UserMailInfo);
}
// libtirpc decodes bytes made by our encoder, so both sides of the pair get identical input. This
// works only while the two sets of routines agree on the wire format.
void BM_MailInfo_Decode_tirpc(benchmark::State& s) {
  tirpc_mail_info_decode(s, our_bytes(our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo));
}
void BM_MailInfo_EncodeRecord_ours(benchmark::State& s) {
  ours_encode_record(s, our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo);
}
void BM_MailInfo_EncodeRecord_tirpc(benchmark::State& s) { tirpc_mail_info_encode_record(s, uint32_t(s.range(0))); }
void BM_MailInfo_DecodeRecord_ours(benchmark::State& s) {
  ours_decode_record<KX_UserMailInfo>(s, our_record(our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo),
                                      XDR_KX_UserMailInfo);
}
// The record marking comes from our stream too, so xdrrec must be able to read the marks it
// writes.
void BM_MailInfo_DecodeRecord_tirpc(benchmark::State& s) {
  tirpc_mail_info_decode_record(s, our_record(our_mail_info(uint32_t(s.range(0))), XDR_KX_UserMailInfo));
}
void BM_VoiceData_Encode_ours(benchmark::State& s) { ours_encode(s, our_voice_data(), XDR_KX_VoiceData); }
void BM_VoiceData_Encode_tirpc(benchmark::State& s) { tirpc_voice_data_encode(s, k_mebibyte); }
void BM_VoiceData_Decode_ours(benchmark::State& s) {
  ours_decode<KX_VoiceData>(s, our_bytes(our_voice_data(), XDR_KX_VoiceData), XDR_KX_VoiceData);
}
void BM_VoiceData_Decode_tirpc(benchmark::State& s) {
  tirpc_voice_data_decode(s, our_bytes(our_voice_data(), XDR_KX_VoiceData));
}

std::vector<uint8_t> k_block(1 << 20, 0x5A);

// Frames k_block once as a single record. Both read benchmarks use this output, so they parse the
// same marks.
std::vector<uint8_t> framed_block() {
  Memory_Transport framer;
  XRPC_TCP_Stream w(&framer);
  w.put_bytes(k_block.data(), static_cast<uint32_t>(k_block.size()));
  w.end_record();
  return framer.written;
}

void BM_Framing_Write_ours(benchmark::State& s) {
  Null_Transport t;
  XRPC_TCP_Stream stream(&t);
  for (auto _ : s) {
    stream.put_bytes(k_block.data(), static_cast<uint32_t>(k_block.size()));
    stream.end_record();
  }
  // Counts the payload only. Null_Transport's total is left unused here, so that the figure
  // matches that of tirpc_framing_write.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * k_block.size()));
}
void BM_Framing_Write_tirpc(benchmark::State& s) { tirpc_framing_write(s, k_block); }
void BM_Framing_Read_ours(benchmark::State& s) {
  std::vector<uint8_t> framed = framed_block();
  // Sized to the payload, so get_bytes asks for exactly what framed_block put into the record.
  std::vector<uint8_t> out(k_block.size());
  for (auto _ : s) {
    Span_Transport t(framed);
    XRPC_TCP_Stream r(&t);
    r.set_mode(XDR_Stream::XDR_DECODE);
    r.begin_record();
    r.get_bytes(out.data(), static_cast<uint32_t>(out.size()));
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * k_block.size()));
}
void BM_Framing_Read_tirpc(benchmark::State& s) { tirpc_framing_read(s, framed_block(), k_block.size()); }

// The argument becomes part of the benchmark's name, as in BM_MailInfo_Encode_ours/10000, and sets
// the list length through range(0). The table in main looks rows up by these names, so a changed
// size has to be changed there too.
BENCHMARK(BM_MailInfo_Encode_ours)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MailInfo_Encode_tirpc)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MailInfo_Decode_ours)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MailInfo_Decode_tirpc)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MailInfo_EncodeRecord_ours)->Arg(10000);
BENCHMARK(BM_MailInfo_EncodeRecord_tirpc)->Arg(10000);
BENCHMARK(BM_MailInfo_DecodeRecord_ours)->Arg(10000);
BENCHMARK(BM_MailInfo_DecodeRecord_tirpc)->Arg(10000);
// Registered without an argument, so the name carries no suffix and main lists it bare.
BENCHMARK(BM_VoiceData_Encode_ours);
BENCHMARK(BM_VoiceData_Encode_tirpc);
BENCHMARK(BM_VoiceData_Decode_ours);
BENCHMARK(BM_VoiceData_Decode_tirpc);
BENCHMARK(BM_Framing_Write_ours);
BENCHMARK(BM_Framing_Write_tirpc);
BENCHMARK(BM_Framing_Read_ours);
BENCHMARK(BM_Framing_Read_tirpc);

}  // namespace

// This program serves no calls (bench_xrpc_calls does).
XRPC_Interface* CreateVMAsClientServant() { return nullptr; }

int main(int argc, char** argv) {
  using qvbench::Goal;
  // Runs before any benchmark, with esl_fini after the last one; the status is held in a variable
  // so that esl_fini comes before the return.
  esl_init();
  const int status = qvbench::Main(
      argc, argv,
      {{"XDR encode, user-mail-info list of 10,000", "BM_MailInfo_Encode_ours/10000", "BM_MailInfo_Encode_tirpc/10000",
        Goal::kSpeed, 1.5},
       {"XDR decode + free, user-mail-info list of 10,000", "BM_MailInfo_Decode_ours/10000",
        "BM_MailInfo_Decode_tirpc/10000", Goal::kSpeed, 3.0},
       {"XDR encode, user-mail-info list of 1", "BM_MailInfo_Encode_ours/1", "BM_MailInfo_Encode_tirpc/1",
        Goal::kSpeed, 0},
       {"XDR decode + free, user-mail-info list of 1", "BM_MailInfo_Decode_ours/1", "BM_MailInfo_Decode_tirpc/1",
        Goal::kSpeed, 0},
       {"XDR encode into records (xdrrec), user-mail-info list of 10,000", "BM_MailInfo_EncodeRecord_ours/10000",
        "BM_MailInfo_EncodeRecord_tirpc/10000", Goal::kSpeed, 0},
       {"XDR decode + free from records (xdrrec), user-mail-info list of 10,000",
        "BM_MailInfo_DecodeRecord_ours/10000", "BM_MailInfo_DecodeRecord_tirpc/10000", Goal::kSpeed, 0},
       {"XDR encode, voice data of 1 MiB", "BM_VoiceData_Encode_ours", "BM_VoiceData_Encode_tirpc", Goal::kSpeed, 0},
       {"XDR decode, voice data of 1 MiB", "BM_VoiceData_Decode_ours", "BM_VoiceData_Decode_tirpc", Goal::kSpeed, 0},
       {"record marking, write", "BM_Framing_Write_ours", "BM_Framing_Write_tirpc", Goal::kSpeed, 0},
       {"record marking, read", "BM_Framing_Read_ours", "BM_Framing_Read_tirpc", Goal::kSpeed, 0}});
  esl_fini();
  return status;
}
