// Voice mails delivered end to end (a KX unit of the test peer -> the quvira program -> the
// embedded store), each one minute of 8 kHz mu-law, against the store's own rate of saving the
// same messages (the same properties, the 16-bit PCM WAV of the same minute attached) straight
// into a mailbox, in the same run; the program prints the ratio. Then the program's memory per
// registered user, with 10,000 users registered. Runs as root (a local account stands in for
// the KX system's login).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery_world.h"
#include "kxsystem.h"
#include "loopback_port.h"
#include "machine_settings.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "paired.h"
#include "test_account.h"
#include "win32/codepage.h"
#include "win32/root.h"

extern char** environ;

namespace {

constexpr ULONG kVoiceMarker = 0x6810001F;
constexpr ULONG kVoiceMailId = 0x68110003;
constexpr size_t kMinuteSamples = 8000 * 60;
// Short mode (CI) only runs every path once, with a few users.
size_t g_end_to_end_users = 8, g_end_to_end_mails = 8;
size_t g_memory_users = 10000;

std::string g_dir, g_program, g_account, g_password;
double g_direct_rate = 0, g_end_to_end_rate = 0;

using testsupport::AddMailbox;
using testsupport::MuLawWav;
using testsupport::WriteMachineDword;
using testsupport::WriteMachineText;

// The 16-bit PCM file the service attaches for the same minute (its size is what matters here).
std::vector<uint8_t> PcmWav(size_t samples) {
  std::vector<uint8_t> w = MuLawWav(2 * samples);
  w[20] = 1;
  w[34] = 16;
  return w;
}

// The quvira program with one profile, run in debug mode for the instance "bench".
class Program {
 public:
  explicit Program(uint16_t port) : m_port(port) {
    WriteMachineDword(u"Software\\TARVIX\\Veltrane\\Services\\bench", u"Port", port);
    std::vector<std::string> args{g_program, "-Debug", "bench"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, g_program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    for (int i = 0; i < 6000 && m_pid > 0 && !testsupport::Listening(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Program() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  bool running() const { return m_pid > 0 && testsupport::Listening(m_port); }
  // Resident memory in bytes.
  size_t rss() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
  }

 private:
  uint16_t m_port;
  pid_t m_pid = -1;
};

size_t Delivered(kxpeer::Kx_Unit& unit) {
  size_t n = 0;
  for (const auto& u : unit.users())
    for (const auto& m : u.mails) n += m.user_data ? 1 : 0;
  return n;
}

void StoreSaveDirect(benchmark::State& state) {
  AddMailbox("direct");
  IMsgStore* store = nullptr;
  if (mapi::embedded::OpenOwnerStore(u"direct@corp.example", &store) != S_OK) {
    state.SkipWithError("no mailbox");
    return;
  }
  ULONG cb = 0, type = 0;
  LPENTRYID eid = nullptr;
  store->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr);
  IUnknown* unk = nullptr;
  store->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk);
  MAPIFreeBuffer(eid);
  IMAPIFolder* inbox = static_cast<IMAPIFolder*>(unk);
  const std::vector<uint8_t> wav = PcmWav(kMinuteSamples);
  LONG id = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    IMessage* msg = nullptr;
    inbox->CreateMessage(nullptr, 0, &msg);
    SPropValue v[8]{};
    v[0].ulPropTag = PR_SUBJECT_W;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"Voice mail 1");
    v[1].ulPropTag = PR_BODY_W;
    v[1].Value.lpszW = const_cast<LPWSTR>(u"From extension 101");
    v[2].ulPropTag = PR_REPLY_RECIPIENT_NAMES_W;
    v[2].Value.lpszW = const_cast<LPWSTR>(u"Voice Service");
    v[3].ulPropTag = PR_IMPORTANCE;
    v[3].Value.l = 1;
    v[4].ulPropTag = PR_SENSITIVITY;
    v[4].Value.l = 0;
    v[5].ulPropTag = kVoiceMarker;
    v[5].Value.lpszW = const_cast<LPWSTR>(u"VOICE");
    v[6].ulPropTag = kVoiceMailId;
    v[6].Value.l = ++id;
    v[7].ulPropTag = PR_MESSAGE_FLAGS;
    v[7].Value.l = 0;
    msg->SetProps(8, v, nullptr);
    IAttach* att = nullptr;
    ULONG num = 0;
    msg->CreateAttach(nullptr, 0, &num, &att);
    SPropValue a[4]{};
    a[0].ulPropTag = PR_ATTACH_DATA_BIN;
    a[0].Value.bin = {static_cast<ULONG>(wav.size()), const_cast<LPBYTE>(wav.data())};
    a[1].ulPropTag = PR_ATTACH_METHOD;
    a[1].Value.l = ATTACH_BY_VALUE;
    a[2].ulPropTag = PR_ATTACH_FILENAME_W;
    a[2].Value.lpszW = const_cast<LPWSTR>(u"VoiceMail0002.wav");
    a[3].ulPropTag = PR_ATTACH_MIME_TAG_W;
    a[3].Value.lpszW = const_cast<LPWSTR>(u"audio/x-wav");
    att->SetProps(4, a, nullptr);
    att->SaveChanges(0);
    att->Release();
    benchmark::DoNotOptimize(msg->SaveChanges(0));
    msg->Release();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  inbox->Release();
  store->Release();
  if (seconds > 0) g_direct_rate = static_cast<double>(state.iterations()) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One run: a unit's users are registered, their lists name g_end_to_end_mails voice mails each; the
// time runs from the registrations until the service has reported every message made.
void EndToEnd(benchmark::State& state) {
  const std::vector<uint8_t> voice = MuLawWav(kMinuteSamples);
  static int round = 0;
  for (auto _ : state) {
    ++round;
    auto unit = std::make_unique<kxpeer::Kx_Unit>("KXE" + std::to_string(round), voice);
    for (size_t n = 0; n < g_end_to_end_users; ++n) {
      const std::string name = "e" + std::to_string(round) + "x" + std::to_string(n);
      AddMailbox(name);
      std::vector<kxpeer::Voice_Mail> mails(g_end_to_end_mails);
      for (size_t m = 0; m < mails.size(); ++m) mails[m].mail_id = static_cast<uint32_t>(m + 1);
      unit->add_user(name, "CORP\\" + name, mails);
    }
    const uint16_t port = testsupport::FreePort();
    Program program(port);
    if (!program.running() || unit->greet(port, g_account, "CORP", g_password, 60000) < 0) {
      state.SkipWithError("the program did not take the greeting");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    unit->register_users();
    const size_t total = g_end_to_end_users * g_end_to_end_mails;
    while (Delivered(*unit) < total && program.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Delivered(*unit) < total) state.SkipWithError("the program ended before every voice mail was delivered");
    // The time of one voice mail, so that it compares with one direct save.
    state.SetIterationTime(seconds / static_cast<double>(total));
    if (seconds > 0) g_end_to_end_rate = static_cast<double>(total) / seconds;
    unit.reset();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_end_to_end_users * g_end_to_end_mails));
}

// 10,000 users with mailboxes and empty lists, registered with one instance: its resident memory
// after they are all answered available, less what it held once logged on, per user.
bool MemoryPerRegisteredUser() {
  auto unit = std::make_unique<kxpeer::Kx_Unit>("KXM", MuLawWav(800));
  for (size_t n = 0; n < g_memory_users; ++n) {
    const std::string name = "m" + std::to_string(n);
    if (AddMailbox(name) != S_OK) return false;
    unit->add_user(name, "CORP\\" + name, {});
  }
  const uint16_t port = testsupport::FreePort();
  Program program(port);
  if (!program.running() || unit->greet(port, g_account, "CORP", g_password, 60000) < 0) return false;
  // The profile's logon is told to the unit before any user is served.
  for (int i = 0; i < 3000 && unit->count("logMessage") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t before = program.rss();
  unit->register_users();
  while (unit->available_users() < g_memory_users && program.running())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (unit->available_users() < g_memory_users) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t after = program.rss();
  std::printf("memory of the service per registered user (%zu users): %.0f bytes (resident %.1f MiB before the "
              "registrations, %.1f MiB after)\n",
              g_memory_users, after > before ? static_cast<double>(after - before) / static_cast<double>(g_memory_users) : 0.0,
              static_cast<double>(before) / (1 << 20), static_cast<double>(after) / (1 << 20));
  return true;
}

}  // namespace

BENCHMARK(StoreSaveDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  // --short, or QV_BENCH_SHORT from bench/run --short: a smoke run with small data sets.
  const char* shortRun = std::getenv("QV_BENCH_SHORT");
  bool bShort = shortRun && *shortRun && std::strcmp(shortRun, "0") != 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--short") == 0) bShort = true;
  if (bShort) {
    g_end_to_end_users = 1;
    g_end_to_end_mails = 2;
    g_memory_users = 100;
  }
  // The same memory file system for both sides, where there is one.
  std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qv-delivery-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  chmod(tmpl.c_str(), 0755);
  setenv("VELTRANE_ROOT", (g_dir + "/root").c_str(), 1);
  setenv("VELTRANE_LOCAL_DOMAIN", "CORP", 1);
  win32::ResetPlatformRootForTests();
  // A local account stands in for the KX system's login.
  testsupport::LocalAccount account;
  const bool accountMade = geteuid() == 0 && access("/etc/pam.d/veltrane-service", R_OK) == 0 &&
                           account.Make("qvbench" + std::to_string(getpid()), testsupport::RandomPassword("Qv"));
  g_account = account.login();
  g_password = account.password();
  if (!accountMade) {
    std::printf("delivery benchmark: needs root and the service's PAM configuration (a local account stands in "
                "for the KX system's login)\n");
    std::filesystem::remove_all(g_dir);
    return 0;
  }
  g_program = g_dir + "/quvira";
  std::filesystem::copy_file(QUVIRA_PROGRAM, g_program);
  WriteMachineDword(u"Software\\TARVIX\\Veltrane", u"LogEnabled", 0);
  WriteMachineText(u"Software\\TARVIX\\Veltrane", u"AdminAccount", u"CORP\\" + win32::FromUtf8(g_account));
  WriteMachineDword(u"Software\\TARVIX\\Veltrane\\Services\\bench\\Profiles\\Voice", u"Unused", 0);
  std::string error;
  if (!testsupport::MakeServiceMailbox(&error)) std::fprintf(stderr, "delivery benchmark: %s\n", error.c_str());

  // Time of one voice mail end to end over one direct save of it (comparison only: the end to
  // end path reads the voice file over the network and converts it on the way).
  int status = qvbench::Main(argc, argv,
                             {{"voice mail of 1 min: KX peer -> quvira -> store vs store save",
                               "EndToEnd/iterations:1/manual_time", "StoreSaveDirect/real_time", qvbench::Goal::kTime,
                               0}});
  if (g_direct_rate > 0 && g_end_to_end_rate > 0)
    std::printf("voice mails of one minute per second: end to end %.2f, the store saving them directly %.2f; "
                "ratio %.3f (end to end / direct)\n",
                g_end_to_end_rate, g_direct_rate, g_end_to_end_rate / g_direct_rate);
  if (!MemoryPerRegisteredUser()) {
    std::fprintf(stderr, "the memory of registered users was not measured\n");
    status = 1;
  }
  mapi::embedded::CloseStore();
  account.Remove();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return status;
}
