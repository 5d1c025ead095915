// The registry's databases: one SQLite file for the machine and one per local account, each
// shared by every process that may open it (WAL, busy time-out), holding keys (each under its
// parent, found by the parent and the folded name) and values (exact bytes and type). Every
// operation runs in one transaction; writes take the write lock up front, so a change is all or
// nothing and writers from several processes queue instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "win32/errors.h"
#include "win32/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace registry {

using KeyId = std::int64_t;
// The top key of every database: HKEY_LOCAL_MACHINE in the machine's, the account's own key
// (HKEY_CURRENT_USER, HKEY_USERS\<account>) in an account's.
constexpr KeyId kMachineRoot = 1;

struct ValueRecord {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

struct KeyRecord {
  std::u16string name;
  std::int64_t written = 0;  // FILETIME ticks of the last change of the key's values
};

class Store;

// The operations available inside one transaction. Each returns a Win32 registry result.
class Txn {
 public:
  LONG KeyExists(KeyId id, bool* exists);
  LONG FindChild(KeyId parent, std::u16string_view name, KeyId* child);  // ERROR_FILE_NOT_FOUND
  LONG CreateChild(KeyId parent, std::u16string_view name, KeyId* child);
  LONG ChildAt(KeyId parent, DWORD index, KeyRecord* out);  // ERROR_NO_MORE_ITEMS past the end
  LONG HasChildren(KeyId id, bool* has);
  LONG GetValue(KeyId key, std::u16string_view name, ValueRecord* out);  // ERROR_FILE_NOT_FOUND
  LONG SetValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data);
  LONG DeleteValue(KeyId key, std::u16string_view name);  // ERROR_FILE_NOT_FOUND
  LONG ValueAt(KeyId key, DWORD index, ValueRecord* out);  // ERROR_NO_MORE_ITEMS past the end
  // Gives the key another name under the same parent; ERROR_ALREADY_EXISTS when a sibling holds it.
  LONG RenameKey(KeyId id, std::u16string_view name);
  // Deletes the key's subkeys and values; with removeKey also the key itself.
  LONG DeleteTree(KeyId id, bool removeKey);

 private:
  friend class Store;
  explicit Txn(Store* store) : m_store(store) {}
  sqlite3_stmt* Prepare(const char* sql);
  LONG Touch(KeyId id);
  Store* m_store;
};

class Store {
 public:
  // The machine's store, <root>/registry.db, made by the first process that may write the root.
  // Each store follows the platform root and reopens after a fork.
  static Store& Instance();
  // The store of the local account `name`, <root>/users/<name>/registry.db. It is made by
  // Create (root only) and by nobody else, except that root's own store is made on first use.
  // While root uses another account's store, the calling thread reaches its files as that
  // account (file-system ids), so a link the account planted reaches nothing the account could
  // not reach itself. ERROR_CANTOPEN when the account has no store.
  static Store& ForAccount(const std::string& name);
  // Makes the account's folder and database when they are missing (root only).
  LONG Create();

  // Runs fn in a read transaction or a write transaction. A write transaction commits when fn
  // returns ERROR_SUCCESS and rolls back otherwise.
  LONG Read(const std::function<LONG(Txn&)>& fn);
  LONG Write(const std::function<LONG(Txn&)>& fn);
  // Whether this process may change the database (ERROR_SUCCESS and *writable set), or why the
  // database cannot be opened.
  LONG CheckWritable(bool* writable);

 private:
  friend class Txn;
  explicit Store(std::string account) : m_account(std::move(account)) {}
  LONG Run(bool write, const std::function<LONG(Txn&)>& fn);
  LONG RunOpenLocked(bool write, const std::function<LONG(Txn&)>& fn);
  // Runs fn with the store open (made first when create), as the store's owner where need be.
  LONG WithOpenStore(bool create, const std::function<LONG()>& fn);
  std::string PathLocked() const;
  LONG EnsureOpenLocked(bool create);
  LONG OpenAccountFileLocked(const std::string& path, bool create, int* flags);
  LONG InitSchemaLocked();
  LONG SchemaVersionLocked(int* version);
  void DropLocked(bool close);
  LONG Exec(const char* sql);
  // Runs one cached statement without results (transaction control).
  LONG Step(const char* sql);
  sqlite3_stmt* PrepareLocked(const char* sql);

  const std::string m_account;  // empty for the machine's store
  std::mutex m_lock;
  sqlite3* m_db = nullptr;
  std::string m_path;
  long m_pid = 0;
  bool m_writable = false;
  bool m_schema = false;
  uid_t m_ownerUid = 0;  // of an account's store, known once it was opened
  gid_t m_ownerGid = 0;
  struct StatementCache;
  StatementCache* m_statements = nullptr;
};

// Maps a SQLite result code to a Win32 registry result.
LONG ResultFromSqlite(int rc);

}  // namespace registry
