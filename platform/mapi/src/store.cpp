// The model in memory and its write-through to SQLite. SQLite in WAL mode with full sync makes
// every change one atomic, durable transaction: a process killed in the middle of a write leaves
// the previous state. Several processes may share the database: each catches up (reloads) when
// PRAGMA data_version says another connection committed, and raises the events those commits
// recorded in the events table.
#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "mapi/embedded_store.h"
#include "mapi/errors.h"
#include "mapi/tags.h"
#include "notifier.h"
#include "store_access.h"
#include "win32/codepage.h"
#include "win32/root.h"
#include "win32/strings.h"

namespace mapi::detail {
namespace {

std::mutex g_open_lock;
std::shared_ptr<Store> g_store;
pid_t g_exit_pid = 0;  // the process that registered EndAtExit
// What EndAtExit keeps to the end of the process (reachable, so never reported as leaked).
std::shared_ptr<Store>* g_kept_store = nullptr;
Notifier* g_kept_notifier = nullptr;

// Registers EndAtExit once per process (a forked child registers its own); under g_open_lock.
// Registered after the program's globals were made, it runs before they are destroyed.
void RegisterEndAtExit() {
  if (g_exit_pid == getpid()) return;
  g_exit_pid = getpid();
  std::atexit([] { Store::EndAtExit(); });
}

// A statement prepared for one use, or one borrowed from the store's cache: that one is reset
// and its bindings cleared when the borrower is done, ready for the next use.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  explicit Stmt(sqlite3_stmt* cached) : st_(cached), rc_(cached ? SQLITE_OK : SQLITE_ERROR), owned_(false) {}
  ~Stmt() {
    if (owned_) {
      sqlite3_finalize(st_);
    } else if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return st_; }
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Blob(int i, const std::string& v) { sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  // Without a copy: v must stay unchanged until the next Exec, which lets go of it.
  void BlobInPlace(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void Text(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.c_str(), -1, SQLITE_TRANSIENT); }
  int Step() { return sqlite3_step(st_); }
  bool Exec() {
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }
  std::string ColBlob(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
  bool owned_ = true;
};

// Values from this size on go to big_props: below it a row of props stays within its page.
constexpr size_t kBigValue = Store::kLargeValue;
// Values from this size on are written into their row in place (see Persist).
constexpr size_t kInPlaceValue = 16384;

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Ids are handed out in blocks of this many: next_id is written once per block, not per write.
constexpr std::uint64_t kIdBlock = 64;

// The servers are read as the root's children without walking every node, through an index of
// the root's children only: a message saved elsewhere in the tree leaves it alone. A store made
// before it (without the index, or with one over every node) gets it at its first open here.
constexpr const char* kRootIndexSql = "CREATE INDEX nodes_by_parent ON nodes(parent, kind) WHERE parent = 0";

bool IndexRootChildren(sqlite3* db) {
  auto current = [db](std::string* sql) {
    Stmt st(db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='nodes_by_parent'");
    if (!st.ok()) return false;
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st.get(), 0);
      *sql = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      sql->clear();
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  std::string sql;
  if (!current(&sql)) return false;
  if (sql == kRootIndexSql) return true;
  // Another process may be making the same change: the check is made again under the write lock.
  if (!Exec(db, "BEGIN IMMEDIATE")) return false;
  bool ok = current(&sql);
  if (ok && sql != kRootIndexSql)
    ok = (sql.empty() || Exec(db, "DROP INDEX nodes_by_parent")) && Exec(db, kRootIndexSql);
  ok = ok && Exec(db, "COMMIT");
  if (!ok) Exec(db, "ROLLBACK");
  return ok;
}

std::string MakeOrigin() {
  std::random_device rd;
  return std::to_string(getpid()) + ":" + std::to_string(rd()) + std::to_string(rd());
}
const std::string& Origin() {
  static const std::string origin = MakeOrigin();
  return origin;
}

void PutU32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void PutBytes(std::string& s, const std::string& b) {
  PutU32(s, static_cast<std::uint32_t>(b.size()));
  s += b;
}
bool GetU32(const std::string& s, size_t& pos, std::uint32_t* v) {
  if (pos + 4 > s.size()) return false;
  std::memcpy(v, s.data() + pos, 4);
  pos += 4;
  return true;
}
bool GetBytes(const std::string& s, size_t& pos, std::string* out) {
  std::uint32_t n;
  if (!GetU32(s, pos, &n) || n > s.size() - pos) return false;
  *out = s.substr(pos, n);
  pos += n;
  return true;
}

std::string EncodeEvent(const Event& ev) {
  std::string s;
  PutU32(s, ev.type);
  PutU32(s, ev.obj_type);
  PutBytes(s, ev.eid);
  PutBytes(s, ev.parent);
  PutBytes(s, ev.old_eid);
  PutBytes(s, ev.old_parent);
  PutU32(s, static_cast<std::uint32_t>(ev.tags.size()));
  for (ULONG t : ev.tags) PutU32(s, t);
  PutU32(s, ev.msg_flags);
  PutBytes(s, std::string(reinterpret_cast<const char*>(ev.msg_class.data()), ev.msg_class.size() * 2));
  return s;
}

bool DecodeEvent(const std::string& s, Event* ev) {
  size_t pos = 0;
  std::uint32_t n = 0;
  std::string cls;
  if (!GetU32(s, pos, &ev->type) || !GetU32(s, pos, &ev->obj_type) || !GetBytes(s, pos, &ev->eid) ||
      !GetBytes(s, pos, &ev->parent) || !GetBytes(s, pos, &ev->old_eid) || !GetBytes(s, pos, &ev->old_parent) ||
      !GetU32(s, pos, &n) || n > s.size() / 4)
    return false;
  ev->tags.resize(n);
  for (auto& t : ev->tags)
    if (!GetU32(s, pos, &t)) return false;
  if (!GetU32(s, pos, &ev->msg_flags) || !GetBytes(s, pos, &cls)) return false;
  ev->msg_class.assign(cls.size() / 2, u'\0');
  std::memcpy(ev->msg_class.data(), cls.data(), ev->msg_class.size() * 2);
  return true;
}

}  // namespace

// The statements of every write and catch-up, prepared once per connection.
const char* const Store::kSql[Store::kSqlCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "SELECT value FROM meta WHERE name='next_id'",
    "DELETE FROM nodes WHERE id=?",
    "DELETE FROM props WHERE node=?",
    "INSERT OR REPLACE INTO nodes(id, kind, parent, role, key) VALUES(?,?,?,?,?)",
    "INSERT INTO events(origin, mailbox, at, body) VALUES(?,?,?,?)",
    "UPDATE meta SET value=? WHERE name='next_id'",
    "SELECT seq, origin, mailbox, body FROM events WHERE seq > ? ORDER BY seq",
    "DELETE FROM big_props WHERE node=?",
    "INSERT INTO big_props(node, pid, tag, data) VALUES(?,?,?,?)",
    "SELECT pid, tag, data FROM big_props WHERE node=?",
};

sqlite3_stmt* Store::Cached(SqlId id) {
  sqlite3_stmt*& st = cached_[id];
  if (!st && sqlite3_prepare_v2(db_, kSql[id], -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  return st;
}

sqlite3_stmt* Store::PropInsert(int rows) {
  sqlite3_stmt*& st = prop_inserts_[rows - 1];
  if (!st) {
    std::string sql = "INSERT INTO props(node, pid, tag, data) VALUES(?,?,?,?)";
    for (int i = 1; i < rows; ++i) sql += ",(?,?,?,?)";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
    }
  }
  return st;
}

std::string ToUtf8Key(std::u16string_view s) {
  std::u16string lower(s);
  for (auto& c : lower) c = ::towlower16(c);
  return win32::ToUtf8(lower);
}

Advise::Advise(ULONG conn, ULONG event_mask, std::string filter_eid, IMAPIAdviseSink* advise_sink)
    : connection(conn), mask(event_mask), filter(std::move(filter_eid)), sink(advise_sink) {
  sink->AddRef();
}
Advise::~Advise() { sink->Release(); }

// ---- opening and closing

std::shared_ptr<Store> Store::Get(HRESULT* hr) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  if (!g_store) {
    std::string dir = win32::PlatformPath("mailstore");
    auto store = std::shared_ptr<Store>(new Store(dir));
    HRESULT h = store->Load();
    if (FAILED(h)) {
      if (hr) *hr = h;
      return nullptr;
    }
    g_store = store;
    RegisterEndAtExit();
  }
  if (hr) *hr = S_OK;
  return g_store;
}

HRESULT Store::Open(const std::string& dir) {
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    if (g_store) return S_OK;
    if (!dir.empty()) {
      auto store = std::shared_ptr<Store>(new Store(dir));
      HRESULT h = store->Load();
      if (FAILED(h)) return h;
      g_store = store;
      RegisterEndAtExit();
      return S_OK;
    }
  }
  HRESULT hr;
  return Get(&hr) ? S_OK : hr;
}

void Store::Close() {
  std::shared_ptr<Store> store;
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    store.swap(g_store);
  }
  if (!store) return;
  std::unique_ptr<Notifier> notifier;
  std::map<std::uint64_t, std::vector<std::shared_ptr<Advise>>> advises;
  {
    std::lock_guard<std::mutex> guard(store->mu);
    store->closed = true;
    advises.swap(store->advises_);
    for (auto& [mailbox, list] : advises)
      for (auto& a : list) a->active = false;
    notifier = std::move(store->notifier_);
  }
  notifier.reset();  // drains the queue, joins the thread
  advises.clear();   // sinks are released outside the store's lock
}

// At exit the notification thread delivers what is queued and ends while the program's globals
// still live; the store is then closed to late callers and kept, with its sinks, to the end of
// the process. Releasing a sink runs the program's code (its destructor may write the program's
// log), so it must not run when the store itself is destroyed, after those globals.
void Store::EndAtExit() {
  std::shared_ptr<Store> store;
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    if (g_exit_pid != getpid() || g_kept_store || !g_store) return;  // a forked child's, or done
    g_kept_store = new std::shared_ptr<Store>(g_store);
    store = g_store;
  }
  std::unique_ptr<Notifier> notifier;
  {
    std::lock_guard<std::mutex> guard(store->mu);
    store->closed = true;
    notifier = std::move(store->notifier_);
  }
  if (!notifier) return;
  if (notifier->OnOwnThread()) {  // exit called from a sink: the thread cannot join itself
    notifier->StopSoon();
    g_kept_notifier = notifier.release();  // its thread ends on its own
    return;
  }
  notifier.reset();  // delivers what is queued, joins the thread
}

std::string Store::Directory() {
  std::lock_guard<std::mutex> guard(g_open_lock);
  return g_store ? g_store->dir_ : std::string();
}

Store::Store(std::string dir) : dir_(std::move(dir)) {}

Store::~Store() {
  // The last reference may go on the notifier's own thread (a sink released there holds an
  // object of the store): that thread cannot join itself, so another one ends it.
  // Its polls would reach this store: they stop first.
  if (notifier_ && notifier_->OnOwnThread()) {
    notifier_->StopSoon();
    std::thread([n = std::move(notifier_)]() mutable { n.reset(); }).detach();
  }
  notifier_.reset();
  sqlite3_finalize(version_);
  for (sqlite3_stmt*& st : cached_) sqlite3_finalize(st);
  for (sqlite3_stmt*& st : prop_inserts_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
  sqlite3_finalize(servers_st_);
  if (servers_db_) sqlite3_close(servers_db_);
}

HRESULT Store::Load() {
  if (!db_) {
    PrepareStoreFolder(dir_);
    std::string path = dir_ + "/store.db";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
      return MAPI_E_DISK_ERROR;
    sqlite3_busy_timeout(db_, 10000);
    if (!Exec(db_, "PRAGMA journal_mode=WAL;") || !Exec(db_, "PRAGMA synchronous=FULL;") ||
        !Exec(db_,
              "CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, parent INTEGER NOT NULL,"
              " role INTEGER NOT NULL, key BLOB NOT NULL);"
              "CREATE TABLE IF NOT EXISTS props(node INTEGER NOT NULL, pid INTEGER NOT NULL, tag INTEGER NOT NULL,"
              " data BLOB NOT NULL, PRIMARY KEY(node, pid)) WITHOUT ROWID;"
              // Large values (attachments' data) live in a table with row ids: in props, whose
              // rows are its keys, every insert compared its key with whole stored values.
              "CREATE TABLE IF NOT EXISTS big_props(node INTEGER NOT NULL, pid INTEGER NOT NULL, tag INTEGER NOT NULL,"
              " data BLOB NOT NULL, PRIMARY KEY(node, pid));"
              "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
              "INSERT OR IGNORE INTO meta(name, value) VALUES('next_id', 1);"
              "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT, origin TEXT NOT NULL,"
              " mailbox INTEGER NOT NULL, at INTEGER NOT NULL, body BLOB NOT NULL);") ||
        !IndexRootChildren(db_))
      return MAPI_E_DISK_ERROR;
    ShareStoreFiles(dir_);
    Stmt seq(db_, "SELECT IFNULL(MAX(seq), 0) FROM events");
    if (seq.ok() && seq.Step() == SQLITE_ROW) last_event_seq_ = seq.ColInt(0);
    // The idle poll catches up only to tell advised sinks of other processes' changes: without
    // a sink the next call catches up (every call does), so an idle process does not reload
    // the store at each commit of another.
    notifier_ = std::make_unique<Notifier>([this] {
      std::lock_guard<std::mutex> guard(mu);
      if (!closed && HasAdvises()) Refresh();
    });
  }
  // Both tables are read in one read transaction, so a commit of another process between
  // them cannot mix two states.
  bool own_read = sqlite3_get_autocommit(db_) != 0;
  if (own_read && !Exec(db_, "BEGIN")) return MAPI_E_DISK_ERROR;
  HRESULT hr = LoadTables();
  if (own_read) Exec(db_, hr == S_OK ? "COMMIT" : "ROLLBACK");
  return hr;
}

HRESULT Store::LoadTables() {
  std::map<std::uint64_t, Node> nodes;
  {
    Stmt st(db_, "SELECT id, kind, parent, role, key FROM nodes ORDER BY id");
    if (!st.ok()) return MAPI_E_DISK_ERROR;
    while (st.Step() == SQLITE_ROW) {
      Node n;
      n.id = static_cast<std::uint64_t>(st.ColInt(0));
      n.kind = static_cast<Kind>(st.ColInt(1));
      n.parent = static_cast<std::uint64_t>(st.ColInt(2));
      n.role = static_cast<int>(st.ColInt(3));
      n.key = st.ColBlob(4);
      nodes.emplace(n.id, std::move(n));
    }
  }
  {
    Stmt st(db_, "SELECT node, tag, data FROM props");
    if (!st.ok()) return MAPI_E_DISK_ERROR;
    while (st.Step() == SQLITE_ROW) {
      auto it = nodes.find(static_cast<std::uint64_t>(st.ColInt(0)));
      if (it == nodes.end()) continue;
      StoredProp p;
      p.tag = static_cast<ULONG>(st.ColInt(1));
      p.data = st.ColBlob(2);
      Put(it->second.props, std::move(p));
    }
  }
  {
    // An attachment's large values are left in the database (not even read here).
    Stmt st(db_,
            "SELECT b.node, b.tag, b.pid, n.kind = ?1, CASE WHEN n.kind = ?1 THEN NULL ELSE b.data END"
            " FROM big_props b JOIN nodes n ON n.id = b.node");
    if (!st.ok()) return MAPI_E_DISK_ERROR;
    st.Int(1, static_cast<int>(Kind::Attachment));
    while (st.Step() == SQLITE_ROW) {
      auto it = nodes.find(static_cast<std::uint64_t>(st.ColInt(0)));
      if (it == nodes.end()) continue;
      if (st.ColInt(3)) {
        it->second.unloaded.push_back(static_cast<ULONG>(st.ColInt(2)));
        continue;
      }
      StoredProp p;
      p.tag = static_cast<ULONG>(st.ColInt(1));
      p.data = st.ColBlob(4);
      Put(it->second.props, std::move(p));
    }
  }
  // Node 0 is the unsaved root that servers and profiles hang from.
  Node& top = nodes[0];
  top.kind = static_cast<Kind>(0);
  for (auto& [id, n] : nodes) {
    if (id == 0) continue;
    auto parent = nodes.find(n.parent);
    if (parent != nodes.end()) parent->second.children.push_back(id);
  }
  nodes_.swap(nodes);
  RebuildMailboxIndex();
  Stmt ver(db_, "PRAGMA data_version");
  if (ver.ok() && ver.Step() == SQLITE_ROW) data_version_ = ver.ColInt(0);
  return S_OK;
}

// ---- catching up, writing

void Store::Refresh() {
  if (in_write_ || !db_) return;
  if (!version_ && sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &version_, nullptr) != SQLITE_OK) return;
  if (sqlite3_step(version_) != SQLITE_ROW) {
    sqlite3_reset(version_);
    return;
  }
  std::int64_t v = sqlite3_column_int64(version_, 0);
  sqlite3_reset(version_);
  if (v == data_version_) return;
  if (SUCCEEDED(Load())) ReadForeignEvents();
}

void Store::ReadForeignEvents() {
  Stmt st(Cached(kReadEvents));
  if (!st.ok()) return;
  st.Int(1, last_event_seq_);
  while (st.Step() == SQLITE_ROW) {
    last_event_seq_ = st.ColInt(0);
    if (st.ColBlob(1) == Origin()) continue;
    Event ev;
    if (DecodeEvent(st.ColBlob(3), &ev)) DeliverLocal(static_cast<std::uint64_t>(st.ColInt(2)), ev);
  }
}

HRESULT Store::BeginWrite() {
  if (closed) return MAPI_E_END_OF_SESSION;
  if (in_write_) return MAPI_E_CALL_FAILED;
  {
    Stmt begin(Cached(kBegin));
    if (!begin.ok() || !begin.Exec()) return MAPI_E_BUSY;
  }
  Refresh();
  in_write_ = true;
  Stmt st(Cached(kNextId));
  id_next_ = id_end_ = id_stored_ = 1;
  ids_read_ = st.ok() && st.Step() == SQLITE_ROW;
  if (ids_read_) id_next_ = id_end_ = id_stored_ = static_cast<std::uint64_t>(st.ColInt(0));
  if (ids_read_ && reserved_end_ == id_stored_ && reserved_next_ < reserved_end_) id_next_ = id_end_ = reserved_next_;
  reserved_next_ = reserved_end_ = 0;  // given back by Commit when it succeeds
  written_event_seq_ = 0;
  read_failed_ = false;
  lent_.clear();
  return S_OK;
}

std::uint64_t Store::AllocateId() { return id_end_++; }

HRESULT Store::Persist() {
  if (read_failed_) return MAPI_E_DISK_ERROR;
  Stmt del_node(Cached(kDeleteNode));
  Stmt del_props(Cached(kDeleteProps));
  Stmt put_node(Cached(kPutNode));
  Stmt put_event(Cached(kPutEvent));
  Stmt meta(Cached(kSetNextId));
  Stmt del_big(Cached(kDeleteBigProps));
  Stmt put_big(Cached(kPutBigProp));
  if (!del_node.ok() || !del_props.ok() || !put_node.ok() || !put_event.ok() || !meta.ok() ||
      !del_big.ok() || !put_big.ok())
    return MAPI_E_DISK_ERROR;
  // A node made in this write has its id from this write's range, beyond every id the
  // database holds: it has no rows to remove.
  auto fresh = [this](std::uint64_t id) { return ids_read_ && id >= id_next_ && id < id_end_; };
  for (std::uint64_t id : erased_) {
    if (fresh(id)) continue;
    del_node.Int(1, static_cast<std::int64_t>(id));
    del_props.Int(1, static_cast<std::int64_t>(id));
    del_big.Int(1, static_cast<std::int64_t>(id));
    if (!del_node.Exec() || !del_props.Exec() || !del_big.Exec()) return MAPI_E_DISK_ERROR;
  }
  // Values of many pages are written into the row in place (a row of zeros, then the bytes):
  // bound as values, each would be copied into a record that needs memory of its size.
  sqlite3_blob* blob = nullptr;
  struct BlobCloser {
    sqlite3_blob*& b;
    ~BlobCloser() { sqlite3_blob_close(b); }
  } close_blob{blob};
  std::uint64_t id = 0;
  auto put_large = [&](ULONG pid, const StoredProp& p) {
    put_big.Int(1, static_cast<std::int64_t>(id));
    put_big.Int(2, pid);
    put_big.Int(3, p.tag);
    const bool in_place = p.data.size() >= kInPlaceValue && p.data.size() <= 0x7FFFFFFF;
    if (in_place) sqlite3_bind_zeroblob(put_big.get(), 4, static_cast<int>(p.data.size()));
    else put_big.BlobInPlace(4, p.data);
    if (!put_big.Exec()) return false;
    if (!in_place) return true;
    const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
    int rc = blob ? sqlite3_blob_reopen(blob, row) : sqlite3_blob_open(db_, "main", "big_props", "data", row, 1, &blob);
    return rc == SQLITE_OK && sqlite3_blob_write(blob, p.data.data(), static_cast<int>(p.data.size()), 0) == SQLITE_OK;
  };
  for (std::uint64_t dirty_id : dirty_) {
    id = dirty_id;
    Node* n = Get(id);
    if (!n) continue;
    auto lent = lent_.find(id);
    if (!n->unloaded.empty() && lent == lent_.end()) {  // its rows are written anew, with every value
      PropMap full;
      if (!FullProps(*n, &full)) return MAPI_E_DISK_ERROR;
      n->props = std::move(full);
      n->unloaded.clear();
    }
    put_node.Int(1, static_cast<std::int64_t>(n->id));
    put_node.Int(2, static_cast<int>(n->kind));
    put_node.Int(3, static_cast<std::int64_t>(n->parent));
    put_node.Int(4, n->role);
    put_node.Blob(5, n->key);
    if (!put_node.Exec()) return MAPI_E_DISK_ERROR;
    if (!fresh(id)) {
      del_props.Int(1, static_cast<std::int64_t>(id));
      del_big.Int(1, static_cast<std::int64_t>(id));
      if (!del_props.Exec() || !del_big.Exec()) return MAPI_E_DISK_ERROR;
    }
    // Values are bound without a copy (an attachment's data is not copied once more); small
    // ones go in batches.
    const StoredProp* batch[kPropBatch];
    std::uint32_t batch_pids[kPropBatch];
    int batched = 0;
    auto flush = [&]() {
      if (!batched) return true;
      Stmt put(PropInsert(batched));
      if (!put.ok()) return false;
      for (int i = 0; i < batched; ++i) {
        put.Int(4 * i + 1, static_cast<std::int64_t>(id));
        put.Int(4 * i + 2, batch_pids[i]);
        put.Int(4 * i + 3, batch[i]->tag);
        put.BlobInPlace(4 * i + 4, batch[i]->data);
      }
      batched = 0;
      return put.Exec();
    };
    for (auto& [pid, p] : n->props) {
      if (p.data.size() < kBigValue) {
        batch[batched] = &p;
        batch_pids[batched++] = pid;
        if (batched == kPropBatch && !flush()) return MAPI_E_DISK_ERROR;
        continue;
      }
      if (!put_large(pid, p)) return MAPI_E_DISK_ERROR;
    }
    if (!flush()) return MAPI_E_DISK_ERROR;
    if (lent != lent_.end()) {
      for (const StoredProp* p : lent->second)
        if (!put_large(PROP_ID(p->tag), *p)) return MAPI_E_DISK_ERROR;
    }
  }
  // Other processes' events up to this write are read here, within its transaction: none can
  // come after them while it holds the write lock.
  ReadForeignEvents();
  std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  for (auto& [mailbox, ev] : raised_) {
    put_event.Text(1, Origin());
    put_event.Int(2, static_cast<std::int64_t>(mailbox));
    put_event.Int(3, now);
    put_event.Blob(4, EncodeEvent(ev));
    if (!put_event.Exec()) return MAPI_E_DISK_ERROR;
    written_event_seq_ = sqlite3_last_insert_rowid(db_);
  }
  if (ids_read_ && id_end_ > id_stored_) {
    // A new block: the ids this write did not use stay ours for the next writes.
    id_stored_ = id_end_ + kIdBlock;
    meta.Int(1, static_cast<std::int64_t>(id_stored_));
    if (!meta.Exec()) return MAPI_E_DISK_ERROR;
  } else if (!ids_read_ && id_end_ != id_next_) {
    meta.Int(1, static_cast<std::int64_t>(id_end_));
    if (!meta.Exec()) return MAPI_E_DISK_ERROR;
  }
  // Other processes read events within seconds; older ones only fill the file. The table is
  // walked for them at most once a minute, not at every commit.
  if (now - last_prune_ >= 60 || now < last_prune_) {
    Stmt prune(db_, "DELETE FROM events WHERE at < ?");
    if (prune.ok()) {
      prune.Int(1, now - 300);
      if (prune.Exec()) last_prune_ = now;
    }
  }
  return S_OK;
}

HRESULT Store::Commit() {
  if (!in_write_) return MAPI_E_CALL_FAILED;
  HRESULT hr = Persist();
  if (SUCCEEDED(hr)) {
    Stmt commit(Cached(kCommit));
    if (!commit.ok() || !commit.Exec()) hr = MAPI_E_DISK_ERROR;
  }
  lent_.clear();
  if (FAILED(hr)) {
    Exec(db_, "ROLLBACK");
    in_write_ = false;
    dirty_.clear();
    erased_.clear();
    raised_.clear();
    Load();
    return hr;
  }
  in_write_ = false;
  // What was written of attachments' large values is read again from the database when needed:
  // the model does not keep every attachment in memory.
  for (std::uint64_t id : dirty_) {
    Node* n = Get(id);
    if (!n || n->kind != Kind::Attachment) continue;
    for (auto it = n->props.begin(); it != n->props.end();) {
      if (it->second.data.size() < kBigValue) {
        ++it;
        continue;
      }
      n->unloaded.push_back(it->first);
      it = n->props.erase(it);
    }
  }
  dirty_.clear();
  erased_.clear();
  IndexMailboxes();
  if (ids_read_) {
    reserved_next_ = id_end_;
    reserved_end_ = id_stored_;
  }
  std::vector<std::pair<std::uint64_t, Event>> raised;
  raised.swap(raised_);
  // Our own events are in the table too, after every other one read in the write: the next
  // read of others' events starts beyond them.
  last_event_seq_ = std::max(last_event_seq_, written_event_seq_);
  std::map<std::uint64_t, std::vector<Event>> by_mailbox;
  for (auto& [mailbox, ev] : raised) by_mailbox[mailbox].push_back(std::move(ev));
  for (auto& [mailbox, events] : by_mailbox) {
    auto it = advises_.find(mailbox);
    if (it == advises_.end() || it->second.empty() || !notifier_) continue;
    notifier_->Post(it->second, std::move(events));
  }
  return S_OK;
}

void Store::Abandon() {
  if (!in_write_) return;
  Exec(db_, "ROLLBACK");
  in_write_ = false;
  lent_.clear();
  bool changed = !dirty_.empty() || !erased_.empty();
  dirty_.clear();
  erased_.clear();
  raised_.clear();
  if (changed) Load();
  IndexMailboxes();
}

// ---- servers without the model

bool Store::ReadServers(std::vector<ServerState>* out) {
  out->clear();
  std::lock_guard<std::mutex> guard(servers_mu_);
  if (!servers_db_) {
    const std::string path = dir_ + "/store.db";
    if (sqlite3_open_v2(path.c_str(), &servers_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(servers_db_);
      servers_db_ = nullptr;
      return false;
    }
    sqlite3_busy_timeout(servers_db_, 1000);
  }
  if (!servers_st_ &&
      sqlite3_prepare_v2(servers_db_,
                         "SELECT n.key, n.role, p.tag, p.data FROM nodes n LEFT JOIN props p ON p.node = n.id AND"
                         " p.pid = ? WHERE n.parent = 0 AND n.kind = ? ORDER BY n.id",
                         -1, &servers_st_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(servers_st_);
    servers_st_ = nullptr;
    return false;
  }
  Stmt st(servers_st_);
  st.Int(1, PROP_ID(kPrStoppedServices));
  st.Int(2, static_cast<int>(Kind::Server));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    ServerState server;
    server.name = win32::FromUtf8(st.ColBlob(0));
    server.reachable = st.ColInt(1) == 0;  // a server's role is 1 while it is marked unreachable
    PropMap props;
    if (sqlite3_column_type(st.get(), 2) != SQLITE_NULL) Put(props, StoredProp{static_cast<ULONG>(st.ColInt(2)), st.ColBlob(3)});
    server.stopped_services = GetLong(props, kPrStoppedServices);
    out->push_back(std::move(server));
  }
  if (rc != SQLITE_DONE) out->clear();
  return rc == SQLITE_DONE;
}

// ---- the tree

Node* Store::Get(std::uint64_t id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

void Store::Lend(std::uint64_t node, const StoredProp* value) {
  Node* n = Get(node);
  if (!n) return;
  lent_[node].push_back(value);
  n->unloaded.push_back(PROP_ID(value->tag));
}

bool Store::FullProps(const Node& n, PropMap* out) {
  *out = n.props;
  if (n.unloaded.empty()) return true;
  if (auto lent = lent_.find(n.id); lent != lent_.end()) {  // made in this write: nothing stored yet
    for (const StoredProp* p : lent->second) Put(*out, *p);
    return true;
  }
  Stmt st(Cached(kReadBigProps));
  if (!st.ok()) return false;
  st.Int(1, static_cast<std::int64_t>(n.id));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    const ULONG pid = static_cast<ULONG>(st.ColInt(0));
    if (std::find(n.unloaded.begin(), n.unloaded.end(), pid) == n.unloaded.end()) continue;
    StoredProp p;
    p.tag = static_cast<ULONG>(st.ColInt(1));
    p.data = st.ColBlob(2);
    Put(*out, std::move(p));
  }
  return rc == SQLITE_DONE;
}

Node& Store::Create(Kind kind, std::uint64_t parent, int role, std::string key) {
  std::uint64_t id = AllocateId();
  Node& n = nodes_[id];
  n.id = id;
  n.kind = kind;
  n.parent = parent;
  n.role = role;
  n.key = std::move(key);
  if (Node* p = Get(parent)) p->children.push_back(id);
  dirty_.insert(id);
  erased_.erase(id);
  if (kind == Kind::Mailbox) reindex_.insert(id);
  return n;
}

void Store::Touch(std::uint64_t id) {
  dirty_.insert(id);
  if (Node* n = Get(id); n && n->kind == Kind::Mailbox) reindex_.insert(id);
}

void Store::Erase(std::uint64_t id) {
  Node* n = Get(id);
  if (!n) return;
  std::vector<std::uint64_t> children = n->children;
  for (std::uint64_t c : children) Erase(c);
  if (Node* p = Get(n->parent)) {
    auto& ch = p->children;
    ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
  }
  if (n->kind == Kind::Mailbox) {
    UnindexMailbox(id);
    reindex_.erase(id);
  }
  nodes_.erase(id);
  dirty_.erase(id);
  erased_.insert(id);
  lent_.erase(id);
}

void Store::Reparent(std::uint64_t id, std::uint64_t new_parent) {
  Node* n = Get(id);
  Node* to = Get(new_parent);
  if (!n || !to) return;
  if (Node* from = Get(n->parent)) {
    auto& ch = from->children;
    ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
  }
  auto& ch = to->children;
  ch.insert(std::lower_bound(ch.begin(), ch.end(), id), id);
  n->parent = new_parent;
  dirty_.insert(id);
}

std::uint64_t Store::CopyTree(std::uint64_t id, std::uint64_t new_parent) {
  Node* src = Get(id);
  if (!src) return 0;
  Kind kind = src->kind;
  int role = src->role;
  std::string key = src->key;
  PropMap props;
  if (!FullProps(*src, &props)) read_failed_ = true;  // the write fails rather than lose the values
  std::vector<std::uint64_t> children = src->children;
  Node& copy = Create(kind, new_parent, role, key);
  copy.props = std::move(props);
  std::uint64_t copy_id = copy.id;
  for (std::uint64_t c : children) CopyTree(c, copy_id);
  return copy_id;
}

std::vector<Node*> Store::Children(std::uint64_t id, Kind kind) {
  std::vector<Node*> out;
  Node* n = Get(id);
  if (!n) return out;
  for (std::uint64_t c : n->children) {
    Node* child = Get(c);
    if (child && child->kind == kind) out.push_back(child);
  }
  return out;
}

Node* Store::FindChildByKey(std::uint64_t parent, Kind kind, const std::string& key) {
  for (Node* n : Children(parent, kind))
    if (ToUtf8Key(win32::FromUtf8(n->key)) == ToUtf8Key(win32::FromUtf8(key))) return n;
  return nullptr;
}

Node* Store::FindServer(std::u16string_view name) { return FindChildByKey(0, Kind::Server, win32::ToUtf8(name)); }

std::vector<Node*> Store::Servers() { return Children(0, Kind::Server); }

Node* Store::FindMailbox(std::u16string_view who) {
  Node* first = nullptr;
  for (MailboxName by : {kSmtp, kAccount}) {
    std::vector<Node*> named = MailboxesNamed(by, who);
    if (!named.empty() && (!first || named.front()->id < first->id)) first = named.front();
  }
  return first;
}

// ---- the mailbox index

namespace {
std::u16string Folded(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = ::towlower16(c);
  return out;
}
}  // namespace

void Store::UnindexMailbox(std::uint64_t id) {
  auto it = mailbox_names_.find(id);
  if (it == mailbox_names_.end()) return;
  for (int by = 0; by < kMailboxNameCount; ++by) {
    auto named = mailboxes_by_[by].find(it->second[by]);
    if (named == mailboxes_by_[by].end()) continue;
    named->second.erase(id);
    if (named->second.empty()) mailboxes_by_[by].erase(named);
  }
  mailbox_names_.erase(it);
}

void Store::IndexMailboxes() {
  for (std::uint64_t id : reindex_) {
    UnindexMailbox(id);
    Node* n = Get(id);
    if (!n || n->kind != Kind::Mailbox) continue;
    const std::u16string account = GetString(n->props, PR_ACCOUNT_W);
    const std::u16string smtp = GetString(n->props, PR_SMTP_ADDRESS_W);
    const size_t slash = account.rfind(u'\\');
    const size_t at = smtp.find(u'@');
    std::array<std::u16string, kMailboxNameCount> names;
    names[kSmtp] = Folded(smtp);
    names[kAccount] = Folded(account);
    names[kUser] = Folded(slash == std::u16string::npos ? account : account.substr(slash + 1));
    names[kSmtpLocal] = Folded(at == std::u16string::npos ? smtp : smtp.substr(0, at));
    names[kDisplay] = Folded(GetString(n->props, PR_DISPLAY_NAME_W));
    for (int by = 0; by < kMailboxNameCount; ++by)
      if (by == kDisplay || !names[by].empty()) mailboxes_by_[by][names[by]].insert(id);
    mailbox_names_[id] = std::move(names);
  }
  if (!in_write_) reindex_.clear();
}

void Store::RebuildMailboxIndex() {
  mailbox_names_.clear();
  for (auto& by : mailboxes_by_) by.clear();
  reindex_.clear();
  for (auto& [id, n] : nodes_)
    if (n.kind == Kind::Mailbox) reindex_.insert(id);
  IndexMailboxes();
}

std::vector<Node*> Store::Mailboxes() {
  IndexMailboxes();
  std::vector<Node*> out;
  out.reserve(mailbox_names_.size());
  for (auto& [id, names] : mailbox_names_)
    if (Node* n = Get(id)) out.push_back(n);
  return out;
}

std::vector<Node*> Store::MailboxesNamed(MailboxName by, std::u16string_view name) {
  IndexMailboxes();
  std::vector<Node*> out;
  if (name.empty() && by != kDisplay) return out;
  auto it = mailboxes_by_[by].find(Folded(name));
  if (it == mailboxes_by_[by].end()) return out;
  for (std::uint64_t id : it->second)
    if (Node* n = Get(id)) out.push_back(n);
  return out;
}

std::vector<Node*> Store::MailboxesByDisplayPrefix(std::u16string_view prefix, size_t limit) {
  IndexMailboxes();
  std::vector<Node*> out;
  const std::u16string key = Folded(prefix);
  auto& names = mailboxes_by_[kDisplay];
  for (auto it = names.lower_bound(key); it != names.end() && out.size() < limit; ++it) {
    if (it->first.compare(0, key.size(), key) != 0) break;
    for (std::uint64_t id : it->second) {
      if (out.size() >= limit) break;
      if (Node* n = Get(id)) out.push_back(n);
    }
  }
  return out;
}

Node* Store::FindFolderByRole(std::uint64_t mailbox, int role) {
  // Special folders sit at most two levels below the mailbox (root, then IPM subtree).
  std::vector<std::uint64_t> pending{mailbox};
  for (int depth = 0; depth < 4 && !pending.empty(); ++depth) {
    std::vector<std::uint64_t> next;
    for (std::uint64_t id : pending)
      for (Node* f : Children(id, Kind::Folder)) {
        if (f->role == role) return f;
        next.push_back(f->id);
      }
    pending.swap(next);
  }
  return nullptr;
}

std::uint64_t Store::MailboxOf(std::uint64_t id) {
  for (Node* n = Get(id); n; n = Get(n->parent))
    if (n->kind == Kind::Mailbox || n->kind == Kind::PublicStore) return n->id;
  return 0;
}

std::u16string Store::ServerOf(std::uint64_t mailbox) {
  Node* m = Get(mailbox);
  Node* s = m ? Get(m->parent) : nullptr;
  return s ? win32::FromUtf8(s->key) : std::u16string();
}

bool Store::Reachable(std::uint64_t mailbox) {
  Node* m = Get(mailbox);
  Node* s = m ? Get(m->parent) : nullptr;
  return s && s->role == 0;  // a server's role is 1 while it is marked unreachable
}

// ---- events

void Store::Raise(std::uint64_t mailbox, Event ev) { raised_.emplace_back(mailbox, std::move(ev)); }

bool Store::HasAdvises() const {
  for (const auto& [mailbox, list] : advises_)
    if (!list.empty()) return true;
  return false;
}

void Store::DeliverLocal(std::uint64_t mailbox, const Event& ev) {
  auto it = advises_.find(mailbox);
  if (it == advises_.end() || it->second.empty() || !notifier_) return;
  notifier_->Post(it->second, {ev});
}

void Store::AddAdvise(std::uint64_t mailbox, std::shared_ptr<Advise> advise) {
  advises_[mailbox].push_back(std::move(advise));
}

void Store::RemoveAdvise(ULONG connection) {
  for (auto& [mailbox, list] : advises_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->connection == connection) {
        (*it)->active = false;
        std::shared_ptr<Advise> dropped = std::move(*it);
        list.erase(it);
        // Releasing the sink may release objects that take the store's lock: the notifier
        // thread lets go of it, outside every lock.
        if (notifier_) notifier_->Post({std::move(dropped)}, {});
        return;
      }
    }
  }
}

// ---- faults

namespace {
struct FaultEntry {
  std::string call;
  ActiveFault fault;
  ULONG remaining;  // 0: every call
};
std::mutex g_fault_lock;
std::vector<FaultEntry> g_faults;
}  // namespace

bool TakeFault(const char* call, ActiveFault* out) {
  std::lock_guard<std::mutex> guard(g_fault_lock);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->call != call) continue;
    *out = it->fault;
    if (it->remaining && --it->remaining == 0) g_faults.erase(it);
    return true;
  }
  return false;
}

}  // namespace mapi::detail

namespace mapi::embedded {

void InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> guard(detail::g_fault_lock);
  detail::g_faults.push_back({fault.call, {fault.result, fault.error_tag, fault.error}, fault.count});
}

void ClearFaults() {
  std::lock_guard<std::mutex> guard(detail::g_fault_lock);
  detail::g_faults.clear();
}

}  // namespace mapi::embedded
