// The embedded store's data model: one tree of nodes (servers, mailboxes, folders, messages,
// recipients, attachments), each with its properties,
// held in memory and written through to SQLite in one transaction per change. Changes raise
// events that the notifier delivers to advise sinks; events of other processes that share the
// database are read back from it and raised here too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mapi/interfaces.h"
#include "propval.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mapi::detail {

enum class Kind : int {
  Server = 1,
  Mailbox = 2,
  Folder = 3,
  Message = 4,
  Recipient = 5,
  Attachment = 6,
  PublicStore = 7,  // a server's public folders: a store without an owner, made on first open
};

// The services of a server that are stopped, one bit each, kept on the server's node.
constexpr ULONG kPrStoppedServices = PROP_TAG(PT_LONG, 0x67F0);
constexpr LONG kStoppedSA = 1, kStoppedIS = 2;

// kRolePending: a hidden folder directly below a mailbox that holds mail delivered while the
// mailbox's server was unreachable, until the server is back.
enum Role : int { kRoleNone = 0, kRoleRoot, kRoleSubtree, kRoleInbox, kRoleOutbox, kRoleSent, kRoleDeleted, kRolePending };

struct Node {
  std::uint64_t id = 0;
  Kind kind = Kind::Folder;
  std::uint64_t parent = 0;
  int role = kRoleNone;
  std::string key;  // server names, mailbox SMTP addresses (UTF-8)
  PropMap props;
  // Ids of values that only the database holds: an attachment's large values (its data) are
  // not kept in memory once written; FullProps reads them.
  std::vector<ULONG> unloaded;
  std::vector<std::uint64_t> children;  // ascending: creation order
};

// A change as the notifier hands it to sinks; entry ids are bytes.
struct Event {
  ULONG type = 0;
  ULONG obj_type = 0;
  std::string eid, parent, old_eid, old_parent;
  std::vector<ULONG> tags;
  ULONG msg_flags = 0;
  std::u16string msg_class;
};

// One IMsgStore::Advise. The sink is released when the last holder (the store's list or a
// queued delivery) lets go.
struct Advise {
  Advise(ULONG conn, ULONG event_mask, std::string filter_eid, IMAPIAdviseSink* advise_sink);
  ~Advise();
  Advise(const Advise&) = delete;
  Advise& operator=(const Advise&) = delete;
  const ULONG connection;
  const ULONG mask;
  const std::string filter;
  IMAPIAdviseSink* const sink;
  std::atomic<bool> active{true};
};

class Notifier;

class Store {
 public:
  // The open store, opening the default one on demand; null with *hr set when it cannot be opened.
  static std::shared_ptr<Store> Get(HRESULT* hr);
  static HRESULT Open(const std::string& dir);
  static void Close();
  static std::string Directory();
  // At the process's exit: see store.cpp.
  static void EndAtExit();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every use of the model holds this lock. Begin* also catch up with other processes.
  std::mutex mu;
  bool closed = false;

  // Catches up with changes of other processes (call with mu held, before reading).
  void Refresh();
  // Starts a write: takes the database's write lock and catches up (mu held).
  HRESULT BeginWrite();
  // Writes the changed nodes and raised events, and hands the events to the notifier. On a
  // failure the model goes back to the database's state and MAPI_E_DISK_ERROR is returned.
  HRESULT Commit();
  void Abandon();

  Node* Get(std::uint64_t id);
  // A node's properties with the values only the database holds (mu held, after Refresh or in
  // a write). False when they cannot be read.
  bool FullProps(const Node& n, PropMap* out);
  // Values from this size on are kept in a table of their own (and an attachment's are not
  // kept in memory once written).
  static constexpr size_t kLargeValue = 256;
  // Lends a large value to an attachment made in this write: it is written from the lender's
  // copy, which stays unchanged until Commit or Abandon, instead of being copied into the model.
  void Lend(std::uint64_t node, const StoredProp* value);
  Node& Create(Kind kind, std::uint64_t parent, int role = kRoleNone, std::string key = {});
  void Touch(std::uint64_t id);
  void Erase(std::uint64_t id);  // with every descendant
  // Hangs a node under another parent, keeping its id and its place in creation order.
  void Reparent(std::uint64_t id, std::uint64_t new_parent);
  // A deep copy of a node's subtree under new_parent; returns the new root's id.
  std::uint64_t CopyTree(std::uint64_t id, std::uint64_t new_parent);

  std::vector<Node*> Children(std::uint64_t id, Kind kind);
  Node* FindChildByKey(std::uint64_t parent, Kind kind, const std::string& key);  // key without regard to case
  Node* FindServer(std::u16string_view name);
  std::vector<Node*> Servers();  // in the order they were added
  // The mailbox whose SMTP address or account is that name, the first made when several are;
  // any server.
  Node* FindMailbox(std::u16string_view smtp_or_account);

  // The names a mailbox is found by, compared without regard to case (win32::EqualsNoCase).
  // kUser is the account without its domain, kSmtpLocal the SMTP address before its "@".
  enum MailboxName { kSmtp, kAccount, kUser, kSmtpLocal, kDisplay, kMailboxNameCount };
  // Every mailbox (ascending ids), from an index kept in step with the tree: look-ups by name
  // cost a search, not a walk of the store.
  std::vector<Node*> Mailboxes();
  // The mailboxes of that name (ascending ids); none for an empty name, except by kDisplay.
  std::vector<Node*> MailboxesNamed(MailboxName by, std::u16string_view name);
  // Up to `limit` mailboxes whose display name starts with prefix (case ignored).
  std::vector<Node*> MailboxesByDisplayPrefix(std::u16string_view prefix, size_t limit);
  Node* FindFolderByRole(std::uint64_t mailbox, int role);
  std::uint64_t MailboxOf(std::uint64_t id);  // 0 when the node is not in a mailbox or public store
  std::u16string ServerOf(std::uint64_t mailbox);
  bool Reachable(std::uint64_t mailbox);

  // Events raised during a write are delivered after its commit to the sinks advised on the
  // mailbox at the time of the change.
  void Raise(std::uint64_t mailbox, Event ev);
  void AddAdvise(std::uint64_t mailbox, std::shared_ptr<Advise> advise);
  void RemoveAdvise(ULONG connection);
  ULONG NextConnection() { return ++next_connection_; }

  Notifier& notifier() { return *notifier_; }

  // The mail servers as the database holds them (in the order they were added), read on a
  // connection of their own without the model's lock: the service manager's answers for a
  // server (a connector's services probe, before every event) never wait for a write, a
  // catch-up or a reload of the model. False when the database cannot be read.
  struct ServerState {
    std::u16string name;
    bool reachable = true;
    LONG stopped_services = 0;  // bits of the server's stopped services
  };
  bool ReadServers(std::vector<ServerState>* out);

 private:
  explicit Store(std::string dir);
  HRESULT Load();
  HRESULT LoadTables();
  HRESULT Persist();
  void ReadForeignEvents();
  std::uint64_t AllocateId();
  void DeliverLocal(std::uint64_t mailbox, const Event& ev);
  bool HasAdvises() const;
  // The mailbox index: names as indexed per mailbox, and ids per folded name.
  void IndexMailboxes();  // brings the index up to date with reindex_
  void UnindexMailbox(std::uint64_t id);
  void RebuildMailboxIndex();

  enum SqlId {
    kBegin,
    kCommit,
    kNextId,
    kDeleteNode,
    kDeleteProps,
    kPutNode,
    kPutEvent,
    kSetNextId,
    kReadEvents,
    kDeleteBigProps,
    kPutBigProp,
    kReadBigProps,
    kSqlCount
  };
  static const char* const kSql[kSqlCount];
  // A statement of kSql, prepared at its first use; null when it cannot be prepared.
  sqlite3_stmt* Cached(SqlId id);
  // INSERT INTO props of 1..kPropBatch rows, one statement per row count, prepared at first use:
  // a node's small values go in with one step rather than one each.
  static constexpr int kPropBatch = 16;
  sqlite3_stmt* PropInsert(int rows);

  std::string dir_;
  sqlite3* db_ = nullptr;
  std::mutex servers_mu_;  // guards the two below, never taken with mu
  sqlite3* servers_db_ = nullptr;
  sqlite3_stmt* servers_st_ = nullptr;
  sqlite3_stmt* version_ = nullptr;  // PRAGMA data_version, asked before every call
  sqlite3_stmt* cached_[kSqlCount] = {};
  sqlite3_stmt* prop_inserts_[kPropBatch] = {};
  bool in_write_ = false;
  std::int64_t data_version_ = -1;
  std::int64_t last_event_seq_ = 0;
  std::int64_t last_prune_ = 0;  // when old events were last removed (seconds)
  // The ids of a write: id_next_ is its first, id_end_ the next to hand out, id_stored_ the
  // next_id the database holds (ids below it are taken).
  std::uint64_t id_next_ = 0, id_end_ = 0, id_stored_ = 0;
  bool ids_read_ = false;  // id_next_ came from the database in this write
  // Ids taken in the database by an earlier write of ours and not handed out yet: usable while
  // the database's next_id is still reserved_end_ (no other process took ids since), so that
  // ids keep the order of creation. next_id is written only when a write goes beyond them.
  std::uint64_t reserved_next_ = 0, reserved_end_ = 0;
  std::int64_t written_event_seq_ = 0;  // the seq of the last event this write inserted
  bool read_failed_ = false;  // a value of the database could not be read in this write: it fails
  std::map<std::uint64_t, std::vector<const StoredProp*>> lent_;  // by Lend, until the write ends
  std::map<std::uint64_t, Node> nodes_;
  std::set<std::uint64_t> dirty_, erased_;
  std::vector<std::pair<std::uint64_t, Event>> raised_;
  std::map<std::uint64_t, std::vector<std::shared_ptr<Advise>>> advises_;
  std::map<std::uint64_t, std::array<std::u16string, kMailboxNameCount>> mailbox_names_;
  std::map<std::u16string, std::set<std::uint64_t>> mailboxes_by_[kMailboxNameCount];
  // Mailboxes made or touched since they were indexed; kept through a write, whose changes to
  // their properties may come after the look-up that indexed them.
  std::set<std::uint64_t> reindex_;
  ULONG next_connection_ = 0;
  std::unique_ptr<Notifier> notifier_;
};

// Fault injection (see mapi/embedded_store.h). Returns true and the fault when one applies.
struct ActiveFault {
  HRESULT result = S_OK;
  ULONG error_tag = 0;
  SCODE error = 0;
};
bool TakeFault(const char* call, ActiveFault* out);

std::string ToUtf8Key(std::u16string_view s);

}  // namespace mapi::detail
