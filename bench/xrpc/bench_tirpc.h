// The libtirpc side of the encoding benchmark: rpcgen routines and xdrrec.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

void tirpc_mail_info_encode(benchmark::State& state, uint32_t elements);
void tirpc_mail_info_decode(benchmark::State& state, const std::vector<uint8_t>& record);
void tirpc_voice_data_encode(benchmark::State& state, const std::string& text);
void tirpc_voice_data_decode(benchmark::State& state, const std::vector<uint8_t>& record);
void tirpc_framing_write(benchmark::State& state, const std::vector<uint8_t>& block);
void tirpc_framing_read(benchmark::State& state, const std::vector<uint8_t>& framed, size_t length);
