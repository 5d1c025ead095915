// The libtirpc side of the encoding benchmark.
#include "bench_tirpc.h"

#include <cstring>

#include "kxp_wire.h"

namespace {

int null_write(void*, void*, int length) { return length; }

struct Memory_Reader {
  const std::vector<uint8_t>* data;
  size_t position = 0;
  static int read(void* h, void* buffer, int length) {
    auto* m = static_cast<Memory_Reader*>(h);
    size_t n = std::min<size_t>(static_cast<size_t>(length), m->data->size() - m->position);
    if (n == 0) return -1;
    std::memcpy(buffer, m->data->data() + m->position, n);
    m->position += n;
    return static_cast<int>(n);
  }
};

template <class T>
void encode(benchmark::State& state, T value, xdrproc_t proc) {
  XDR x;
  xdrrec_create(&x, 0, 0, nullptr, Memory_Reader::read, null_write);
  x.x_op = XDR_ENCODE;
  size_t bytes = xdr_sizeof(proc, &value);
  for (auto _ : state) {
    proc(&x, &value);
    xdrrec_endofrecord(&x, TRUE);
  }
  xdr_destroy(&x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void decode(benchmark::State& state, const std::vector<uint8_t>& record, xdrproc_t proc) {
  for (auto _ : state) {
    Memory_Reader r{&record};
    XDR x;
    xdrrec_create(&x, 0, 0, &r, Memory_Reader::read, null_write);
    x.x_op = XDR_DECODE;
    xdrrec_skiprecord(&x);
    T decoded{};
    proc(&x, &decoded);
    xdr_free(proc, &decoded);
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

}  // namespace

void tirpc_mail_info_encode(benchmark::State& state, uint32_t n) {
  std::vector<kxp_vm_info_entry> storage(n);
  for (uint32_t i = 0; i < n; ++i) storage[i] = {i, i * 2, int(i % 4), int(i & 1)};
  kxp_KX_UserMailInfo v{};
  v.user = {3, const_cast<char*>("alice")};
  v.vm_info.vm_info_len = n;
  v.vm_info.vm_info_val = storage.data();
  encode(state, v, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo));
}

void tirpc_mail_info_decode(benchmark::State& state, const std::vector<uint8_t>& record) {
  decode<kxp_KX_UserMailInfo>(state, record, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo));
}

void tirpc_voice_data_encode(benchmark::State& state, const std::string& text) {
  kxp_KX_VoiceData v{{3, const_cast<char*>("alice")}, 9, 0x25, const_cast<char*>("/vm/9.wav"),
                     const_cast<char*>("subject"), const_cast<char*>(text.c_str()), 1000};
  encode(state, v, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData));
}

void tirpc_voice_data_decode(benchmark::State& state, const std::vector<uint8_t>& record) {
  decode<kxp_KX_VoiceData>(state, record, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData));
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
