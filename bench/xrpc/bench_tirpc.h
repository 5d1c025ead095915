// The libtirpc side of the encoding benchmark: rpcgen routines and xdrrec.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

// Values through xdrmem: encoded into a buffer of their size, decoded from the bare XDR bytes
// (no record marking) and released with xdr_free.
void tirpc_mail_info_encode(benchmark::State& state, uint32_t elements);
void tirpc_mail_info_decode(benchmark::State& state, const std::vector<uint8_t>& bytes);
void tirpc_voice_data_encode(benchmark::State& state, const std::string& text);
void tirpc_voice_data_decode(benchmark::State& state, const std::vector<uint8_t>& bytes);
// The same values as records through xdrrec (`record`: one record-marked record).
void tirpc_mail_info_encode_record(benchmark::State& state, uint32_t elements);
void tirpc_mail_info_decode_record(benchmark::State& state, const std::vector<uint8_t>& record);
void tirpc_framing_write(benchmark::State& state, const std::vector<uint8_t>& block);
void tirpc_framing_read(benchmark::State& state, const std::vector<uint8_t>& framed, size_t length);
