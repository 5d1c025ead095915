// The whole road of a voice mail through the quvira program: the KX test peer greets, registers
// a user who has a mailbox in the embedded store, lists a voice mail and a fax and serves their
// data; both arrive in the user's mailbox (the WAV as 16-bit PCM); the user reads the voice mail
// and moves the fax to Deleted Items with the mailstore tool, and the peer hears both.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_peer_program.h"
#include "loopback_port.h"
#include "program_fixture.h"
#include "voice_file.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "mapi_session.h"
#include "registry/registry.h"

// Voice-mail states on the wire.
constexpr int VMS_UNREAD_WIRE = 1;
constexpr int VMS_READ_WIRE = 2;

namespace {

using testsupport::ChildProgram;
using testsupport::FreePort;
using testsupport::KxPeerProgram;
using testsupport::MakeProfile;
using testsupport::Listening;
using testsupport::MuLawWav;
using quvira_e2e::SetDword;
using quvira_e2e::SetText;

// Runs a program to its end and gives its standard output and exit status (-1 when it did not
// exit).
int RunProgram(const std::vector<std::string>& args, std::string* out) {
  ChildProgram program(args[0], std::vector<std::string>(args.begin() + 1, args.end()), true);
  *out = program.Output();
  const int status = program.Wait();
  return status >= 0 ? status : -1;
}

uint16_t Get16(const std::string& f, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1]) << 8);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class VoiceMailRoad : public quvira_e2e::ProgramTest {
 protected:
  VoiceMailRoad() : ProgramTest("qv-vm-e2e", "qvvm") {}
  std::string MailStore(std::vector<std::string> args, int* rc = nullptr) {
    args.insert(args.begin(), {MAILSTORE_TOOL, "--store", m_store});
    std::string out;
    int r = RunProgram(args, &out);
    if (rc) *rc = r;
    return out;
  }

  // The greeting's account and password, and the mail server and instance below.
  void MakeInstance() {
    ASSERT_TRUE(MakeAccount(&m_password)) << m_localAccount.error();
    MakeMailServerAndInstance();
  }
  // The mail server with the connector's mailbox and ann's, the connector's profile, and the
  // instance "vm" with that profile on a free port.
  void MakeMailServerAndInstance() {
    ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
    m_store = mapi::embedded::StoreDirectory();
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\qvsvc", u"Voice Service", u"qvsvc@corp.example", u"EXSRV1", true}),
              S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", u"ann@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MakeProfile("Voice", "EXSRV1", "CORP\\qvsvc"), S_OK);
    MAPIUninitialize();
    mapi::embedded::CloseStore();
    m_port = FreePort();
    const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\vm";
    SetDword(key, u"Port", m_port);
    SetText(key + u"\\Profiles\\Voice", u"", u"EXSRV1");
    SetText(u"Software\\TARVIX\\Veltrane", u"AdminAccount",
            u"CORP\\" + std::u16string(m_account.begin(), m_account.end()));
    WriteFile(m_dir + "/small.wav", MuLawWav(400));
  }
  std::unique_ptr<ChildProgram> StartInstance() {
    auto q = StartDebugRun("vm", m_port);
    EXPECT_TRUE(Listening(m_port));
    return q;
  }
  // Ann's Inbox holds the voice mails 1 to count, each once, and nothing else.
  void ExpectEachVoiceMailOnceInTheInbox(int count) {
    size_t messages = 0;
    std::map<int, int> marked = MarkedInInbox(&messages);
    EXPECT_EQ(messages, static_cast<size_t>(count)) << MailStore({"list", "ann@corp.example"});
    for (int id = 1; id <= count; ++id) EXPECT_EQ(marked[id], 1) << id;
  }
  // How many marked messages of each mail id ann's Inbox holds, and how many messages in all.
  std::map<int, int> MarkedInInbox(size_t* pAll) {
    std::string list = MailStore({"list", "ann@corp.example"});
    std::map<int, int> out;
    size_t all = 0;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      ++all;
      size_t p = line.find("[voice mail ");
      if (p != std::string::npos) ++out[std::stoi(line.substr(p + 12))];
    }
    if (pAll) *pAll = all;
    return out;
  }

  std::string m_store, m_password;
  uint16_t m_port = 0;
};

bool Contains(const std::string& c, const char* a, const char* b = "") {
  return c.find(a) != std::string::npos && c.find(b) != std::string::npos;
}

// The KX system as a test drives it: the peer program, the calls it received so far, and the
// voice data served for each request of the service.
class KxSystem {
 public:
  explicit KxSystem(const std::string& dir) : m_peer(KXPEER_PROGRAM), m_dir(dir) {
    EXPECT_EQ(m_peer.Line().rfind("endpoints ", 0), 0u);
    EXPECT_EQ(m_peer.Command("file /voice/small.wav " + dir + "/small.wav"), "ok");
  }
  ~KxSystem() { m_peer.Command("quit"); }
  // Greets the instance; the unit id of the answer, or empty.
  std::string Greet(uint16_t port, const std::string& login, const std::string& password) {
    EXPECT_EQ(m_peer.Command("connect " + std::to_string(port)), "ok");
    EXPECT_EQ(m_peer.Command("greet KX1 " + login + " CORP " + password), "ok");
    std::string g = Await([](const std::string& c) { return c.find("respondToGreeting") != std::string::npos; });
    size_t at = g.find("unit=");
    if (g.find(" status=0") == std::string::npos || at == std::string::npos) return "";
    m_unit = g.substr(at + 5, g.find(' ', at) - at - 5);
    return m_unit;
  }
  std::string Command(const std::string& c) { return m_peer.Command(c); }
  // Greets the instance and registers user 201 (ann); true once the instance has answered both.
  bool GreetAndRegisterAnn(uint16_t port, const std::string& login, const std::string& password) {
    const std::string unit = Greet(port, login, password);
    if (unit.empty()) return false;
    const std::string answer = m_peer.Command("register " + unit + " 201 CORP%5Cann");
    EXPECT_EQ(answer, "ok");
    if (answer != "ok") return false;
    return !Await([](const std::string& c) { return Contains(c, "userRegistered", "user=201"); }).empty();
  }
  // The list of the user's voice mails as the KX system keeps it, and its end.
  void SendList(const std::string& user, const std::map<int, int>& states, const std::set<int>& exists) {
    std::string cmd = "mailinfo " + m_unit + " " + user;
    for (const auto& [id, state] : states)
      cmd += " " + std::to_string(id) + ":1:" + std::to_string(state) + ":" + (exists.count(id) ? "1" : "0");
    EXPECT_EQ(m_peer.Command(cmd), "ok");
    EXPECT_EQ(m_peer.Command("nomore " + m_unit + " " + user), "ok");
  }
  // Reads the new calls and answers every data request not answered yet.
  void Poll(const std::string& user) {
    for (const std::string& c : m_peer.Calls()) m_calls.push_back(c);
    for (; m_served < m_calls.size(); ++m_served) {
      const std::string& c = m_calls[m_served];
      size_t at = c.find(" mail=");
      if (c.rfind("call requestVoiceData", 0) != 0 || at == std::string::npos) continue;
      const std::string id = c.substr(at + 6);
      m_peer.Command("voicedata " + m_unit + " " + user + " " + id + " 0 /voice/small.wav Voice%20mail%20" + id +
                     " Short 1700000000");
    }
  }
  // Polls until a call satisfies pred (up to two minutes); the call, or empty.
  template <class P>
  std::string Await(P pred, const std::string& user = "201") {
    for (int i = 0; i < 2400; ++i) {
      Poll(user);
      for (size_t k = m_checked; k < m_calls.size(); ++k)
        if (pred(m_calls[k])) {
          m_checked = k + 1;
          return m_calls[k];
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // Polls user 201's calls until the service has told at least n mail ids to exist (those in
  // known counted too), pausing pauseMs after each poll, 2400 polls at the most.
  void PollUntilExist(size_t n, int pauseMs, const std::set<int>& known = {}) {
    for (int i = 0; i < 2400; ++i) {
      std::set<int> now = Exists();
      now.insert(known.begin(), known.end());
      if (now.size() >= n) return;
      Poll("201");
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  // The mail ids the service told exist (state 0 with user data), from every call so far.
  std::set<int> Exists() const {
    std::set<int> out;
    for (const std::string& c : m_calls) {
      if (c.rfind("call updateVoiceMailInfo", 0) != 0) continue;
      size_t at = c.find(" count=1 ");
      if (at == std::string::npos) continue;
      int id = 0, seq = 0, state = 0, data = 0;
      if (std::sscanf(c.c_str() + at + 9, "%d:%d:%d:%d", &id, &seq, &state, &data) == 4 && state == 0 && data == 1)
        out.insert(id);
    }
    return out;
  }
  std::vector<std::string> m_calls;

 private:
  KxPeerProgram m_peer;
  std::string m_dir, m_unit;
  size_t m_served = 0, m_checked = 0;
};

TEST_F(VoiceMailRoad, AVoiceMailAndAFaxAreDeliveredAndTheUsersChangesComeBack) {
  if (!MakeAccount(&m_password)) GTEST_SKIP() << "no local account can be made here for the greeting";
  ASSERT_NO_FATAL_FAILURE(MakeMailServerAndInstance());
  SetText(u"Software\\TARVIX\\Veltrane\\Services\\vm\\Profiles\\Voice", u"Mailbox", u"CORP\\qvsvc");
  auto q = StartInstance();
  ASSERT_TRUE(Listening(m_port));

  WriteFile(m_dir + "/41.wav", MuLawWav(8000));
  std::vector<uint8_t> fax(5000);
  for (size_t i = 0; i < fax.size(); ++i) fax[i] = static_cast<uint8_t>(i * 31);
  WriteFile(m_dir + "/42.tif", fax);

  KxPeerProgram peer(KXPEER_PROGRAM);
  ASSERT_EQ(peer.Line().rfind("endpoints ", 0), 0u);
  ASSERT_EQ(peer.Command("file /voice/41.wav " + m_dir + "/41.wav"), "ok");
  ASSERT_EQ(peer.Command("file /voice/42.tif " + m_dir + "/42.tif"), "ok");
  ASSERT_EQ(peer.Command("connect " + std::to_string(m_port)), "ok");
  ASSERT_EQ(peer.Command("greet KX1 " + m_account + " CORP " + m_password), "ok");

  std::vector<std::string> calls;
  // Waits until a call that contains every one of the words has come (within a minute).
  auto seen = [&] {
    std::string all;
    for (const std::string& c : calls) all += c + "\n";
    const std::string text = Log();
    return all + "--- trace log, last lines:\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  auto awaitCall = [&](const std::vector<std::string>& words) {
    for (int i = 0; i < 1200; ++i) {
      for (const std::string& c : peer.Calls()) calls.push_back(c);
      for (const std::string& c : calls) {
        bool all = true;
        for (const std::string& w : words) all = all && c.find(w) != std::string::npos;
        if (all) return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
  };
  std::string greeting = awaitCall({"respondToGreeting", " status=0"});
  ASSERT_FALSE(greeting.empty());
  const size_t at = greeting.find("unit=");
  const std::string unit = greeting.substr(at + 5, greeting.find(' ', at) - at - 5);

  ASSERT_EQ(peer.Command("register " + unit + " 201 CORP%5Cann"), "ok");
  ASSERT_FALSE(awaitCall({"userRegistered", "user=201"}).empty()) << seen();
  // The list: a voice mail and a fax the mailbox has never had; the end of the list asks for both.
  ASSERT_EQ(peer.Command("mailinfo " + unit + " 201 41:1:1:0 42:1:1:0"), "ok");
  ASSERT_EQ(peer.Command("nomore " + unit + " 201"), "ok");
  ASSERT_FALSE(awaitCall({"requestVoiceData", "mail=41"}).empty()) << seen();
  ASSERT_FALSE(awaitCall({"requestVoiceData", "mail=42"}).empty()) << seen();
  ASSERT_EQ(peer.Command("voicedata " + unit + " 201 41 0 /voice/41.wav Voice%20mail%20from%20305 Hello 1700000000"),
            "ok");
  ASSERT_EQ(peer.Command("voicedata " + unit + " 201 42 16 /voice/42.tif Fax%20from%20306 Page 1700000100"), "ok");
  ASSERT_FALSE(awaitCall({"updateVoiceMailInfo", " 41:1:0:1"}).empty()) << seen();
  ASSERT_FALSE(awaitCall({"updateVoiceMailInfo", " 42:1:0:1"}).empty()) << seen();

  // In the user's mailbox: two voice-mail messages, the voice mail's attachment 16-bit PCM.
  int rc = 0;
  std::string list = MailStore({"list", "ann@corp.example"}, &rc);
  ASSERT_EQ(rc, 0) << list;
  auto numberOf = [&](const std::string& tag) {
    size_t p = list.find(tag);
    if (p == std::string::npos) return std::string();
    size_t start = list.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    return list.substr(start, list.find('\t', start) - start);
  };
  const std::string n41 = numberOf("[voice mail 41]"), n42 = numberOf("[voice mail 42]");
  ASSERT_FALSE(n41.empty()) << list;
  ASSERT_FALSE(n42.empty()) << list;
  std::string saved = m_dir + "/saved.wav";
  MailStore({"save-attachment", "ann@corp.example", "Inbox", n41, saved}, &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream in(saved, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(wav.size(), 44u + 2 * 8000);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(Get16(wav, 20), 1);   // PCM
  EXPECT_EQ(Get16(wav, 34), 16);  // bits per sample
  std::string savedFax = m_dir + "/saved.tif";
  MailStore({"save-attachment", "ann@corp.example", "Inbox", n42, savedFax}, &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream fin(savedFax, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fin)), std::istreambuf_iterator<char>()),
            std::string(fax.begin(), fax.end()));

  // The user reads the voice mail and throws the fax away, as a mail client does.
  MailStore({"read", "ann@corp.example", "Inbox", n41}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(awaitCall({"updateVoiceMailInfo", " 41:1:2:1"}).empty()) << seen();
  MailStore({"trash", "ann@corp.example", "Inbox", n42}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(awaitCall({"updateVoiceMailInfo", " 42:1:3:"}).empty()) << seen();
  peer.Command("quit");

  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
}

// quvira killed in the middle of deliveries and started again: after the synchronisation of the
// new start every voice mail is in the mailbox exactly once, and the read states are the KX
// system's.
TEST_F(VoiceMailRoad, AKilledServiceStartedAgainDeliversEveryVoiceMailExactlyOnce) {
  MakeInstance();
  constexpr int kMails = 12;
  std::map<int, int> states;
  for (int id = 1; id <= kMails; ++id) states[id] = VMS_UNREAD_WIRE;
  std::set<int> exists;
  {
    auto q = StartInstance();
    KxSystem kx(m_dir);
    ASSERT_TRUE(kx.GreetAndRegisterAnn(m_port, m_account, m_password));
    kx.SendList("201", states, {});
    // Killed once about half of them have arrived.
    kx.PollUntilExist(kMails / 2, 5);
    q->Signal(SIGKILL);
    EXPECT_EQ(q->Wait(), -1000 - SIGKILL);
    kx.Poll("201");
    exists = kx.Exists();
  }
  // Some, not all, were told to exist before the kill.
  RecordProperty("told_before_kill", static_cast<int>(exists.size()));
  EXPECT_LT(exists.size(), static_cast<size_t>(kMails));
  // The KX system lists them again, as it knows them; the odd ones read meanwhile.
  for (auto& [id, state] : states) state = id % 2 ? VMS_READ_WIRE : VMS_UNREAD_WIRE;
  auto q = StartInstance();
  KxSystem kx(m_dir);
  ASSERT_TRUE(kx.GreetAndRegisterAnn(m_port, m_account, m_password));
  kx.SendList("201", states, exists);
  kx.PollUntilExist(kMails, 50, exists);
  std::set<int> all = kx.Exists();
  all.insert(exists.begin(), exists.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kMails));
  ExpectEachVoiceMailOnceInTheInbox(kMails);
  // Read states in step with the second list.
  std::istringstream in(MailStore({"list", "ann@corp.example"}));
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("[voice mail ");
    if (p == std::string::npos) continue;
    int id = std::stoi(line.substr(p + 12));
    EXPECT_EQ(line.find("\tread\t") != std::string::npos, id % 2 == 1) << line;
  }
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
}

// The information store stopped in the middle of deliveries and started again: the user is
// reported unavailable, then available again; the KX system sends its list again, and nothing is
// lost or doubled.
TEST_F(VoiceMailRoad, ServicesStoppedDuringDeliveriesLoseAndDoubleNothing) {
  MakeInstance();
  constexpr int kMails = 12;
  std::map<int, int> states;
  for (int id = 1; id <= kMails; ++id) states[id] = VMS_UNREAD_WIRE;
  auto q = StartInstance();
  KxSystem kx(m_dir);
  ASSERT_TRUE(kx.GreetAndRegisterAnn(m_port, m_account, m_password));
  kx.SendList("201", states, {});
  kx.PollUntilExist(kMails / 3, 5);
  int rc = 0;
  MailStore({"service-stop", "EXSRV1", "MSExchangeIS"}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(kx.Await([](const std::string& c) { return Contains(c, "userUnavailable", "reason=5"); }).empty());
  MailStore({"service-start", "EXSRV1", "MSExchangeIS"}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(kx.Await([](const std::string& c) { return Contains(c, "userRegistered", "user=201"); }).empty());
  // Back: the KX system sends the list again, with what it was told exists.
  kx.SendList("201", states, kx.Exists());
  kx.PollUntilExist(kMails, 50);
  EXPECT_EQ(kx.Exists().size(), static_cast<size_t>(kMails));
  ExpectEachVoiceMailOnceInTheInbox(kMails);
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
}

}  // namespace
