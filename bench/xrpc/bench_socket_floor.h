// What the kernel alone costs for the call benchmarks' traffic: records of the calls' sizes over
// a bare TCP connection on loopback, with no encoding, framing or dispatch. It is the floor under
// any implementation that sends each one-way record at once, or that waits for each reply.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

// One send per record of `record` bytes; a reader thread takes what arrives in 4 KiB reads.
// Counted when the reader has all of it.
void floor_one_way_sends(benchmark::State& state, size_t record);
// Round trips: a request of `request` bytes, answered by a thread with `reply` bytes; one send
// and blocking receives on each side.
void floor_round_trips(benchmark::State& state, size_t request, size_t reply);
