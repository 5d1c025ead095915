// Local stream sockets: listening in place of a stale socket file with the file's mode, accepting
// and connecting, whole-buffer sends and receives, and their failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/unix_socket.h"

namespace {

// Exercises the win32 stream-socket helpers against real sockets, either at paths in a fresh
// temporary directory or as an unnamed connected pair. The fixture gives every test its own
// directory, and descriptors passed through Keep stay open until TearDown. Transfers that could
// block run on a second thread, which is joined before its result is read.
class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qv-usock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Passes a negative result through unrecorded, so the caller can still assert on it.
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::vector<int> fds_;
};

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(UnixSocket, ListensInPlaceOfAStaleFileWithTheModeAndAcceptsAConnection) {
  struct Case {
    const char* name;
    mode_t mode;
    bool stale;  // a file is left at the path before
  };
  for (const Case& c : {Case{"open.sock", 0666, true}, Case{"own.sock", 0600, false}}) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    if (c.stale) std::ofstream(path) << "left over";
    int listener = Keep(win32::ListenUnixSocket(path, c.mode, 4));
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(CloseOnExec(listener));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Under a umask of 022, plain creation would turn 0666 into 0644, so equality shows the umask
    // did not cut the mode.
    EXPECT_EQ(st.st_mode & 07777, c.mode);

    // Connecting before accepting works on one thread because the listen backlog holds the
    // connection.
    int client = Keep(win32::ConnectUnixSocket(path));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(CloseOnExec(client));
    int server = Keep(win32::AcceptUnixConnection(listener));
    ASSERT_GE(server, 0);
    EXPECT_TRUE(CloseOnExec(server));
    const char hello[] = "hello";
    // The size counts the terminator, six bytes in all, so the received text ends itself.
    char got[sizeof hello] = {};
    ASSERT_TRUE(win32::SendAll(client, hello, sizeof hello));
    ASSERT_TRUE(win32::RecvAll(server, got, sizeof got));
    EXPECT_STREQ(got, hello);
  }
}

TEST_F(UnixSocket, WholeBuffersLargerThanTheSocketHoldsGoThrough) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Keep(pair[0]);
  Keep(pair[1]);
  std::vector<std::uint8_t> out(4u << 20);
  // The i / 251 term keeps 256-byte blocks from repeating: index 0 gives 0, index 256 gives 1793,
  // stored as 1.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  bool sent = false;
  // With 4 MiB to move, sending and receiving in turn on one thread would block forever once the
  // socket buffer filled.
  std::thread sender([&] { sent = win32::SendAll(pair[0], out.data(), out.size()); });
  std::vector<std::uint8_t> in(out.size());
  bool received = win32::RecvAll(pair[1], in.data(), in.size());
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  EXPECT_TRUE(in == out);
}

TEST_F(UnixSocket, TransfersFailWhenThePeerHasGone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Only this end is kept; the test closes the other itself, and a second close could hit a reused
  // number.
  Keep(pair[1]);
  // Part of what is wanted arrives, then the peer ends the connection.
  ASSERT_TRUE(win32::SendAll(pair[0], "abc", 3));
  close(pair[0]);
  char buf[8];
  EXPECT_FALSE(win32::RecvAll(pair[1], buf, sizeof buf));
  // Sending to a connection whose peer has gone fails and raises no SIGPIPE.
  EXPECT_FALSE(win32::SendAll(pair[1], "more", 4));
}

TEST_F(UnixSocket, ListeningAndConnectingFail) {
  // About 221 characters, beyond the 108 bytes Linux allows for a socket address path.
  std::string tooLong = dir_ + "/" + std::string(200, 'x');
  EXPECT_EQ(win32::ListenUnixSocket(tooLong, 0666, 4), -1);
  EXPECT_EQ(win32::ConnectUnixSocket(tooLong), -1);
  EXPECT_EQ(win32::ListenUnixSocket(Path("missing/dir.sock"), 0666, 4), -1);
  EXPECT_EQ(win32::ConnectUnixSocket(Path("nobody.sock")), -1);
}

TEST_F(UnixSocket, AcceptEndsOnceTheListenerIsShutDown) {
  int listener = Keep(win32::ListenUnixSocket(Path("ending.sock"), 0600, 4));
  ASSERT_GE(listener, 0);
  // Starts at 0 so that -1 can only come from the call.
  int accepted = 0;
  std::thread acceptor([&] { accepted = win32::AcceptUnixConnection(listener); });
  // The descriptor stays open until TearDown, so its number cannot be reused while the acceptor
  // still uses it.
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  EXPECT_EQ(accepted, -1);
}

}  // namespace
