// The libtirpc side of the encoding benchmark.
#include "bench_tirpc.h"

#include <cstring>

#include "kxp_wire.h"

namespace {

// Discards the output. It returns the full length because xdrrec takes a different count as a
// failed write.
int null_write(void*, void*, int length) { return length; }

struct Memory_Reader {
  // Borrowed: the vector must outlive the reader and keep its contents while a stream reads from
  // it.
  const std::vector<uint8_t>* data;
  size_t position = 0;
  // The input callback of xdrrec, where h is the handle given to xdrrec_create. It hands out at
  // most what is left and then -1, which xdrrec takes as a failed read: 5000 bytes asked for in
  // pieces of 4000 come as 4000, 1000, then -1.
  static int read(void* h, void* buffer, int length) {
    auto* m = static_cast<Memory_Reader*>(h);
    size_t n = std::min<size_t>(static_cast<size_t>(length), m->data->size() - m->position);
    if (n == 0) return -1;
    std::memcpy(buffer, m->data->data() + m->position, n);
    m->position += n;
    return static_cast<int>(n);
  }
};

// xdrmem, as a program that encodes a value into memory uses it: a buffer of the value's size,
// a new stream over it for each value.
template <class T>
void mem_encode(benchmark::State& state, T value, xdrproc_t proc) {
  // xdr_sizeof runs the routine over a counting stream, so the buffer has exactly the encoded
  // length. An xdrmem stream cannot grow, and a shorter buffer would make proc fail.
  const size_t bytes = xdr_sizeof(proc, &value);
  std::vector<char> buffer(bytes);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    if (!proc(&x, &value)) state.SkipWithError("xdrmem encode failed");
    benchmark::DoNotOptimize(buffer.data());
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void mem_decode(benchmark::State& state, const std::vector<uint8_t>& bytes, xdrproc_t proc) {
  for (auto _ : state) {
    XDR x;
    // xdrmem_create takes a mutable pointer for both directions; decoding only reads through it,
    // so the const_cast leaves the input unchanged.
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    // The pointers must start as null: XDR decoding allocates for a null pointer but writes into
    // the memory a non-null one names.
    T decoded{};
    if (!proc(&x, &decoded)) state.SkipWithError("xdrmem decode failed");
    benchmark::DoNotOptimize(&decoded);
    xdr_free(proc, reinterpret_cast<char*>(&decoded));
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void record_encode(benchmark::State& state, T value, xdrproc_t proc) {
  XDR x;
  // Zero sizes select xdrrec's default buffers. The handle can be null because null_write ignores
  // it and encoding does not call the reader.
  xdrrec_create(&x, 0, 0, nullptr, Memory_Reader::read, null_write);
  // Unlike xdrmem_create, xdrrec_create leaves the direction unset, so it has to be assigned
  // before the first routine runs.
  x.x_op = XDR_ENCODE;
  size_t bytes = xdr_sizeof(proc, &value);
  for (auto _ : state) {
    proc(&x, &value);
    // TRUE sends the record out at once instead of leaving it in the buffer to be joined by later
    // ones.
    xdrrec_endofrecord(&x, TRUE);
  }
  xdr_destroy(&x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void record_decode(benchmark::State& state, const std::vector<uint8_t>& record, xdrproc_t proc) {
  for (auto _ : state) {
    // A new reader starts at position 0, so each iteration decodes the same record from its
    // beginning.
    Memory_Reader r{&record};
    XDR x;
    xdrrec_create(&x, 0, 0, &r, Memory_Reader::read, null_write);
    x.x_op = XDR_DECODE;
    // A new xdrrec stream stands at the end of a record; without this step the first decode would
    // fail instead of reading the record mark.
    xdrrec_skiprecord(&x);
    T decoded{};
    proc(&x, &decoded);
    xdr_free(proc, reinterpret_cast<char*>(&decoded));
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

// The returned value points into storage, which the caller must keep alive and not resize while
// using it. Entry 5, for example, is {5, 10, 1, 1}. The name is a string literal, so this value
// must not go to xdr_free.
kxp_KX_UserMailInfo tirpc_mail_info(std::vector<kxp_vm_info_entry>& storage, uint32_t n) {
  storage.resize(n);
  for (uint32_t i = 0; i < n; ++i) storage[i] = {i, i * 2, int(i % 4), int(i & 1)};
  kxp_KX_UserMailInfo v{};
  v.user = {3, const_cast<char*>("alice")};
  v.vm_info.vm_info_len = n;
  v.vm_info.vm_info_val = storage.data();
  return v;
}

const xdrproc_t k_mail_info_proc = reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo);
const xdrproc_t k_voice_data_proc = reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData);

}  // namespace

void tirpc_mail_info_encode(benchmark::State& state, uint32_t n) {
  std::vector<kxp_vm_info_entry> storage;
  mem_encode(state, tirpc_mail_info(storage, n), k_mail_info_proc);
}

void tirpc_mail_info_decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  mem_decode<kxp_KX_UserMailInfo>(state, bytes, k_mail_info_proc);
}

void tirpc_mail_info_encode_record(benchmark::State& state, uint32_t n) {
  std::vector<kxp_vm_info_entry> storage;
  record_encode(state, tirpc_mail_info(storage, n), k_mail_info_proc);
}

void tirpc_mail_info_decode_record(benchmark::State& state, const std::vector<uint8_t>& record) {
  record_decode<kxp_KX_UserMailInfo>(state, record, k_mail_info_proc);
}

void tirpc_voice_data_encode(benchmark::State& state, const std::string& text) {
  // The strings are borrowed from literals and from text, which is enough because encoding only
  // reads them and nothing frees v.
  kxp_KX_VoiceData v{{3, const_cast<char*>("alice")}, 9, 0x25, const_cast<char*>("/vm/9.wav"),
                     const_cast<char*>("subject"), const_cast<char*>(text.c_str()), 1000};
  mem_encode(state, v, k_voice_data_proc);
}

void tirpc_voice_data_decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  mem_decode<kxp_KX_VoiceData>(state, bytes, k_voice_data_proc);
}

void tirpc_framing_write(benchmark::State& state, const std::vector<uint8_t>& block) {
  XDR x;
  xdrrec_create(&x, 0, 0, nullptr, Memory_Reader::read, null_write);
  x.x_op = XDR_ENCODE;
  for (auto _ : state) {
    xdr_opaque(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(block.data())), static_cast<u_int>(block.size()));
    xdrrec_endofrecord(&x, TRUE);
  }
  xdr_destroy(&x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void tirpc_framing_read(benchmark::State& state, const std::vector<uint8_t>& framed, size_t length) {
  std::vector<uint8_t> out(length);
  for (auto _ : state) {
    Memory_Reader m{&framed};
    XDR x;
    xdrrec_create(&x, 0, 0, &m, Memory_Reader::read, null_write);
    x.x_op = XDR_DECODE;
    xdrrec_skiprecord(&x);
    xdr_opaque(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()));
    xdr_destroy(&x);
  }
  // Counts the payload alone, without record marks, as tirpc_framing_write does with its block
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
