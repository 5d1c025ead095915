// A record exchange over loopback (a 4-byte length, then the record; the peer echoes it) through
// the support library's sockets, against the same exchange over plain blocking send and recv.
// Prints the ratio of the two times for each record size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_context.h"
#include "esl/esl_socket.h"

namespace {

// Times the same echo exchange twice, once through ESL_TCP_Socket and once through raw
// descriptors. Each benchmark listens on a free loopback port, connects to itself, and hands the
// accepted end to an echo thread that owns it from then on. The timed loop sends a length and a
// record and waits for both to come back, so one record is in flight at a time. Closing the client
// is what ends the echo thread, and it must come before the join. The address here is in host byte
// order.
constexpr std::uint32_t k_loopback = 0x7F000001;

// ---- the library's sockets

t_ip_endpoint loopback_endpoint(std::uint16_t port) {
  t_ip_endpoint e{};
  e.address.family = 4;
  e.address.address.ipv4 = k_loopback;
  e.port = port;
  return e;
}

// Records go out as two sends (length, then body): without TCP_NODELAY, Nagle's rule and the
// peer's delayed acknowledgement would time every exchange at about 40 ms on both sides alike.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Takes ownership of the socket and deletes it at the end. The loop has no exit of its own: it
// runs until a socket call throws Socket_Error, which is the normal end once the client has
// closed.
void library_echo(ESL_TCP_Socket* server) {
  no_delay(server->socket());
  std::vector<char> record;
  try {
    for (;;) {
      std::uint32_t length;
      server->recv_exact(&length, 4);
      // The length stays in network order and is echoed as it came; it is converted just for
      // sizing the buffer. For equal records the resize allocates once, on the first pass.
      record.resize(ntohl(length));
      server->recv_exact(record.data(), static_cast<std::uint32_t>(record.size()));
      server->send(&length, 4);
      server->send(record.data(), static_cast<std::uint32_t>(record.size()));
    }
  } catch (const Socket_Error&) {
  }
  delete server;
}

void BM_LibrarySockets(benchmark::State& state) {
  esl_init();
  {
    // The inner block destroys the listener and the client before esl_fini runs.
    t_ip_address loopback{};
    loopback.family = 4;
    loopback.address.ipv4 = k_loopback;
    ESL_TCP_Socket listener(0, &loopback);
    listener.listen();
    ESL_TCP_Socket client;
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // for a listening socket and queues the connection until accept takes it.
    client.connect(loopback_endpoint(listener.local_endpoint().port), 5000);
    std::thread echo(library_echo, listener.accept(5000));
    no_delay(client.socket());

    std::vector<char> record(static_cast<size_t>(state.range(0)), 'r'), back(record.size());
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(record.size()));
    for (auto _ : state) {
      client.send(&length, 4);
      client.send(record.data(), static_cast<std::uint32_t>(record.size()));
      std::uint32_t echoed;
      client.recv_exact(&echoed, 4);
      client.recv_exact(back.data(), static_cast<std::uint32_t>(back.size()));
    }
    // The echo thread is blocked in recv_exact at this point. Joining without this close would
    // wait forever.
    client.close();
    echo.join();
  }
  esl_fini();
  // Counts the record in both directions but not the 4-byte lengths: 64-byte records count as 128
  // bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// ---- plain blocking sockets

void send_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would end
    // the whole program.
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    length -= static_cast<size_t>(n);
  }
}

// Returns false on an error and also when the peer closes, even in the middle of a record.
// plain_echo relies on this to leave its loop.
bool recv_all(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void plain_echo(int fd) {
  no_delay(fd);
  std::vector<char> record;
  for (;;) {
    std::uint32_t length;
    if (!recv_all(fd, &length, 4)) break;
    record.resize(ntohl(length));
    if (!recv_all(fd, record.data(), record.size())) break;
    send_all(fd, &length, 4);
    send_all(fd, record.data(), record.size());
  }
  ::close(fd);
}

void BM_PlainSockets(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, so bind picks a free one. getsockname then writes
  // the chosen port back into the same structure, which connect uses as its target.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(k_loopback);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t address_length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::thread echo(plain_echo, ::accept(listener, nullptr, nullptr));
  no_delay(client);

  std::vector<char> record(static_cast<size_t>(state.range(0)), 'r'), back(record.size());
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(record.size()));
  for (auto _ : state) {
    send_all(client, &length, 4);
    send_all(client, record.data(), record.size());
    std::uint32_t echoed;
    recv_all(client, &echoed, 4);
    recv_all(client, back.data(), back.size());
  }
  ::close(client);
  echo.join();
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// Wall time is used because half of the work happens in the echo thread, outside the CPU time of
// the benchmark's own thread. Both lists of sizes must agree, since sizes are matched when the
// ratios are printed.
BENCHMARK(BM_LibrarySockets)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainSockets)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

// Keeps the time per iteration of each run, to print the ratios at the end.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // Names look like BM_PlainSockets/4096/real_time. The first slash is at 15 and the second at
      // 20, so the keys become BM_PlainSockets and 4096.
      const auto slash = name.find('/');
      const auto size_end = name.find('/', slash + 1);
      m_times[name.substr(0, slash)][name.substr(slash + 1, size_end - slash - 1)] = run.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    auto library = m_times.find("BM_LibrarySockets");
    auto plain = m_times.find("BM_PlainSockets");
    if (library == m_times.end() || plain == m_times.end()) return;
    // Sizes are compared as text, so the lines appear in the order 4096, 64, 65536. A size missing
    // on the plain side is skipped.
    for (const auto& [size, time] : library->second) {
      auto peer = plain->second.find(size);
      if (peer == plain->second.end() || peer->second <= 0) continue;
      // Above 1 the library is slower: 30 against 20 microseconds prints 1.50.
      std::printf("record %s bytes: library / plain blocking sockets = %.2f\n", size.c_str(), time / peer->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
