// ESL_TCP_Socket and ESL_UDP_Socket over loopback against plain BSD sockets as the peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_context.h"
#include "esl/esl_socket.h"
#include "esl/esl_thread.h"
#include "win32/testclock.h"

namespace {

// Host byte order: t_ip_address takes the value as it is, while a sockaddr_in needs it through
// htonl.
constexpr std::uint32_t k_loopback = 0x7F000001;

t_ip_address ipv4(std::uint32_t address) {
  t_ip_address a{};
  a.family = 4;
  a.address.ipv4 = address;
  return a;
}

t_ip_endpoint endpoint(std::uint32_t address, std::uint16_t port) {
  t_ip_endpoint e{};
  e.address = ipv4(address);
  e.port = port;
  return e;
}

// Fields of the byte-packed endpoint, read by value.
unsigned ip_of(const t_ip_endpoint& e) { return e.address.address.ipv4; }
// EXPECT_EQ binds its arguments to references, and a packed field may be misaligned for one, so
// these hand out copies.
unsigned port_of(const t_ip_endpoint& e) { return e.port; }
int family_of(const t_ip_endpoint& e) { return e.address.family; }

// A plain blocking peer socket.
class Raw_Socket {
 public:
  explicit Raw_Socket(int fd = -1) : m_fd(fd) {}
  ~Raw_Socket() { reset(); }
  // The source is left with -1, so only one object closes the descriptor.
  Raw_Socket(Raw_Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Raw_Socket& operator=(Raw_Socket&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int fd() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // The kernel completes the connection for a listening port by itself, so connect returns before
  // anyone accepts. That lets a test connect first and then accept on the same thread.
  static Raw_Socket connect_to(std::uint16_t port) {
    Raw_Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(k_loopback);
    EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return s;
  }
  // Listening on loopback; port() tells where.
  static Raw_Socket listener() {
    Raw_Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(k_loopback);
    EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd(), 16), 0);
    return s;
  }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  Raw_Socket accept_one() const { return Raw_Socket(::accept(m_fd, nullptr, nullptr)); }
  // send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
  // turns a broken connection into an error return instead of SIGPIPE.
  void send_all(const void* data, size_t length) const {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      p += n;
      length -= static_cast<size_t>(n);
    }
  }
  // Resets the connection on close instead of ending it in order.
  void abort() {
    // Lingering on with zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    reset();
  }

 private:
  int m_fd;
};

// An ESL_Thread whose body is given by the test.
class Body_Thread : public ESL_Thread {
 public:
  // The thread starts in the constructor body, when m_body is already set, because run may be
  // called at once.
  explicit Body_Thread(std::function<void()> body) : ESL_Thread("socket test", 0, 0), m_body(std::move(body)) {
    start();
  }
  // The wait has to happen here: once this destructor has finished, m_body is destroyed and run no
  // longer reaches this class. Tests that stop the thread and then delete it call stop_and_wait
  // twice.
  ~Body_Thread() override { stop_and_wait(); }

 protected:
  void run() override { m_body(); }

 private:
  std::function<void()> m_body;
};

struct Caught {
  DWORD code = 0;
  std::string message;
};

// Gives nullopt when the call ends normally; exceptions other than Socket_Error pass through. The
// message is copied, so it can be read after the exception is gone.
template <class Call>
std::optional<Caught> socket_error_of(Call call) {
  try {
    call();
  } catch (const Socket_Error& e) {
    return Caught{e.code, e.message.chars()};
  }
  return std::nullopt;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    esl_init();
    const t_ip_address any_loopback = ipv4(k_loopback);
    // Port 0 asks the kernel for a free port, which is then read back from the local endpoint for
    // the clients.
    listener = std::make_unique<ESL_TCP_Socket>(0, &any_loopback);
    listener->listen();
    port = port_of(listener->local_endpoint());
  }
  void TearDown() override {
    // The listener goes before esl_fini; sockets made in a test body are locals and are already
    // gone by then.
    listener.reset();
    esl_fini();
  }

  std::unique_ptr<ESL_TCP_Socket> accept_one(int timeout = 5000) {
    return std::unique_ptr<ESL_TCP_Socket>(listener->accept(timeout));
  }

  std::unique_ptr<ESL_TCP_Socket> listener;
  std::uint16_t port = 0;
};

// Waits (in real time) until the thread blocks in a wait, so that what it waits on is tested.
void give_time_to_block() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Waits (in real time) until a peer that never reads has a full receive queue: the sender then
// waits for room.
void wait_until_receive_queue_is_full(int fd) {
  int last = -1;
  // The queue counts as full when two looks 30 ms apart find the same number of bytes. Zero is not
  // accepted, since the sender may not have begun. After 500 looks, about 15 seconds, the loop
  // gives up and goes on.
  for (int i = 0; i < 500; ++i) {
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    if (queued > 0 && queued == last) break;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  give_time_to_block();
}

}  // namespace

TEST_F(Loopback, AcceptFillsBothEndpoints) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  EXPECT_EQ(family_of(server->local_endpoint()), 4);
  EXPECT_EQ(ip_of(server->local_endpoint()), k_loopback);
  EXPECT_EQ(port_of(server->local_endpoint()), port);
  EXPECT_EQ(ip_of(server->peer_endpoint()), k_loopback);
  EXPECT_EQ(port_of(server->peer_endpoint()), client.port());
}

TEST_F(Loopback, RecordSplitAcrossReadsIsReceivedExactly) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  std::thread writer([&] {
    client.send_all("abcd", 4);
    // The pause makes it likely that the first read sees only "abcd"; recv_exact then has to go on
    // for the other 6 bytes. The eleventh byte of record stays zero and ends the string.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send_all("efghij", 6);
  });
  char record[11] = {};
  server->recv_exact(record, 10, 5000);
  writer.join();
  EXPECT_STREQ(record, "abcdefghij");
}

TEST_F(Loopback, ReceiveAfterPeerCloseThrowsConnectionClosedAndKeepsSocket) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  client.reset();
  char byte;
  const auto error = socket_error_of([&] { server->recv(&byte, 1, 5000); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10057u);
  EXPECT_EQ(error->message, "TCP, recv, connection has been closed, error 10057 (WSAENOTCONN)");
  // A close by the peer is reported but leaves the socket open, unlike a time out or a cancel,
  // after which socket() is INVALID_SOCKET.
  EXPECT_NE(server->socket(), INVALID_SOCKET);
}

TEST_F(Loopback, ConnectWhereNothingListensIsRefused) {
  std::uint16_t closed_port;
  {
    // Binding and closing again yields a port number that was free a moment ago and has no
    // listener now.
    Raw_Socket unused = Raw_Socket::listener();
    closed_port = unused.port();
  }
  ESL_TCP_Socket client;
  const auto error = socket_error_of([&] { client.connect(endpoint(k_loopback, closed_port), 5000); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10061u);
  EXPECT_EQ(error->message, "TCP, open failed, error 10061 (WSAECONNREFUSED)");
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect stays pending.
class Full_Backlog {
 public:
  Full_Backlog() : m_listener(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(k_loopback);
    ::bind(m_listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listener.fd(), 0);
    // On Linux a backlog of 0 still queues one connection. This one takes that place and is not
    // accepted, so later connects get no answer.
    m_filler = Raw_Socket::connect_to(m_listener.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::uint16_t port() const { return m_listener.port(); }

 private:
  Raw_Socket m_listener;
  Raw_Socket m_filler;
};

TEST_F(Loopback, ConnectThatGetsNoAnswerTimesOutAndClosesTheSocket) {
  Full_Backlog full;
  ESL_TCP_Socket client;
  const auto error = socket_error_of([&] { client.connect(endpoint(k_loopback, full.port()), 200); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "TCP, open timed out, error 10060 (WSAETIMEDOUT)");
  EXPECT_EQ(client.socket(), INVALID_SOCKET);
}

TEST_F(Loopback, StopOfThreadCancelsItsPendingConnect) {
  Full_Backlog full;
  std::optional<Caught> error;
  auto* connector = new Body_Thread([&] {
    ESL_TCP_Socket client;
    // No time limit is given, so the stop is what ends this connect; error is read after
    // stop_and_wait has returned.
    error = socket_error_of([&] { client.connect(endpoint(k_loopback, full.port())); });
  });
  give_time_to_block();
  connector->stop_and_wait();
  delete connector;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "TCP, open canceled, error 10111 (WSA_E_CANCELLED)");
}

TEST_F(Loopback, ConnectFillsEndpointsAndDataFlowsBothWays) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  EXPECT_EQ(port_of(client.peer_endpoint()), port);
  EXPECT_EQ(port_of(client.local_endpoint()), port_of(server->peer_endpoint()));
  client.send("ping", 4, 5000);
  char in[4];
  server->recv_exact(in, 4, 5000);
  EXPECT_EQ(std::string(in, 4), "ping");
  server->send("pong", 4, 5000);
  client.recv_exact(in, 4, 5000);
  EXPECT_EQ(std::string(in, 4), "pong");
}

TEST_F(Loopback, ReceiveTimeOutClosesTheSocketForGood) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  char byte;
  const auto timed_out = socket_error_of([&] { client.recv(&byte, 1, 100); });
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->code, 10060u);
  EXPECT_EQ(timed_out->message, "TCP, recv timed out, error 10060 (WSAETIMEDOUT)");
  EXPECT_EQ(client.socket(), INVALID_SOCKET);
  // The time out closed the socket, so the next call fails with 10038 instead of timing out a
  // second time.
  const auto later = socket_error_of([&] { client.recv(&byte, 1, 100); });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->message, "TCP, recv failed, error 10038 (WSAENOTSOCK)");
}

TEST_F(Loopback, TimeOutOfMinutesFollowsTheTestClock) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  // The clock is switched after connect and accept, which therefore still run in real time.
  win32::testclock::Enable();
  std::optional<Caught> error;
  std::thread reader([&] {
    char byte;
    error = socket_error_of([&] { client.recv(&byte, 1, 10 * 60 * 1000); });
  });
  // Advancing is only right once the reader sleeps: if the clock moved before the wait began, its
  // deadline would lie another 600000 ms ahead and join would hang.
  ASSERT_TRUE(win32::testclock::WaitForSleepers(1));
  win32::testclock::Advance(10 * 60 * 1000);
  reader.join();
  win32::testclock::Disable();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10060u);
}

TEST_F(Loopback, SignalsDuringABlockedReceiveDoNotEndIt) {
  struct sigaction action {};
  // The handler has nothing to do but must exist, since the default action of SIGUSR1 ends the
  // process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  std::optional<Caught> error;
  char byte = 0;
  std::thread reader([&] { error = socket_error_of([&] { server->recv(&byte, 1, 30000); }); });
  for (int i = 0; i < 5; ++i) {
    give_time_to_block();
    // pthread_kill aims the signal at the reader, where a signal to the process could land on
    // another thread. Five rounds, each after 100 ms, interrupt the wait again after it was
    // resumed.
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  client.send("x", 1, 5000);
  reader.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(byte, 'x');
}

TEST_F(Loopback, StopOfThreadCancelsItsBlockedAcceptAndClosesListener) {
  std::optional<Caught> error;
  auto* acceptor = new Body_Thread([&] {
    // accept hands over a new object, and delete frees it should the call return instead of
    // throwing. A time of -1 sets no limit.
    error = socket_error_of([&] { delete listener->accept(-1); });
  });
  give_time_to_block();
  acceptor->stop_and_wait();
  delete acceptor;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10111u);
  EXPECT_EQ(error->message, "TCP, accept canceled, error 10111 (WSA_E_CANCELLED)");
  EXPECT_EQ(listener->socket(), INVALID_SOCKET);
}

TEST_F(Loopback, StopOfThreadCancelsItsBlockedReceive) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  std::optional<Caught> error;
  auto* reader = new Body_Thread([&] {
    char byte;
    error = socket_error_of([&] { server->recv(&byte, 1); });
  });
  give_time_to_block();
  reader->stop_and_wait();
  delete reader;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10111u);
  EXPECT_EQ(error->message, "TCP, recv canceled, error 10111 (WSA_E_CANCELLED)");
  EXPECT_EQ(server->socket(), INVALID_SOCKET);
}

TEST_F(Loopback, GivenCancelEventEndsAReceiveOnAnyThread) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  ESL_Event cancel(true);
  std::optional<Caught> error;
  std::thread reader([&] {
    char byte;
    // This is a plain std::thread, without the stop of an ESL_Thread, so the event passed in is
    // what can cancel the wait.
    error = socket_error_of([&] { server->recv(&byte, 1, -1, &cancel); });
  });
  give_time_to_block();
  cancel.set();
  reader.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 10111u);
}

TEST_F(Loopback, CloseFromAnotherThreadWakesABlockedReceive) {
  ESL_TCP_Socket client;
  client.connect(endpoint(k_loopback, port), 5000);
  auto server = accept_one();
  std::optional<Caught> error;
  std::thread reader([&] {
    char byte;
    error = socket_error_of([&] { server->recv(&byte, 1); });
  });
  give_time_to_block();
  server->close();
  EXPECT_EQ(server->socket(), INVALID_SOCKET);
  reader.join();
  ASSERT_TRUE(error);
  // A local close gives the waiting receive the same code as a close by the peer, 10057, and not
  // the 10111 of a cancel.
  EXPECT_EQ(error->code, 10057u);
}

TEST_F(Loopback, CloseFromAnotherThreadWakesABlockedAccept) {
  std::optional<Caught> error;
  std::thread acceptor([&] { error = socket_error_of([&] { delete listener->accept(-1); }); });
  give_time_to_block();
  listener->close();
  acceptor.join();
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("TCP, accept failed"), std::string::npos) << error->message;
}

TEST_F(Loopback, LargeSendArrivesWholeWhileThePeerReadsSlowly) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  std::vector<unsigned char> data(8 << 20);
  // i * 131 repeats every 256 bytes, so alone it would hide a lost or swapped block. The shifted
  // part adds 1 for each 4096 bytes: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  std::vector<unsigned char> received;
  std::thread peer([&] {
    unsigned char chunk[4096];
    while (received.size() < data.size()) {
      const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  server->send(data.data(), static_cast<std::uint32_t>(data.size()), 30000);
  peer.join();
  EXPECT_TRUE(received == data);
}

TEST_F(Loopback, SendTimesOutWhenThePeerNeverReads) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  // 64 MiB is more than the socket buffers are expected to take, so the send has to wait for room
  // that never comes.
  std::vector<char> data(64 << 20);
  const auto error = socket_error_of([&] { server->send(data.data(), static_cast<std::uint32_t>(data.size()), 200); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "TCP, send timed out, error 10060 (WSAETIMEDOUT)");
  EXPECT_EQ(server->socket(), INVALID_SOCKET);
}

TEST_F(Loopback, SendToAResetPeerThrowsInsteadOfEndingTheProcess) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  auto server = accept_one();
  client.abort();
  std::vector<char> data(1 << 16);
  const auto error = socket_error_of([&] {
    // Early sends may still be accepted before the reset is seen, so the loop tries up to 100
    // blocks of 65536 bytes.
    for (int i = 0; i < 100; ++i) server->send(data.data(), static_cast<std::uint32_t>(data.size()), 5000);
  });
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("TCP, send failed"), std::string::npos) << error->message;
  EXPECT_EQ(error->code, 10054u);
}

TEST_F(Loopback, SendThatWaitedAndThenFailsReportsItsCompletionFailedAndClosesTheSocket) {
  // A send that no longer fits the buffers waits; what breaks it then is its completion failing.
  const std::function<void(Raw_Socket&, ESL_TCP_Socket&)> breakers[] = {
      [](Raw_Socket& client, ESL_TCP_Socket&) { client.abort(); },
      [](Raw_Socket&, ESL_TCP_Socket& server) { server.close(); },
  };
  for (const auto& breaker : breakers) {
    Raw_Socket client = Raw_Socket::connect_to(port);
    auto server = accept_one();
    std::vector<char> data(64 << 20);
    std::optional<Caught> error;
    std::thread sender([&] {
      error = socket_error_of([&] { server->send(data.data(), static_cast<std::uint32_t>(data.size()), 20000); });
    });
    // The break must come while the sender waits. A send that fails at once is reported as "TCP,
    // send failed", as in the test before.
    wait_until_receive_queue_is_full(client.fd());
    breaker(client, *server);
    sender.join();
    ASSERT_TRUE(error);
    // Both breakers lead to this one text and code: the reset does not show as 10054, nor the
    // local close as 10057.
    EXPECT_EQ(error->message, "TCP, WSAGetOverlappedResult failed, error 10060 (WSAETIMEDOUT)");
    EXPECT_EQ(server->socket(), INVALID_SOCKET);
    const auto later = socket_error_of([&] { server->send("x", 1, 1000); });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->message, "TCP, send failed, error 10038 (WSAENOTSOCK)");
  }
}

TEST_F(Loopback, AcceptWaitsOutDescriptorExhaustion) {
  // This descriptor has to exist before the limit is lowered, since afterwards none can be made.
  Raw_Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ESL_TCP_Socket* accepted = nullptr;
  std::optional<Caught> error;
  std::thread acceptor([&] { error = socket_error_of([&] { accepted = listener->accept(10000); }); });
  give_time_to_block();
  // No descriptor is left for the process: accept fails with EMFILE until the limit is raised.
  // Nothing but the blocked accept and the connect below runs while it is so.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number n, so 0 to n-1 are in use. The limit is one above the
  // highest number allowed: with n = 9 and a limit of 9, 0 to 8 are taken and nothing new can
  // open.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(k_loopback);
  // connect needs no new descriptor, and the kernel finishes the connection without accept, so it
  // succeeds while accept fails.
  const int connected = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The limit is raised before anything is checked: accept needs a descriptor to finish, and join
  // waits for it.
  setrlimit(RLIMIT_NOFILE, &saved);
  acceptor.join();
  ASSERT_EQ(connected, 0);
  EXPECT_FALSE(error) << error->message;
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(port_of(accepted->peer_endpoint()), client.port());
  delete accepted;
}

TEST_F(Loopback, AcceptIntoGivenStorage) {
  Raw_Socket client = Raw_Socket::connect_to(port);
  alignas(ESL_TCP_Socket) unsigned char storage[sizeof(ESL_TCP_Socket)];
  ESL_TCP_Socket* server = listener->accept(5000, storage);
  EXPECT_EQ(static_cast<void*>(server), static_cast<void*>(storage));
  EXPECT_EQ(port_of(server->peer_endpoint()), client.port());
  // No heap block belongs to this object, so it is ended by its destructor and not by delete.
  server->~ESL_TCP_Socket();
}

TEST(Ipv6Loopback, ConnectAcceptAndExchange) {
  esl_init();
  t_ip_address loopback6{};
  loopback6.family = 6;
  // The address is all zero but for a 1 in its last byte, the IPv6 loopback.
  loopback6.address.ipv6[15] = 1;
  std::unique_ptr<ESL_TCP_Socket> listener;
  try {
    listener = std::make_unique<ESL_TCP_Socket>(0, &loopback6);
  } catch (const Socket_Error&) {
    // GTEST_SKIP returns from the test, so esl_fini has to run first.
    esl_fini();
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  listener->listen();
  t_ip_endpoint peer{};
  peer.address = loopback6;
  peer.port = port_of(listener->local_endpoint());
  ESL_TCP_Socket client;  // made IPv4, follows the peer's family at connect
  client.connect(peer, 5000);
  std::unique_ptr<ESL_TCP_Socket> server(listener->accept(5000));
  EXPECT_EQ(family_of(server->peer_endpoint()), 6);
  EXPECT_EQ(port_of(server->peer_endpoint()), port_of(client.local_endpoint()));
  client.send("v6", 2, 5000);
  char in[2];
  server->recv_exact(in, 2, 5000);
  EXPECT_EQ(std::string(in, 2), "v6");
  server.reset();
  listener.reset();
  esl_fini();
}

TEST(UdpLoopback, DatagramArrivesWithItsSender) {
  const t_ip_address loopback = ipv4(k_loopback);
  ESL_UDP_Socket receiver(false, 0, &loopback);
  ESL_UDP_Socket sender(false, 0, &loopback);
  ASSERT_NE(receiver.socket(), INVALID_SOCKET);
  EXPECT_FALSE(receiver.wait_readable(0));
  EXPECT_EQ(sender.send_to(endpoint(k_loopback, port_of(receiver.local_endpoint())), "datagram", 8), 8);
  ASSERT_TRUE(receiver.wait_readable(5000));
  char buffer[4];
  t_ip_endpoint from{};
  // UDP keeps datagram borders: the 8 bytes were one datagram, 4 are copied and the other 4 are
  // lost rather than left for the next call.
  EXPECT_EQ(receiver.receive_from(&from, buffer, sizeof buffer), 4u);  // a longer datagram fills the buffer
  EXPECT_EQ(std::string(buffer, 4), "data");
  EXPECT_EQ(ip_of(from), k_loopback);
  EXPECT_EQ(port_of(from), port_of(sender.local_endpoint()));
}

TEST(UdpLoopback, BroadcastFlagSetsTheSocketOption) {
  for (const bool broadcast : {false, true}) {
    ESL_UDP_Socket socket(broadcast);
    ASSERT_NE(socket.socket(), INVALID_SOCKET);
    EXPECT_EQ(socket.broadcast_enabled(), broadcast);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket.socket(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    // The library's own answer and the kernel's option are checked separately; the kernel value
    // counts as on when it is not zero.
    EXPECT_EQ(value != 0, broadcast);
  }
}
