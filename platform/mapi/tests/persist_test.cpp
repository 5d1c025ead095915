// The store on disk: intact after a restart, and whole after the writing process is killed.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "voice_fixture.h"

using namespace mapi_test;

TEST_F(VoiceTest, StoreIsIntactAfterRestart) {
  std::string wav = WavBytes(30000);
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 77, wav), S_OK);
  ASSERT_NO_FATAL_FAILURE(ReopenFromFiles());
  auto inbox = Inbox(user_store_.get());
  auto ids = MessageIds(inbox.get());
  ASSERT_EQ(ids.size(), 1u);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  ASSERT_EQ(user_store_->OpenEntry(static_cast<ULONG>(ids[0].size()), reinterpret_cast<LPENTRYID>(ids[0].data()),
                                   &IID_IMessage, MAPI_BEST_ACCESS, &type, &unk),
            S_OK);
  Ptr<IMessage> msg(static_cast<IMessage*>(unk));
  LPSPropValue id = nullptr;
  ASSERT_EQ(HrGetOneProp(msg.get(), kVoiceMailId, &id), S_OK);
  EXPECT_EQ(id->Value.l, 77);
  MAPIFreeBuffer(id);
  IAttach* att = nullptr;
  ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, &att), S_OK);
  Ptr<IAttach> hold(att);
  EXPECT_EQ(GetBinaryProp(att, PR_ATTACH_DATA_BIN), wav);
  EXPECT_EQ(msg->SetReadFlag(0), S_OK);  // and the reopened store still notifies
  EXPECT_EQ(sink_->OfType(fnevObjectModified).size(), 1u);
}

// A store whose large values sit with the small ones (as stores of earlier versions keep them)
// opens with them, and an attachment rewritten there reads back as written after a restart.
TEST_F(VoiceTest, StoreWithLargeValuesAmongSmallOnesOpensAndEdits) {
  std::string wav = WavBytes(30000);
  ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, 78, wav), S_OK);
  user_store_->Unadvise(connection_);
  user_store_.reset();
  own_store_.reset();
  outbox_.reset();
  session_.reset();
  const std::string db_path = mapi::embedded::StoreDirectory() + "/store.db";
  mapi::embedded::CloseStore();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "BEGIN; INSERT INTO props SELECT node, pid, tag, data FROM big_props;"
                           " DROP TABLE big_props; COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto attachment_of_inbox_message = [&](ULONG access, Ptr<IMessage>* msg_out) -> Ptr<IAttach> {
    EXPECT_EQ(mapi::embedded::OpenStore(), S_OK);
    session_ = Logon(u"Connector");
    user_store_ = OpenUserStore("ann@corp.example");
    auto inbox = Inbox(user_store_.get());
    auto ids = MessageIds(inbox.get());
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return Ptr<IAttach>();
    ULONG type = 0;
    IUnknown* unk = nullptr;
    EXPECT_EQ(user_store_->OpenEntry(static_cast<ULONG>(ids[0].size()), reinterpret_cast<LPENTRYID>(ids[0].data()),
                                     &IID_IMessage, access, &type, &unk),
              S_OK);
    msg_out->reset(static_cast<IMessage*>(unk));
    IAttach* att = nullptr;
    EXPECT_EQ((*msg_out)->OpenAttach(0, nullptr, access, &att), S_OK);
    return Ptr<IAttach>(att);
  };
  std::string other = WavBytes(20000);
  {
    Ptr<IMessage> msg;
    Ptr<IAttach> att = attachment_of_inbox_message(MAPI_MODIFY, &msg);
    ASSERT_TRUE(att);
    EXPECT_EQ(GetBinaryProp(att.get(), PR_ATTACH_DATA_BIN), wav);
    other[0] = static_cast<char>(other[0] ^ 0x5A);
    SPropValue d = {};
    d.ulPropTag = PR_ATTACH_DATA_BIN;
    d.Value.bin = {static_cast<ULONG>(other.size()), reinterpret_cast<LPBYTE>(other.data())};
    ASSERT_EQ(att->SetProps(1, &d, nullptr), S_OK);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    ASSERT_EQ(msg->SaveChanges(0), S_OK);
  }
  user_store_.reset();
  session_.reset();
  mapi::embedded::CloseStore();
  Ptr<IMessage> msg;
  Ptr<IAttach> att = attachment_of_inbox_message(MAPI_BEST_ACCESS, &msg);
  ASSERT_TRUE(att);
  EXPECT_EQ(GetBinaryProp(att.get(), PR_ATTACH_DATA_BIN), other);
  LPSPropValue id = nullptr;
  ASSERT_EQ(HrGetOneProp(msg.get(), kVoiceMailId, &id), S_OK);
  EXPECT_EQ(id->Value.l, 78);
  MAPIFreeBuffer(id);
}

// An attachment's data is read from the database when it is needed (the store does not keep it
// in memory once written): opening a message, copying it, rewriting the copy's attachment, and
// after a restart. Sizes: a value bound as such, and one written into its row in place.
TEST_F(VoiceTest, AttachmentsReadBackWhenOpenedCopiedRewrittenAndReopened) {
  auto subtree = OpenFolder(user_store_.get(), GetBinaryProp(user_store_.get(), PR_IPM_SUBTREE_ENTRYID));
  IMAPIFolder* saved_raw = nullptr;
  ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(u"Saved"), nullptr, nullptr, MAPI_UNICODE,
                                  &saved_raw),
            S_OK);
  std::string saved_eid = GetBinaryProp(saved_raw, PR_ENTRYID);
  saved_raw->Release();
  subtree.reset();
  auto open_message = [&](const std::string& eid, ULONG access) {
    ULONG type = 0;
    IUnknown* unk = nullptr;
    EXPECT_EQ(user_store_->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                                     &IID_IMessage, access, &type, &unk),
              S_OK);
    return Ptr<IMessage>(static_cast<IMessage*>(unk));
  };
  auto attachment_data = [&](const std::string& eid) {
    Ptr<IMessage> msg = open_message(eid, MAPI_BEST_ACCESS);
    if (!msg) return std::string("(no message)");
    IAttach* att = nullptr;
    if (msg->OpenAttach(0, nullptr, 0, &att) != S_OK) return std::string("(no attachment)");
    Ptr<IAttach> hold(att);
    return GetBinaryProp(att, PR_ATTACH_DATA_BIN);
  };
  struct Case {
    size_t size;
    std::string original, copy, rewritten;
  };
  std::vector<Case> cases{{300, "", "", ""}, {70000, "", "", ""}};
  LONG mail_id = 500;
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string wav = WavBytes(c.size);
    ASSERT_EQ(SubmitVoiceMail(outbox_.get(), recipients_, ++mail_id, wav), S_OK);
    auto inbox = Inbox(user_store_.get());
    c.original = MessageIds(inbox.get()).back();
    EXPECT_EQ(attachment_data(c.original), wav);
    auto saved = OpenFolder(user_store_.get(), saved_eid);
    SBinary bin;
    ENTRYLIST list = OneEntryList(&bin, c.original);
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, saved.get(), 0, nullptr, 0), S_OK);
    c.copy = MessageIds(saved.get()).back();
    EXPECT_EQ(attachment_data(c.copy), wav);
    c.rewritten = wav;
    c.rewritten[c.size / 2] = static_cast<char>(c.rewritten[c.size / 2] ^ 0x5A);
    {
      Ptr<IMessage> msg = open_message(c.copy, MAPI_MODIFY);
      ASSERT_TRUE(msg);
      IAttach* att = nullptr;
      ASSERT_EQ(msg->OpenAttach(0, nullptr, MAPI_MODIFY, &att), S_OK);
      Ptr<IAttach> hold(att);
      SPropValue d = {};
      d.ulPropTag = PR_ATTACH_DATA_BIN;
      d.Value.bin = {static_cast<ULONG>(c.rewritten.size()), reinterpret_cast<LPBYTE>(c.rewritten.data())};
      ASSERT_EQ(att->SetProps(1, &d, nullptr), S_OK);
      ASSERT_EQ(att->SaveChanges(0), S_OK);
      ASSERT_EQ(msg->SaveChanges(0), S_OK);
    }
    EXPECT_EQ(attachment_data(c.copy), c.rewritten);
    EXPECT_EQ(attachment_data(c.original), wav);
  }
  // And from the files alone.
  ASSERT_NO_FATAL_FAILURE(ReopenFromFiles());
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_data(c.original), WavBytes(c.size)) << c.size;
    EXPECT_EQ(attachment_data(c.copy), c.rewritten) << c.size;
  }
}

namespace {
// Saves a message with that subject into the owner's Inbox (no test assertions: a child runs it).
HRESULT SaveIntoInbox(const char16_t* owner, const char16_t* subject) {
  IMsgStore* raw = nullptr;
  HRESULT hr = mapi::embedded::OpenOwnerStore(owner, &raw);
  if (FAILED(hr)) return hr;
  Ptr<IMsgStore> store(raw);
  ULONG cb = 0, type = 0;
  LPENTRYID eid = nullptr;
  if (FAILED(hr = store->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr))) return hr;
  IUnknown* unk = nullptr;
  hr = store->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk);
  MAPIFreeBuffer(eid);
  if (FAILED(hr)) return hr;
  Ptr<IMAPIFolder> inbox(static_cast<IMAPIFolder*>(unk));
  IMessage* msg_raw = nullptr;
  if (FAILED(hr = inbox->CreateMessage(nullptr, 0, &msg_raw))) return hr;
  Ptr<IMessage> msg(msg_raw);
  SPropValue v = {};
  v.ulPropTag = PR_SUBJECT_W;
  v.Value.lpszW = const_cast<LPWSTR>(subject);
  if (FAILED(hr = msg->SetProps(1, &v, nullptr))) return hr;
  return msg->SaveChanges(0);
}

std::vector<std::u16string> InboxSubjects(IMAPIFolder* inbox) {
  std::vector<std::u16string> out;
  IMAPITable* t = nullptr;
  EXPECT_EQ(inbox->GetContentsTable(MAPI_UNICODE, &t), S_OK);
  Ptr<IMAPITable> hold(t);
  SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT_W}};
  LPSRowSet rows = nullptr;
  EXPECT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
  for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(rows->aRow[i].lpProps[0].Value.lpszW);
  FreeProws(rows);
  return out;
}
}  // namespace

// Messages saved by two processes in turn keep the order in which they were made, in this
// process and after a restart: a process that made one does not make the next from ids it
// had taken before the other process made its own.
TEST_F(StoreTest, MessagesOfTwoProcessesKeepTheirOrderOfCreation) {
  mapi::embedded::CloseStore();
  StoreProcess other([] { return SaveIntoInbox(u"ann@corp.example", u"second"); });
  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  ASSERT_EQ(SaveIntoInbox(u"ann@corp.example", u"first"), S_OK);
  ASSERT_TRUE(other.Run());
  ASSERT_EQ(SaveIntoInbox(u"ann@corp.example", u"third"), S_OK);
  const std::vector<std::u16string> expected{u"first", u"second", u"third"};
  {
    auto owner = OwnerStore(u"ann@corp.example");
    EXPECT_EQ(InboxSubjects(Inbox(owner.get()).get()), expected);
  }
  mapi::embedded::CloseStore();
  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  auto owner = OwnerStore(u"ann@corp.example");
  EXPECT_EQ(InboxSubjects(Inbox(owner.get()).get()), expected);
}

namespace {
// Writes messages with two 64 KiB attachments into the user's Inbox until killed.
// Writes a byte to progress_fd after each message.
[[noreturn]] void WriteForever(const std::string& root, int progress_fd) {
  setenv("VELTRANE_ROOT", root.c_str(), 1);
  win32::ResetPlatformRootForTests();
  IMsgStore* raw = nullptr;
  if (mapi::embedded::OpenOwnerStore(u"ann@corp.example", &raw) != S_OK) _exit(2);
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  raw->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  if (raw->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk) != S_OK) _exit(3);
  auto* inbox = static_cast<IMAPIFolder*>(unk);
  std::string data = WavBytes(65536);
  for (LONG n = 0;; ++n) {
    IMessage* msg = nullptr;
    inbox->CreateMessage(nullptr, 0, &msg);
    SPropValue v = {};
    v.ulPropTag = kVoiceMailId;
    v.Value.l = n;
    msg->SetProps(1, &v, nullptr);
    for (int a = 0; a < 2; ++a) {
      IAttach* att = nullptr;
      ULONG num = 0;
      msg->CreateAttach(nullptr, 0, &num, &att);
      SPropValue d = {};
      d.ulPropTag = PR_ATTACH_DATA_BIN;
      d.Value.bin = {static_cast<ULONG>(data.size()), reinterpret_cast<LPBYTE>(data.data())};
      att->SetProps(1, &d, nullptr);
      att->SaveChanges(0);
      att->Release();
    }
    msg->SaveChanges(0);
    msg->Release();
    char one = 1;
    if (write(progress_fd, &one, 1) != 1) _exit(4);
  }
}
}  // namespace

TEST_F(StoreTest, KilledWriterLeavesOnlyWholeMessages) {
  mapi::embedded::CloseStore();  // the child has the database to itself
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    WriteForever(root_, progress[1]);
  }
  close(progress[1]);
  // Kill it while it writes: after a few whole messages, somewhere inside the next one.
  char buf[5];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = read(progress[0], buf + got, sizeof buf - got);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(1500));
  kill(child, SIGKILL);
  close(progress[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);

  ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
  auto owner = OwnerStore(u"ann@corp.example");
  auto inbox = Inbox(owner.get());
  auto ids = MessageIds(inbox.get());
  ASSERT_FALSE(ids.empty());
  std::string data = WavBytes(65536);
  for (size_t i = 0; i < ids.size(); ++i) {
    ULONG type = 0;
    IUnknown* unk = nullptr;
    ASSERT_EQ(owner->OpenEntry(static_cast<ULONG>(ids[i].size()), reinterpret_cast<LPENTRYID>(ids[i].data()),
                               &IID_IMessage, 0, &type, &unk),
              S_OK);
    Ptr<IMessage> msg(static_cast<IMessage*>(unk));
    LPSPropValue id = nullptr;
    ASSERT_EQ(HrGetOneProp(msg.get(), kVoiceMailId, &id), S_OK);
    EXPECT_EQ(id->Value.l, static_cast<LONG>(i));  // none missing, in order
    MAPIFreeBuffer(id);
    for (ULONG a = 0; a < 2; ++a) {
      IAttach* att = nullptr;
      ASSERT_EQ(msg->OpenAttach(a, nullptr, 0, &att), S_OK) << "message " << i << " attachment " << a;
      EXPECT_EQ(GetBinaryProp(att, PR_ATTACH_DATA_BIN), data);
      att->Release();
    }
  }
  // The store takes new writes after the crash.
  IMessage* msg = nullptr;
  ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &msg), S_OK);
  EXPECT_EQ(msg->SaveChanges(0), S_OK);
  msg->Release();
}

// The service manager's answers for a mail server read the database on a connection of their
// own: they do not wait for a write of this process that holds the model (here one waiting for
// another connection's write lock), and that write goes on once the lock is free.
TEST_F(StoreTest, ServerStatesAnswerWhileAWriteWaitsForTheDatabase) {
  ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV2"), S_OK);
  ASSERT_EQ(mapi::embedded::StopServerService(u"EXSRV2", u"MSExchangeSA"), S_OK);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((mapi::embedded::StoreDirectory() + "/store.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  HRESULT added = E_FAIL;
  std::thread writer([&] { added = mapi::embedded::AddAccount({u"CORP\\cyd", u"Cyd", u"cyd@corp.example", u"EXSRV1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer is inside its write by now
  EXPECT_EQ(mapi::embedded::ListServers(), (std::vector<std::u16string>{u"EXSRV1", u"EXSRV2"}));
  EXPECT_TRUE(mapi::embedded::IsServerReachable(u"exsrv1"));
  EXPECT_TRUE(mapi::embedded::IsServerServiceRunning(u"EXSRV2", u"MSExchangeIS"));
  EXPECT_FALSE(mapi::embedded::IsServerServiceRunning(u"EXSRV2", u"MSExchangeSA"));
  EXPECT_FALSE(mapi::embedded::IsServerServiceRunning(u"NOSUCH", u"MSExchangeIS"));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  EXPECT_EQ(added, S_OK);  // had the answers waited for it, its wait for the lock would have run out
  sqlite3_close(other);
}

// A store made before the index of the root's children (without an index of nodes by parent,
// or with one over every node) gets it when it is opened.
TEST_F(StoreTest, StoreWithoutTheParentIndexOpensAndGetsIt) {
  const std::string path = mapi::embedded::StoreDirectory() + "/store.db";
  for (const char* before : {"DROP INDEX nodes_by_parent",
                             "DROP INDEX nodes_by_parent; CREATE INDEX nodes_by_parent ON nodes(parent, kind)"}) {
    SCOPED_TRACE(before);
    mapi::embedded::CloseStore();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, before, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
    EXPECT_EQ(mapi::embedded::ListServers(), (std::vector<std::u16string>{u"EXSRV1"}));
    ASSERT_EQ(mapi::embedded::ListAccounts().size(), 3u);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='nodes_by_parent'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 "CREATE INDEX nodes_by_parent ON nodes(parent, kind) WHERE parent = 0");
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    // The servers are read through it.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "EXPLAIN QUERY PLAN SELECT n.key FROM nodes n WHERE n.parent = 0 AND n.kind = 1"
                                 " ORDER BY n.id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))).find("nodes_by_parent"),
              std::string::npos);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

namespace {
// The log of a program: made before the store is opened and gone at exit, before the store's
// own globals are. A sink that writes to it when released stands for the program's sinks.
std::string* g_program_log = nullptr;

class LoggingSink final : public IMAPIAdviseSink {
 public:
  ~LoggingSink() { g_program_log->append("sink released\n"); }
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  ULONG OnNotify(ULONG, LPNOTIFICATION) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
    return 0;
  }
  int slow_ms_ = 0;

 private:
  ULONG refs_ = 1;
};
}  // namespace

// A program that exits while the store's notification thread still has work: a slow sink busy
// with a notification, and another sink's release queued behind it. The thread ends while the
// program's globals live, and no sink is released after they are gone.
TEST_F(StoreTest, AProgramExitsCleanlyWhileNotificationsAreUnderWay) {
  mapi::embedded::CloseStore();  // no store crosses the fork
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_program_log = new std::string;
    std::atexit([] {
      delete g_program_log;
      g_program_log = nullptr;
    });
    IMsgStore* store = nullptr;
    if (mapi::embedded::OpenOwnerStore(u"ann@corp.example", &store) != S_OK) _exit(2);
    auto* slow = new LoggingSink;
    slow->slow_ms_ = 300;
    auto* released = new LoggingSink;
    ULONG slow_connection = 0, connection = 0;
    if (store->Advise(0, nullptr, fnevObjectCreated, slow, &slow_connection) != S_OK ||
        store->Advise(0, nullptr, fnevObjectCreated, released, &connection) != S_OK)
      _exit(3);
    slow->Release();  // the store's references are the last
    released->Release();
    if (SaveIntoInbox(u"ann@corp.example", u"busy") != S_OK) _exit(4);
    if (store->Unadvise(connection) != S_OK) _exit(5);  // released on the thread, after the slow one
    store->Release();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
