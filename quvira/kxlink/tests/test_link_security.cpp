// The KX link against peers that did not pass a greeting, over loopback with the KX test peer:
// requests by unit id count only from the hosts of the unit, a refused greeting ends its own unit
// and leaves the unit it would replace alone, and no voice file is read for a unit that has not
// passed its greeting.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <functional>
#include <string>
#include <thread>

#include "host/event.h"
#include "host/userdatastg.h"
#include "kxlink/line_limiter.h"
#include "kxlink/unit_container.h"
#include "link_fixture.h"
#include "win32/testclock.h"

namespace {

using kxpeer::Peer;
using kxtest::CTestConnector;
using kxtest::LinkTest;
using kxtest::TestAccount;
using kxtest::TraceLogText;

class LinkSecurity : public LinkTest {};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(LinkSecurity, RequestsForAUnitAreServedFromItsHostsAndIgnoredFromAnotherWithOneLine) {
  REQUIRE_ACCOUNT();
  // The clock stands still: the ignored requests of one connection fall into one second.
  kxtest::TestClockOn clock(1000);
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  pConnector->SetAnswer(u"carol", {true, u"carol@corp.example", 0});
  Peer kx;
  kx.add_file("/vm/1.wav", std::vector<uint8_t>(2000, 9));
  ASSERT_EQ(Greet(kx), 1);

  const std::string ignored = "VMAsClient_impl request for unit 1 from 127.0.0.2 ignored";
  const size_t linesBefore = CountOf(TraceLogText(), ignored);
  Peer stranger;
  ASSERT_TRUE(stranger.connect_from(m_port, 0x7F000002));
  const std::vector<std::function<bool()>> requests{
      [&] { return stranger.send_register(1, "alice", "CORP\\alice"); },
      [&] { return stranger.send_mail_info(1, "alice", {{1, 1, 1, true}}); },
      [&] { return stranger.send_no_more(1, "alice"); },
      [&] { return stranger.send_voice_data(1, "alice", 7, 0, "/vm/1.wav", "s", "t", 0); },
      [&] { return stranger.send_unavailable(1, "alice", 1); },
  };
  for (const auto& send : requests) ASSERT_TRUE(send());
  // A unit that the other host greets is its own; its requests are answered once every request
  // before them on the connection is done.
  ASSERT_EQ(Greet(stranger, "OTHER"), 2);
  ASSERT_TRUE(stranger.send_register(2, "carol", "CORP\\carol"));
  ASSERT_TRUE(WaitCallsOf(stranger, "userRegistered", 1));
  EXPECT_EQ(CallsOf(stranger, "userRegistered")[0].detail, "unit=2 user=carol");
  EXPECT_EQ(pConnector->AccessChecks(), 1);  // carol only
  EXPECT_TRUE(pConnector->Events().empty());
  EXPECT_TRUE(CallsOf(kx, "userRegistered").empty());
  EXPECT_TRUE(CallsOf(kx, "userUnavailable").empty());
  EXPECT_TRUE(CallsOf(kx, "open").empty());  // no voice file was read from the unit
  EXPECT_EQ(CountOf(TraceLogText(), ignored), linesBefore + 1);

  // A KX unit whose connection dropped calls again from the same host without a greeting.
  kx.disconnect();
  Peer again;
  ASSERT_TRUE(again.connect(m_port));
  ASSERT_TRUE(again.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 1));
  EXPECT_EQ(CallsOf(kx, "userRegistered")[0].detail, "unit=1 user=alice");

  // The lines left out are counted when the stranger's connection ends.
  stranger.disconnect();
  bool counted = false;
  for (int i = 0; i < 6000 && !counted; ++i) {
    counted = TraceLogText().find("VMAsClient_impl 4 similar lines left out") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(counted) << TraceLogText().substr(TraceLogText().rfind(ignored));
}

TEST_F(LinkSecurity, PingsForUnknownEndpointsWriteAtMostOneLineASecondPerConnection) {
  kxtest::TestClockOn clock(1000);
  const std::string line = "VMAsClient_impl::ping kxcUnit is NULL";
  const size_t before = CountOf(TraceLogText(), line);
  Peer kx;
  ASSERT_TRUE(kx.connect(m_port));
  size_t answers = 0;
  // A refused greeting is answered after every ping before it on the connection.
  auto pingsDone = [&] {
    ASSERT_TRUE(kx.send_greeting("KX", "nobody", "CORP", "wrong"));
    ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", ++answers));
  };
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(kx.send_ping("KX"));
  pingsDone();
  EXPECT_EQ(CountOf(TraceLogText(), line), before + 1);
  win32::testclock::Advance(CLineLimiter::kPeriod);
  ASSERT_TRUE(kx.send_ping("KX"));
  pingsDone();
  const std::string log = TraceLogText();
  EXPECT_EQ(CountOf(log, line), before + 2);
  EXPECT_NE(log.find("VMAsClient_impl 399 similar lines left out"), std::string::npos);
}

// Entries of a folder of /proc (threads of the process, open descriptors).
size_t CountEntries(const char* szDir) {
  size_t n = 0;
  if (DIR* d = opendir(szDir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The KX side of many units at once: one port on every loopback address (127.x.y.z), whose
// connections stay open, their bytes read and dropped, until the service closes them.
class AnyLoopbackListener {
 public:
  AnyLoopbackListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_fd, 256) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~AnyLoopbackListener() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }
  // Connections accepted and not yet closed by the service.
  size_t Open() const { return m_open.load(); }

 private:
  void Serve() {
    std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
    while (!m_stop) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        if (read(fds[i].fd, buffer, sizeof buffer) > 0) continue;
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        --m_open;
      }
      if (fds[0].revents & POLLIN) {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          ++m_open;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_open{0};
  std::thread m_thread;
};

TEST_F(LinkSecurity, RefusedGreetingsFromNewEndpointsLeaveNoThreadsOrDescriptorsBehind) {
  // No "AdminAccount": every greeting is refused (wrong login) without a logon.
  AnyLoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  Peer kx;
  ASSERT_TRUE(kx.connect(m_port));
  size_t answers = 0;
  // A refusal on the peer's own endpoints comes back after every greeting sent before it.
  auto refusedOnPeer = [&] {
    ASSERT_TRUE(kx.send_greeting("KX", "nobody", "CORP", "wrong"));
    ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", ++answers, 300000));
    EXPECT_EQ(CallsOf(kx, "respondToGreeting").back().detail, "unit=1 status=1");
  };
  auto settled = [&](size_t threads, size_t fds) {
    for (int i = 0; i < 3000; ++i) {
      if (listener.Open() == 0 && CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= fds)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  refusedOnPeer();
  // The counts once the first refused unit has gone: the same for 100 ms.
  size_t threadsBefore = 0, fdsBefore = 0;
  for (int same = 0, i = 0; same < 10 && i < 3000; ++i) {
    const size_t threads = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");
    same = listener.Open() == 0 && threads == threadsBefore && fds == fdsBefore ? same + 1 : 0;
    threadsBefore = threads;
    fdsBefore = fds;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  constexpr int kGreetings = 1000;
  for (int i = 0; i < kGreetings; ++i) {
    // 127.1.0.1, 127.1.0.2, ...: endpoints no unit has had before.
    const uint32_t address = 0x7F010000u + static_cast<uint32_t>(i / 250) * 256u + static_cast<uint32_t>(i % 250) + 1u;
    const kxpeer::Endpoint ep{4, address, listener.port()};
    ASSERT_TRUE(kx.send_greeting_endpoints("KX" + std::to_string(i), ep, ep, "nobody", "CORP", "wrong"));
  }
  refusedOnPeer();
  settled(threadsBefore, fdsBefore);
  EXPECT_EQ(listener.Open(), 0u);  // the service closed every connection it made back
  EXPECT_LE(CountEntries("/proc/self/task"), threadsBefore);
  EXPECT_LE(CountEntries("/proc/self/fd"), fdsBefore);
  EXPECT_FALSE(UnitContainer::Instance()->Get(1));
  EXPECT_FALSE(UnitContainer::Instance()->Get(2));
}

TEST_F(LinkSecurity, RefusedGreetingFromTheSameEndpointsLeavesTheGreetedUnitAsItWas) {
  REQUIRE_ACCOUNT();
  CTestConnector* pConnector = AddConnector(u"P1");
  pConnector->SetAnswer(u"alice", {true, u"alice@corp.example", 0});
  pConnector->SetAnswer(u"bob", {true, u"bob@corp.example", 0});
  Peer kx;
  ASSERT_EQ(Greet(kx), 1);
  ASSERT_TRUE(kx.send_register(1, "alice", "CORP\\alice"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 1));
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spUnit);

  struct Case {
    const char* login_suffix;
    const char* password;  // null: the right one
    const char* answer;
  } cases[] = {{"", "wrong", "unit=1 status=2"}, {"x", nullptr, "unit=1 status=1"}};
  Peer intruder;
  ASSERT_TRUE(intruder.connect(m_port));
  size_t answers = CallsOf(kx, "respondToGreeting").size();
  for (const auto& c : cases) {
    ASSERT_TRUE(intruder.send_greeting_endpoints("EVIL", kx.server_endpoint(), kx.file_endpoint(),
                                                 TestAccount().login + c.login_suffix, "CORP",
                                                 c.password ? c.password : TestAccount().password));
    ASSERT_TRUE(WaitCallsOf(kx, "respondToGreeting", ++answers));
    EXPECT_EQ(CallsOf(kx, "respondToGreeting").back().detail, c.answer);
    EXPECT_EQ(UnitContainer::Instance()->Get(1).Get(), spUnit.Get()) << c.answer;
    EXPECT_FALSE(spUnit->IsClosed()) << c.answer;
  }
  // Nobody was reported disconnected, and the unit still serves its connection.
  ASSERT_TRUE(kx.send_register(1, "bob", "CORP\\bob"));
  ASSERT_TRUE(WaitCallsOf(kx, "userRegistered", 2));
  EXPECT_EQ(CallsOf(kx, "userRegistered")[1].detail, "unit=1 user=bob");
  EXPECT_TRUE(pConnector->Events().empty());

  // A greeting with the right account from the same endpoints still replaces the unit, same id.
  ASSERT_EQ(Greet(kx, "U1-again"), 1);
  ASSERT_TRUE(pConnector->WaitEvents(2));
  for (const auto& e : pConnector->Events()) {
    EXPECT_EQ(e.type, VLBE_USER_UNAVAILABLE);
    EXPECT_EQ(e.reason, UUR_KX_DISCONNECTED);
  }
  EXPECT_TRUE(spUnit->IsClosed());
  KXC_UnitPtr spNew = UnitContainer::Instance()->Get(1);
  ASSERT_TRUE(spNew);
  EXPECT_NE(spNew.Get(), spUnit.Get());
  EXPECT_TRUE(spNew->IsGreeted());
}

TEST_F(LinkSecurity, NoVoiceFileIsReadForAUnitWhoseGreetingWasRefused) {
  REQUIRE_ACCOUNT();
  AddConnector(u"P1");
  Peer peer;
  peer.add_file("/vm/1.wav", std::vector<uint8_t>(5000, 3));
  ASSERT_TRUE(peer.connect(m_port));
  ASSERT_TRUE(peer.send_greeting("U1", TestAccount().login, "CORP", "wrong"));
  ASSERT_TRUE(WaitCallsOf(peer, "respondToGreeting", 1));
  ASSERT_EQ(CallsOf(peer, "respondToGreeting")[0].detail, "unit=1 status=2");
  ASSERT_TRUE(peer.send_voice_data(1, "alice", 7, 0, "/vm/1.wav", "s", "t", 0));
  // The next greeting on the connection is answered after the voice data has been handled.
  ASSERT_EQ(Greet(peer), 1);
  EXPECT_TRUE(CallsOf(peer, "open").empty());
  EXPECT_TRUE(CallsOf(peer, "recv_block").empty());
}

}  // namespace
