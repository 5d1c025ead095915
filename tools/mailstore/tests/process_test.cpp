// The tool as its own process beside a process that watches the mailbox: the watcher's sink
// hears of the user's changes, and the tool shows what the watcher's side submitted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mailstore_fixture.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "win32/root.h"

namespace {

// Runs the mailbox tool through the shell while this process works on the same store, and compares
// what the two sides see. Before each test the fixture makes a temporary root and has the tool
// fill it with one server and two accounts. The first test submits a message through MAPI here,
// has the tool show it and mark it read, and waits for a sink that adds up flag changes in an
// atomic counter. The second changes service states with the tool and reads them back through the
// embedded store's own queries.
class FlagSink final : public mailstore_test::SinkBase {
 public:
  ULONG OnNotify(ULONG c, LPNOTIFICATION n) override {
    flag_changes += mailstore_test::FlagChanges(c, n);
    return 0;
  }
  std::atomic<int> flag_changes{0};
};

// args is shell text, so the caller quotes whatever the shell would change. Errors come back mixed
// into the output, and rc is the exit code, or -1 when the tool did not exit by itself, as after a
// signal.
std::string RunTool(const std::string& args, int* rc) {
  std::string cmd = std::string(MAILSTORE_PROGRAM) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the tool to end, so a change it made is finished by the time the caller looks
  // for it.
  int status = pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mailstore_test::PointRootAtTempDir("/tmp/mailstore-proc-XXXXXX");  // the tool inherits it
    ASSERT_FALSE(root_.empty());
    int rc = 0;
    RunTool("add-server EXSRV1", &rc);
    ASSERT_EQ(rc, 0);
    // The single quotes are for the shell: C++ makes one backslash of the two, and unquoted the
    // shell would drop that one too, leaving CORPqvsvc.
    RunTool("add-account --server EXSRV1 --account 'CORP\\qvsvc' --smtp qvsvc@corp.example --admin", &rc);
    ASSERT_EQ(rc, 0);
    RunTool("add-account --server EXSRV1 --account 'CORP\\ann' --smtp ann@corp.example --name 'Ann Archer'", &rc);
    ASSERT_EQ(rc, 0);
  }
  void TearDown() override {
    // The store is closed first, so that this process no longer has it open when its directory is
    // removed.
    mapi::embedded::CloseStore();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(ProcessTest, WatcherHearsOfTheToolsChangesAndToolShowsWhatWasSubmitted) {
  IMsgStore* sender = nullptr;
  ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"qvsvc@corp.example", &sender), S_OK);
  IMsgStore* watched = nullptr;
  ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"ann@corp.example", &watched), S_OK);
  // The sink is born with one reference, which belongs to the test and keeps the counter readable
  // until the Release at the end.
  auto* sink = new FlagSink;
  ULONG conn = 0;
  ASSERT_EQ(watched->Advise(0, nullptr, fnevObjectModified, sink, &conn), S_OK);

  LPSPropValue outbox_eid = nullptr;
  ASSERT_EQ(HrGetOneProp(sender, PR_IPM_OUTBOX_ENTRYID, &outbox_eid), S_OK);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  ASSERT_EQ(sender->OpenEntry(outbox_eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(outbox_eid->Value.bin.lpb),
                              nullptr, MAPI_MODIFY, &type, &unk),
            S_OK);
  // Freed only now, because OpenEntry reads the entry id out of this buffer.
  MAPIFreeBuffer(outbox_eid);
  auto* outbox = static_cast<IMAPIFolder*>(unk);
  IMessage* msg = nullptr;
  ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &msg), S_OK);
  SPropValue v[3]{};
  v[0].ulPropTag = PR_SUBJECT_W;
  v[0].Value.lpszW = const_cast<LPWSTR>(u"Voice mail from 201");
  v[1].ulPropTag = 0x6810001F;
  v[1].Value.lpszW = const_cast<LPWSTR>(u"VOICE");
  v[2].ulPropTag = 0x68110003;
  // The tool has to print this number back as "Voice mail: 5" below.
  v[2].Value.l = 5;
  ASSERT_EQ(msg->SetProps(3, v, nullptr), S_OK);
  SPropValue r[2]{};
  r[0].ulPropTag = PR_EMAIL_ADDRESS_W;
  r[0].Value.lpszW = const_cast<LPWSTR>(u"ann@corp.example");
  r[1].ulPropTag = PR_RECIPIENT_TYPE;
  r[1].Value.l = MAPI_TO;
  // One recipient entry: 0 for the reserved field, 2 for the number of properties, then the array
  // r itself.
  ADRLIST list{1, {{0, 2, r}}};
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
  IAttach* att = nullptr;
  ULONG num = 0;
  ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &att), S_OK);
  std::string wav = "RIFF....WAVEfmt ";
  SPropValue a[2]{};
  a[0].ulPropTag = PR_ATTACH_DATA_BIN;
  // The value points into wav without copying, so wav has to stay alive and unchanged until
  // SetProps has run. It is 16 bytes long, without the terminating zero.
  a[0].Value.bin = {static_cast<ULONG>(wav.size()), reinterpret_cast<LPBYTE>(wav.data())};
  a[1].ulPropTag = PR_ATTACH_FILENAME_W;
  a[1].Value.lpszW = const_cast<LPWSTR>(u"VoiceMail0006.wav");
  ASSERT_EQ(att->SetProps(2, a, nullptr), S_OK);
  // An attachment becomes part of its message when it is saved, so this has to come before the
  // message is submitted.
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  att->Release();
  ASSERT_EQ(msg->SubmitMessage(0), S_OK);
  msg->Release();
  outbox->Release();

  int rc = 0;
  // The tool runs straight after the submission, so the test relies on the message being the first
  // in Ann's Inbox by then.
  std::string shown = RunTool("show ann@corp.example Inbox 1", &rc);
  ASSERT_EQ(rc, 0) << shown;
  EXPECT_NE(shown.find("Voice mail: 5"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Attachment 0: VoiceMail0006.wav"), std::string::npos) << shown;
  std::string out = RunTool("read ann@corp.example Inbox 1", &rc);
  ASSERT_EQ(rc, 0) << out;
  // The watcher learns of the other process's change when it next looks at the database.
  for (int i = 0; i < 200 && sink->flag_changes.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above waits at most 200 times 50 ms, ten seconds, and stops at the first change.
  // Exactly one is expected: a count from the delivery or from "show" would make it too high.
  EXPECT_EQ(sink->flag_changes.load(), 1);
  out = RunTool("list ann@corp.example", &rc);
  EXPECT_NE(out.find("1\tread\t@"), std::string::npos) << out;

  // The advise connection ends while its store is still open, and the test's own sink reference
  // goes last.
  watched->Unadvise(conn);
  watched->Release();
  sender->Release();
  sink->Release();
}

// An operator stops and starts a server's services with the tool; this process sees each change
// in the shared store: a stopped information store cuts the server off until it starts again.
TEST_F(ProcessTest, ServiceCommandsChangeTheServersStateForEveryProcess) {
  int rc = 0;
  RunTool("add-server EXSRV2", &rc);
  ASSERT_EQ(rc, 0);
  std::string out = RunTool("servers", &rc);
  EXPECT_EQ(out,
            "EXSRV1\treachable\tMSExchangeSA running\tMSExchangeIS running\n"
            "EXSRV2\treachable\tMSExchangeSA running\tMSExchangeIS running\n");

  // The names are in lower case here and in their stored case in the queries below, so this also
  // checks that the tool ignores case.
  out = RunTool("service-stop exsrv1 msexchangesa", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(mapi::embedded::IsServerServiceRunning(u"EXSRV1", u"MSExchangeSA"));
  EXPECT_TRUE(mapi::embedded::IsServerServiceRunning(u"EXSRV1", u"MSExchangeIS"));
  EXPECT_TRUE(mapi::embedded::IsServerReachable(u"EXSRV1"));  // the system attendant alone cuts nothing off

  out = RunTool("service-stop EXSRV1 MSExchangeIS", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(mapi::embedded::IsServerReachable(u"EXSRV1"));
  EXPECT_TRUE(mapi::embedded::IsServerReachable(u"EXSRV2"));
  IMsgStore* box = nullptr;
  // Ann's account was put on EXSRV1 in SetUp, so her store cannot be opened while that server is
  // cut off.
  EXPECT_EQ(mapi::embedded::OpenOwnerStore(u"ann@corp.example", &box), MAPI_E_NETWORK_ERROR);
  out = RunTool("servers", &rc);
  EXPECT_EQ(out.substr(0, out.find('\n')), "EXSRV1\tunreachable\tMSExchangeSA stopped\tMSExchangeIS stopped");

  out = RunTool("service-start EXSRV1 MSExchangeIS", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(mapi::embedded::IsServerReachable(u"EXSRV1"));
  EXPECT_TRUE(mapi::embedded::IsServerServiceRunning(u"EXSRV1", u"MSExchangeIS"));
  // The system attendant is still stopped from before: starting one service leaves the other
  // alone, and the server is reachable without it.
  EXPECT_FALSE(mapi::embedded::IsServerServiceRunning(u"EXSRV1", u"MSExchangeSA"));
  ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"ann@corp.example", &box), S_OK);
  box->Release();

  // Unknown servers and services are refused; a usage error is told apart.
  struct Case {
    const char* args;
    int rc;
  } cases[] = {{"service-stop NOSUCH MSExchangeIS", 1}, {"service-start EXSRV1 Spooler", 1}, {"service-stop EXSRV1", 2}};
  for (auto& c : cases) {
    RunTool(c.args, &rc);
    EXPECT_EQ(rc, c.rc) << c.args;
  }
}

}  // namespace
