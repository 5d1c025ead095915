// The SQLite store behind the registry.
#include "store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "names.h"
#include "win32/accountfolder.h"
#include "win32/root.h"

namespace registry {

struct Store::StatementCache {
  std::unordered_map<const char*, sqlite3_stmt*> byText;
};

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kSchemaVersion = 1;

// FILETIME ticks (100 ns since 1601) of the wall clock.
std::int64_t NowTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

// Resets a cached statement when it goes out of use.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : m_s(s) {}
  ~StmtUse() {
    if (m_s) {
      sqlite3_reset(m_s);
      sqlite3_clear_bindings(m_s);
    }
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* get() const { return m_s; }
  explicit operator bool() const { return m_s != nullptr; }

 private:
  sqlite3_stmt* m_s;
};

void BindBlob(sqlite3_stmt* s, int i, const std::string& b) {
  sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

std::string ColumnBlob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " written INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');";

// The uid and gid of a local account by name.
bool AccountIds(const std::string& name, uid_t* uid, gid_t* gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found) return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

// While it lives, the calling thread reaches files as the given account (Linux file-system ids
// are per thread); it does nothing unless the process is root and the account is not.
class ActAsOwner {
 public:
  ActAsOwner(bool act, uid_t uid, gid_t gid) {
    if (!act || geteuid() != 0 || uid == 0) return;
    m_oldGid = static_cast<gid_t>(setfsgid(gid));
    m_oldUid = static_cast<uid_t>(setfsuid(uid));
    m_active = true;
    // setfsuid answers the previous id whatever happens; an invalid id asks without changing it.
    m_ok = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
  }
  ~ActAsOwner() {
    if (!m_active) return;
    setfsuid(m_oldUid);
    setfsgid(m_oldGid);
  }
  ActAsOwner(const ActAsOwner&) = delete;
  ActAsOwner& operator=(const ActAsOwner&) = delete;
  bool ok() const { return m_ok; }

 private:
  bool m_active = false;
  bool m_ok = true;
  uid_t m_oldUid = 0;
  gid_t m_oldGid = 0;
};

// Makes <root>/users (root's, 0755) and the account's folder in it (the account's, 0700), or
// checks the folders that are there. Runs as root.
LONG MakeAccountFolder(const std::string& name, uid_t uid, gid_t gid) {
  std::string users = win32::PlatformPath("users");
  if (mkdir(users.c_str(), 0755) == 0) {
    chmod(users.c_str(), 0755);
  } else if (errno != EEXIST) {
    return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  }
  struct stat st {};
  // Nobody but root may be able to put or swap a folder in the list.
  if (lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    return ERROR_ACCESS_DENIED;
  std::string own = win32::AccountFolder(name);
  if (mkdir(own.c_str(), 0700) == 0) {
    if (lchown(own.c_str(), uid, gid) != 0 || chmod(own.c_str(), 0700) != 0) {
      rmdir(own.c_str());
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }
  if (errno != EEXIST) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  // A folder left by an account of the same name with another uid is not handed over.
  if (st.st_uid != uid) return ERROR_ALREADY_EXISTS;
  if ((st.st_mode & 077) && chmod(own.c_str(), st.st_mode & 0700) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

LONG ResultFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

Store& Store::Instance() {
  static Store* store = new Store(std::string());  // never destroyed: handles may be closed during exit
  return *store;
}

Store& Store::ForAccount(const std::string& name) {
  // Never destroyed, for the same reason; one store per account name for the life of the process.
  static std::mutex* lock = new std::mutex();
  static auto* stores = new std::map<std::string, std::unique_ptr<Store>>();
  std::lock_guard<std::mutex> guard(*lock);
  auto& slot = (*stores)[name];
  if (!slot) slot.reset(new Store(name));
  return *slot;
}

LONG Store::Create() {
  if (m_account.empty()) return ERROR_INVALID_PARAMETER;
  if (geteuid() != 0) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(m_lock);
  return WithOpenStore(true, [] { return ERROR_SUCCESS; });
}

void Store::DropLocked(bool close) {
  if (close) {
    if (m_statements)
      for (auto& [text, stmt] : m_statements->byText) sqlite3_finalize(stmt);
    if (m_db) sqlite3_close_v2(m_db);
    delete m_statements;
  }
  // After a fork the parent's connection must not be touched: it is left as it is.
  m_statements = nullptr;
  m_db = nullptr;
  m_writable = false;
  m_schema = false;
}

LONG Store::Exec(const char* sql) { return ResultFromSqlite(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr)); }

LONG Store::Step(const char* sql) {
  sqlite3_stmt* s = PrepareLocked(sql);
  if (!s) return ResultFromSqlite(sqlite3_errcode(m_db));
  StmtUse use(s);
  return ResultFromSqlite(sqlite3_step(s));
}

sqlite3_stmt* Store::PrepareLocked(const char* sql) {
  auto it = m_statements->byText.find(sql);
  if (it != m_statements->byText.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
  m_statements->byText.emplace(sql, stmt);
  return stmt;
}

LONG Store::InitSchemaLocked() {
  // Another process may be creating the schema at the same time; the write lock orders them.
  LONG rc = Exec("BEGIN IMMEDIATE");
  if (rc != ERROR_SUCCESS) return rc;
  rc = Exec(kSchema);
  if (rc == ERROR_SUCCESS) {
    std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    rc = Exec(pragma.c_str());
  }
  if (rc == ERROR_SUCCESS) rc = Exec("COMMIT");
  if (rc != ERROR_SUCCESS) Exec("ROLLBACK");
  return rc;
}

LONG Store::SchemaVersionLocked(int* version) {
  sqlite3_stmt* s = PrepareLocked("PRAGMA user_version");
  if (!s) return ResultFromSqlite(sqlite3_errcode(m_db));
  StmtUse use(s);
  int step = sqlite3_step(s);
  if (step != SQLITE_ROW) return ResultFromSqlite(step);
  *version = sqlite3_column_int(s, 0);
  return ERROR_SUCCESS;
}

LONG Store::OpenAccountFileLocked(const std::string& path, bool create, int* flags) {
  // Runs as the account (see WithOpenStore): the folder and the file must be the account's own.
  std::string folder = win32::AccountFolder(m_account);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    if (!create) return ERROR_CANTOPEN;
    return ERROR_ACCESS_DENIED;  // the caller made the folder first; someone took it away
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != m_ownerUid) return ERROR_ACCESS_DENIED;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return ERROR_ACCESS_DENIED;
    if (errno != ENOENT || !create) return ERROR_CANTOPEN;
    // Made here, open to the account alone from the start.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    fchmod(fd, 0600);
    close(fd);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != m_ownerUid || st.st_nlink != 1) {
    return ERROR_ACCESS_DENIED;
  }
  *flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  return ERROR_SUCCESS;
}

std::string Store::PathLocked() const {
  return m_account.empty() ? win32::PlatformPath("registry.db") : win32::AccountFolder(m_account) + "/registry.db";
}

LONG Store::EnsureOpenLocked(bool create) {
  std::string path = PathLocked();
  long pid = static_cast<long>(getpid());
  if (m_db && m_pid != pid) DropLocked(false);
  if (m_db && m_path != path) DropLocked(true);
  if (m_db) return ERROR_SUCCESS;

  struct stat st {};
  bool existed = stat(path.c_str(), &st) == 0;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (!m_account.empty()) {
    LONG rc = OpenAccountFileLocked(path, create, &flags);
    if (rc != ERROR_SUCCESS) return rc;
    existed = true;
  }
  sqlite3* db = nullptr;
  errno = 0;
  int src = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (src != SQLITE_OK && existed) {
    sqlite3_close_v2(db);
    db = nullptr;
    src = sqlite3_open_v2(path.c_str(), &db, (flags & SQLITE_OPEN_NOFOLLOW) | SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                          nullptr);
  }
  if (src != SQLITE_OK) {
    // No registry yet, and this process may not make one: it reads as empty.
    LONG rc = existed ? ResultFromSqlite(src) : ERROR_FILE_NOT_FOUND;
    sqlite3_close_v2(db);
    return rc;
  }
  m_db = db;
  m_path = path;
  m_pid = pid;
  m_statements = new StatementCache();
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(m_db, 1);
  m_writable = sqlite3_db_readonly(m_db, "main") == 0;
  // The machine database's permissions decide who may change the machine's keys: only its owner.
  if (!existed && m_writable) chmod(path.c_str(), 0644);

  LONG rc = ERROR_SUCCESS;
  if (m_writable) {
    // Readers without write permission need the -wal and -shm files to stay between uses.
    int persist = 1;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    rc = Exec("PRAGMA journal_mode=WAL");
    if (rc == ERROR_SUCCESS) rc = Exec("PRAGMA synchronous=FULL");
    // The kept -wal file is cut back to this size after each checkpoint.
    if (rc == ERROR_SUCCESS) rc = Exec("PRAGMA journal_size_limit=1048576");
  }
  int version = 0;
  if (rc == ERROR_SUCCESS) rc = SchemaVersionLocked(&version);
  if (rc == ERROR_SUCCESS && version < kSchemaVersion && m_writable) {
    // Statements prepared before the schema existed would be stale.
    for (auto& [text, stmt] : m_statements->byText) sqlite3_finalize(stmt);
    m_statements->byText.clear();
    rc = InitSchemaLocked();
    version = kSchemaVersion;
  }
  if (rc != ERROR_SUCCESS) {
    DropLocked(true);
    return rc;
  }
  m_schema = version >= kSchemaVersion;
  return ERROR_SUCCESS;
}

LONG Store::WithOpenStore(bool create, const std::function<LONG()>& fn) {
  if (m_account.empty()) {
    LONG rc = EnsureOpenLocked(create);
    return rc == ERROR_SUCCESS ? fn() : rc;
  }
  bool reopen = !m_db || m_pid != static_cast<long>(getpid()) || m_path != PathLocked();
  if (reopen) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!AccountIds(m_account, &uid, &gid)) return ERROR_CANTOPEN;
    m_ownerUid = uid;
    m_ownerGid = gid;
    // Root makes its own store on first use, and another account's only when asked to.
    bool own = geteuid() == 0 && uid == 0;
    if (create || own) {
      struct stat st {};
      if (geteuid() == 0 && (create || stat(win32::AccountFolder(m_account).c_str(), &st) != 0)) {
        LONG rc = MakeAccountFolder(m_account, uid, gid);
        if (rc != ERROR_SUCCESS) return rc;
      }
      create = true;
    }
  }
  // Files of the store are reached as the account, also those SQLite opens later (its -wal and
  // -shm files), so the whole use runs so.
  ActAsOwner act(true, m_ownerUid, m_ownerGid);
  if (!act.ok()) return ERROR_ACCESS_DENIED;
  LONG rc = EnsureOpenLocked(create);
  if (rc == ERROR_SUCCESS) rc = fn();
  // Root keeps no other account's files open between uses: each use finds the store as the
  // account left it.
  if (geteuid() == 0 && m_ownerUid != 0 && m_db) DropLocked(true);
  return rc;
}

LONG Store::CheckWritable(bool* writable) {
  std::lock_guard<std::mutex> lock(m_lock);
  *writable = false;
  LONG rc = WithOpenStore(false, [&] {
    *writable = m_writable;
    return ERROR_SUCCESS;
  });
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

LONG Store::Run(bool write, const std::function<LONG(Txn&)>& fn) {
  std::lock_guard<std::mutex> lock(m_lock);
  bool opened = false;
  LONG rc = WithOpenStore(false, [&]() -> LONG {
    opened = true;
    return RunOpenLocked(write, fn);
  });
  // No machine registry yet, and this process may not make one.
  if (!opened && rc == ERROR_FILE_NOT_FOUND && write) return ERROR_ACCESS_DENIED;
  return rc;
}

LONG Store::RunOpenLocked(bool write, const std::function<LONG(Txn&)>& fn) {
  LONG rc = ERROR_SUCCESS;
  if (write && !m_writable) return ERROR_ACCESS_DENIED;
  // A read-only process that finds no registry yet sees an empty one, until a writer makes it.
  if (!m_schema) {
    int version = 0;
    rc = SchemaVersionLocked(&version);
    if (rc != ERROR_SUCCESS) return rc;
    if (version < kSchemaVersion) return ERROR_FILE_NOT_FOUND;
    m_schema = true;
  }
  rc = Step(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (rc != ERROR_SUCCESS) return rc;
  Txn txn(this);
  // The transaction must end here whatever happens, or every later one would fail.
  try {
    rc = fn(txn);
  } catch (const std::bad_alloc&) {
    rc = ERROR_OUTOFMEMORY;
  }
  if (rc == ERROR_SUCCESS || !write) {
    LONG commit = Step("COMMIT");
    if (commit != ERROR_SUCCESS) {
      Step("ROLLBACK");
      if (rc == ERROR_SUCCESS) rc = commit;
    }
  } else {
    Step("ROLLBACK");
  }
  return rc;
}

LONG Store::Read(const std::function<LONG(Txn&)>& fn) { return Run(false, fn); }
LONG Store::Write(const std::function<LONG(Txn&)>& fn) { return Run(true, fn); }

// ---- transaction operations

sqlite3_stmt* Txn::Prepare(const char* sql) { return m_store->PrepareLocked(sql); }

namespace {

// Steps a query whose answer is whether any row matches.
LONG StepExists(sqlite3_stmt* s, bool* found) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ResultFromSqlite(rc);
  *found = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

// Steps a query of one value row (name, type, data); none gives the result `missing`.
LONG StepValueRow(sqlite3_stmt* s, LONG missing, ValueRecord* out) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return missing;
  if (rc != SQLITE_ROW) return ResultFromSqlite(rc);
  std::string stored = ColumnBlob(s, 0);
  out->name = NameFromBytes(stored.data(), stored.size());
  out->type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
  out->data = ColumnBlob(s, 2);
  return ERROR_SUCCESS;
}

}  // namespace

#define REG_PREPARE(var, sql)                                                    \
  StmtUse var(Prepare(sql));                                                     \
  if (!var) return ResultFromSqlite(sqlite3_errcode(m_store->m_db));

LONG Txn::KeyExists(KeyId id, bool* exists) {
  REG_PREPARE(s, "SELECT 1 FROM keys WHERE id=?1");
  sqlite3_bind_int64(s.get(), 1, id);
  return StepExists(s.get(), exists);
}

LONG Txn::FindChild(KeyId parent, std::u16string_view name, KeyId* child) {
  REG_PREPARE(s, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  sqlite3_bind_int64(s.get(), 1, parent);
  BindBlob(s.get(), 2, FoldName(name));
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ResultFromSqlite(rc);
  *child = sqlite3_column_int64(s.get(), 0);
  return ERROR_SUCCESS;
}

LONG Txn::CreateChild(KeyId parent, std::u16string_view name, KeyId* child) {
  REG_PREPARE(s, "INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
  sqlite3_bind_int64(s.get(), 1, parent);
  BindBlob(s.get(), 2, NameBytes(name));
  BindBlob(s.get(), 3, FoldName(name));
  sqlite3_bind_int64(s.get(), 4, NowTicks());
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) return ResultFromSqlite(rc);
  *child = sqlite3_last_insert_rowid(m_store->m_db);
  return ERROR_SUCCESS;
}

LONG Txn::ChildAt(KeyId parent, DWORD index, KeyRecord* out) {
  REG_PREPARE(s, "SELECT name, written FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  sqlite3_bind_int64(s.get(), 1, parent);
  sqlite3_bind_int64(s.get(), 2, index);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return ResultFromSqlite(rc);
  std::string name = ColumnBlob(s.get(), 0);
  out->name = NameFromBytes(name.data(), name.size());
  out->written = sqlite3_column_int64(s.get(), 1);
  return ERROR_SUCCESS;
}

LONG Txn::HasChildren(KeyId id, bool* has) {
  REG_PREPARE(s, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  sqlite3_bind_int64(s.get(), 1, id);
  return StepExists(s.get(), has);
}

LONG Txn::GetValue(KeyId key, std::u16string_view name, ValueRecord* out) {
  REG_PREPARE(s, "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
  sqlite3_bind_int64(s.get(), 1, key);
  BindBlob(s.get(), 2, FoldName(name));
  return StepValueRow(s.get(), ERROR_FILE_NOT_FOUND, out);
}

LONG Txn::Touch(KeyId id) {
  REG_PREPARE(s, "UPDATE keys SET written=?2 WHERE id=?1");
  sqlite3_bind_int64(s.get(), 1, id);
  sqlite3_bind_int64(s.get(), 2, NowTicks());
  return ResultFromSqlite(sqlite3_step(s.get()));
}

LONG Txn::SetValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data) {
  // An existing value keeps the case of its name as first given.
  REG_PREPARE(s,
              "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  sqlite3_bind_int64(s.get(), 1, key);
  BindBlob(s.get(), 2, NameBytes(name));
  BindBlob(s.get(), 3, FoldName(name));
  sqlite3_bind_int64(s.get(), 4, type);
  // A zero-length blob must still be a blob, not NULL.
  sqlite3_bind_blob(s.get(), 5, data.empty() ? "" : data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) return ResultFromSqlite(rc);
  return Touch(key);
}

LONG Txn::DeleteValue(KeyId key, std::u16string_view name) {
  REG_PREPARE(s, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  sqlite3_bind_int64(s.get(), 1, key);
  BindBlob(s.get(), 2, FoldName(name));
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) return ResultFromSqlite(rc);
  if (sqlite3_changes(m_store->m_db) == 0) return ERROR_FILE_NOT_FOUND;
  return Touch(key);
}

LONG Txn::ValueAt(KeyId key, DWORD index, ValueRecord* out) {
  REG_PREPARE(s, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  sqlite3_bind_int64(s.get(), 1, key);
  sqlite3_bind_int64(s.get(), 2, index);
  return StepValueRow(s.get(), ERROR_NO_MORE_ITEMS, out);
}

LONG Txn::RenameKey(KeyId id, std::u16string_view name) {
  KeyId parent = 0;
  {
    REG_PREPARE(s, "SELECT parent FROM keys WHERE id=?1");
    sqlite3_bind_int64(s.get(), 1, id);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return ResultFromSqlite(rc);
    parent = sqlite3_column_int64(s.get(), 0);
  }
  KeyId other = 0;
  LONG found = FindChild(parent, name, &other);
  if (found == ERROR_SUCCESS && other != id) return ERROR_ALREADY_EXISTS;
  if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND) return found;
  REG_PREPARE(s, "UPDATE keys SET name=?2, fold=?3 WHERE id=?1");
  sqlite3_bind_int64(s.get(), 1, id);
  BindBlob(s.get(), 2, NameBytes(name));
  BindBlob(s.get(), 3, FoldName(name));
  int rc = sqlite3_step(s.get());
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ResultFromSqlite(rc);
}

LONG Txn::DeleteTree(KeyId id, bool removeKey) {
  // ?2 = 1 keeps the key itself and takes only what lies below it.
  {
    REG_PREPARE(s,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent=sub.id) "
                "DELETE FROM vals WHERE key IN (SELECT id FROM sub)");
    sqlite3_bind_int64(s.get(), 1, id);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) return ResultFromSqlite(rc);
  }
  {
    REG_PREPARE(s,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent=sub.id) "
                "DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND (?2 = 0 OR id <> ?1)");
    sqlite3_bind_int64(s.get(), 1, id);
    sqlite3_bind_int(s.get(), 2, removeKey ? 0 : 1);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) return ResultFromSqlite(rc);
  }
  return removeKey ? ERROR_SUCCESS : Touch(id);
}

#undef REG_PREPARE

}  // namespace registry
