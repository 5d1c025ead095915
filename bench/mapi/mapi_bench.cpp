// The embedded store against plain SQLite on the same work: saving a voice-mail message (eight
// properties and a 64 KiB attachment) into a folder, and finding one message of 200 by its mail
// id through a restricted contents table. The peer keeps messages in one table with the same
// journal settings. Each pair runs in alternation; the ratio is our time over the peer's (below 1
// is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "paired.h"
#include "win32/root.h"

namespace {

// Saves and finds run once through MAPI interfaces and once through prepared SQLite statements.
// main creates a temporary root, and its setup callback opens the two inboxes the MAPI side works
// on. The find benchmarks fill their own store once with mail ids 100000 to 100199, outside the
// timed loop, and then look for 100150. The save benchmarks count ids up from 1 in a separate
// inbox and database file. At the end main releases the folders, closes the store and only then
// deletes the root.
constexpr ULONG kVoiceMarker = 0x6810001F;
// The low word of a property tag is its type: 0x0003 here means the value goes in Value.l, while
// 0x001F in kVoiceMarker means a wide string in Value.lpszW.
constexpr ULONG kVoiceMailId = 0x68110003;
std::string g_root;
// 65536 bytes shared by both sides. The peer binds it without copying, so it must stay alive and
// unchanged.
const std::string g_wav(65536, '\x55');

// Each benchmark has a mailbox of its own: saving fills one inbox, finding searches another.
IMAPIFolder* g_save_inbox = nullptr;
IMAPIFolder* g_find_inbox = nullptr;

// Registers the account, opens its store as the owner, asks for the entry id of the receive folder
// and opens that entry for writing. The caller owns the returned reference; main releases it.
IMAPIFolder* OpenInbox(const char16_t* account, const char16_t* name, const char16_t* smtp) {
  mapi::embedded::AddAccount({account, name, smtp, u"EXSRV1", false});
  IMsgStore* store = nullptr;
  mapi::embedded::OpenOwnerStore(smtp, &store);
  ULONG cb = 0, type = 0;
  LPENTRYID eid = nullptr;
  store->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr);
  IUnknown* unk = nullptr;
  store->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk);
  // The entry id was allocated for the caller and is not needed once the folder is open.
  MAPIFreeBuffer(eid);
  store->Release();
  return static_cast<IMAPIFolder*>(unk);
}

// The accounts name EXSRV1 as their server, so the server is added before them.
void OpenInboxes() {
  mapi::embedded::OpenStore();
  mapi::embedded::AddServer(u"EXSRV1");
  g_save_inbox = OpenInbox(u"CORP\\ann", u"Ann", u"ann@corp.example");
  g_find_inbox = OpenInbox(u"CORP\\bob", u"Bob", u"bob@corp.example");
}

// Returns the error of CreateMessage, or else the result of the last SaveChanges, which stores the
// message.
HRESULT SaveOne(IMAPIFolder* folder, LONG id) {
  IMessage* msg = nullptr;
  HRESULT hr = folder->CreateMessage(nullptr, 0, &msg);
  if (FAILED(hr)) return hr;
  SPropValue v[8]{};
  v[0].ulPropTag = PR_SUBJECT_W;
  // lpszW is not const, hence the casts; the literals must not be written through it.
  v[0].Value.lpszW = const_cast<LPWSTR>(u"Voice mail from 201");
  v[1].ulPropTag = PR_BODY_W;
  v[1].Value.lpszW = const_cast<LPWSTR>(u"Length: 12 s");
  v[2].ulPropTag = PR_REPLY_RECIPIENT_NAMES_W;
  v[2].Value.lpszW = const_cast<LPWSTR>(u"Do not reply on this message");
  v[3].ulPropTag = PR_IMPORTANCE;
  v[3].Value.l = 1;
  v[4].ulPropTag = PR_SENSITIVITY;
  v[4].Value.l = 0;
  v[5].ulPropTag = kVoiceMarker;
  v[5].Value.lpszW = const_cast<LPWSTR>(u"VOICE");
  v[6].ulPropTag = kVoiceMailId;
  v[6].Value.l = id;
  // Only stored as the eighth property; nothing here submits the message.
  v[7].ulPropTag = PR_DELETE_AFTER_SUBMIT;
  v[7].Value.b = TRUE;
  msg->SetProps(8, v, nullptr);
  IAttach* att = nullptr;
  ULONG num = 0;
  msg->CreateAttach(nullptr, 0, &num, &att);
  SPropValue a{};
  a.ulPropTag = PR_ATTACH_DATA_BIN;
  a.Value.bin = {static_cast<ULONG>(g_wav.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(g_wav.data()))};
  att->SetProps(1, &a, nullptr);
  // The attachment is saved before its message: in MAPI its changes become permanent only with the
  // SaveChanges of the message.
  att->SaveChanges(0);
  att->Release();
  hr = msg->SaveChanges(0);
  msg->Release();
  return hr;
}

// The id starts again at 1 in each call, so repeated runs leave several messages with the same id
// in this inbox.
void OursSave(benchmark::State& state) {
  LONG id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SaveOne(g_save_inbox, ++id));
}

void OursFind(benchmark::State& state) {
  static bool filled = false;  // once: the benchmark runs again in every round
  for (LONG id = 0; !filled && id < 200; ++id) SaveOne(g_find_inbox, 100000 + id);
  filled = true;
  for (auto _ : state) {
    // The table is opened anew in each iteration, so the measured time includes opening and
    // releasing it.
    IMAPITable* t = nullptr;
    g_find_inbox->GetContentsTable(0, &t);
    // The macro declares a tag array with room for exactly two tags; it has the layout of
    // SPropTagArray, which the cast below relies on.
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, kVoiceMailId}};
    SPropValue want{};
    want.ulPropTag = kVoiceMailId;
    want.Value.l = 100150;
    SRestriction res{};
    res.rt = RES_PROPERTY;
    // The restriction points at want, which must live until the query is done.
    res.res.resProperty = {RELOP_EQ, kVoiceMailId, &want};
    LPSRowSet rows = nullptr;
    // Sets the columns and the restriction, then collects the rows; no sort order is given, and 0
    // sets no limit on their number.
    HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, &rows);
    benchmark::DoNotOptimize(rows->cRows);
    // Frees the property array of each row as well as the row set.
    FreeProws(rows);
    t->Release();
  }
}

// The peer: one table of messages, the attachment in the same row.
class Peer {
 public:
  // The table must exist before the statements are prepared, since preparing checks the names in
  // them. g_root must be set too, so a Peer can't be built before main has run.
  explicit Peer(const char* file) {
    sqlite3_open((g_root + "/" + file).c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS m(id INTEGER PRIMARY KEY, folder INTEGER, mail_id INTEGER,"
                 " subject TEXT, body TEXT, reply TEXT, importance INTEGER, sensitivity INTEGER, marker TEXT,"
                 " attachment BLOB)",
                 nullptr, nullptr, nullptr);
    // Only the mail id and the attachment are bound; the other columns are literals in the
    // statement.
    sqlite3_prepare_v2(db_, "INSERT INTO m(folder, mail_id, subject, body, reply, importance, sensitivity, marker,"
                            " attachment) VALUES(1, ?1, 'Voice mail from 201', 'Length: 12 s',"
                            " 'Do not reply on this message', 1, 0, 'VOICE', ?2)",
                       -1, &insert_, nullptr);
    // mail_id has no index, so a search walks all 200 rows in id order to return one.
    sqlite3_prepare_v2(db_, "SELECT id, mail_id FROM m WHERE folder=1 AND mail_id=?1 ORDER BY id", -1, &find_, nullptr);
  }
  // The statements go first: sqlite3_close refuses a connection that still has unfinalized
  // statements.
  ~Peer() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(find_);
    sqlite3_close(db_);
  }
  // One transaction per message, so each call pays for its own commit. Returns the code of the
  // insert step, which is SQLITE_DONE on success, not SQLITE_OK.
  int Save(LONG id) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int(insert_, 1, id);
    sqlite3_bind_blob(insert_, 2, g_wav.data(), static_cast<int>(g_wav.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return rc;
  }
  int Find(LONG id) {
    sqlite3_bind_int(find_, 1, id);
    int n = 0;
    while (sqlite3_step(find_) == SQLITE_ROW) ++n;
    // Ends the read and makes the statement ready for the next call.
    sqlite3_reset(find_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
};

void SqliteSave(benchmark::State& state) {
  // Static, so later rounds reuse the same database and prepared statements.
  static Peer peer("save.db");
  LONG id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(peer.Save(++id));
}

void SqliteFind(benchmark::State& state) {
  static Peer peer("find.db");
  static bool filled = false;
  for (LONG id = 0; !filled && id < 200; ++id) peer.Save(100000 + id);
  filled = true;
  for (auto _ : state) benchmark::DoNotOptimize(peer.Find(100150));
}

}  // namespace

BENCHMARK(OursSave)->UseRealTime();
BENCHMARK(SqliteSave)->UseRealTime();
BENCHMARK(OursFind)->UseRealTime();
BENCHMARK(SqliteFind)->UseRealTime();

int main(int argc, char** argv) {
  using qvbench::Goal;
  // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qv-mapi-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  setenv("VELTRANE_ROOT", tmpl, 1);
  win32::ResetPlatformRootForTests();
  bool opened = false;
  const int status = qvbench::Main(
      argc, argv,
      {{"finding a message through a restricted contents table", "OursFind/real_time", "SqliteFind/real_time",
        Goal::kTime, 2.0},
       {"saving a voice-mail message with a 64 KiB attachment", "OursSave/real_time", "SqliteSave/real_time",
        Goal::kTime, 1.5}},
      [&] {
        OpenInboxes();
        opened = true;
        return true;
      });
  // The inbox pointers are null unless the setup callback has run.
  if (opened) {
    g_save_inbox->Release();
    g_find_inbox->Release();
    mapi::embedded::CloseStore();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return status;
}
