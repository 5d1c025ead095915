// The libtirpc side of the call benchmark: an ONC RPC client and server on loopback.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

// One-way calls of the voice-mail-info list of one entry, batched (zero time-out, no result
// routine), counted when the server has decoded them. Each iteration is per_round calls on each
// of `callers` threads sharing the client (libtirpc's client takes its own lock per call).
void tirpc_one_way_calls(benchmark::State& state, int callers, int per_round);
// Round trips of the file-read call through rpcgen's client stub and server dispatch; the
// server answers each with a block of the given size.
void tirpc_file_reads(benchmark::State& state, size_t block);
