// The bare TCP floor of the call benchmarks.
#include "bench_socket_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A connected pair on 127.0.0.1: the connecting end and the accepted one.
struct Tcp_Pair {
  int client = -1;
  int server = -1;
  // The port stays zero, so bind picks a free one, and getsockname writes it back into the same
  // address for the connect below. A failure at any step aborts the program, so a constructed pair
  // holds two open descriptors.
  Tcp_Pair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    // One thread can play both ends because the kernel completes the connect against the listen
    // backlog; accept4 then picks up the finished connection.
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) std::abort();
    close(listener);
  }
  ~Tcp_Pair() {
    close(client);
    close(server);
  }
  Tcp_Pair(const Tcp_Pair&) = delete;
  Tcp_Pair& operator=(const Tcp_Pair&) = delete;
};

// Repeats send until the whole range is out, since one call may take only part of it: of 100
// bytes, a send of 60 leaves 40 for the next pass. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE.
bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A return of 0 from recv, the peer's end of stream, also gives false; floor_round_trips relies on
// that to stop its answering thread.
bool recv_all(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void floor_one_way_sends(benchmark::State& state, size_t record) {
  Tcp_Pair pair;
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      const ssize_t n = recv(pair.server, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      // The waiting thread needs only the total and does not touch the buffer, so relaxed order is
      // enough.
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  const std::vector<uint8_t> data(record, 0x5A);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!send_all(pair.client, data.data(), record)) {
      state.SkipWithError("send failed");
      break;
    }
    sent += record;
  }
  while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  // Half-closing the client makes the reader's recv return 0 once the stream is drained, so the
  // join can finish.
  shutdown(pair.client, SHUT_WR);
  reader.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void floor_round_trips(benchmark::State& state, size_t request, size_t reply) {
  Tcp_Pair pair;
  std::thread answerer([&] {
    std::vector<uint8_t> in(request), out(reply, 0x5A);
    while (recv_all(pair.server, in.data(), request) && send_all(pair.server, out.data(), reply)) {
    }
  });
  std::vector<uint8_t> out(request, 0x33), in(reply);
  for (auto _ : state) {
    if (!send_all(pair.client, out.data(), request) || !recv_all(pair.client, in.data(), reply)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Gives the answerer's recv_all its end of stream; without it the join would keep waiting.
  shutdown(pair.client, SHUT_WR);
  answerer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
