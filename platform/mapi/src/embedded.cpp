// Administration of the embedded store: servers, accounts with their mailboxes, reachability.
#include "mapi/embedded_store.h"

#include "notifier.h"
#include "objects.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::embedded {

using namespace mapi::detail;

namespace {
// Runs fn as one write of the open store.
template <class Fn>
HRESULT Write(Fn fn) {
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return hr;
  std::lock_guard<std::mutex> guard(store->mu);
  // The store may have been closed between Get and taking the lock. The shared pointer keeps the
  // object alive, but it must no longer be written.
  if (store->closed) return MAPI_E_END_OF_SESSION;
  hr = store->BeginWrite();
  if (FAILED(hr)) return hr;
  // fn runs with store->mu held, and that mutex is not recursive. It must therefore not call the
  // functions here that lock the store themselves, such as AddServer or ListAccounts.
  hr = fn(*store);
  // A failure anywhere in fn drops the whole write, so fn may return an error halfway through its
  // changes.
  if (FAILED(hr)) {
    store->Abandon();
    return hr;
  }
  return store->Commit();
}

Node& AddFolder(Store& store, std::uint64_t parent, int role, std::u16string_view name) {
  Node& f = store.Create(Kind::Folder, parent, role);
  Put(f.props, StringProp(PR_DISPLAY_NAME_W, name));
  // The root and the subtree only hold other folders, so they get no container class.
  if (role != kRoleRoot && role != kRoleSubtree) Put(f.props, StringProp(PR_CONTAINER_CLASS_W, u"IPF.Note"));
  return f;
}
}  // namespace

HRESULT OpenStore(const std::string& dir) { return Store::Open(dir); }
void CloseStore() { Store::Close(); }
std::string StoreDirectory() { return Store::Directory(); }

HRESULT AddServer(const std::u16string& server) {
  if (server.empty() || server.find(u'/') != std::u16string::npos) return MAPI_E_INVALID_PARAMETER;
  return Write([&](Store& store) -> HRESULT {
    // Adding a server that exists already is a success and changes nothing.
    if (store.FindServer(server)) return S_OK;
    // Servers have no parent, use their UTF-8 name as key and start with role 0, which means
    // reachable.
    store.Create(Kind::Server, 0, 0, win32::ToUtf8(server));
    return S_OK;
  });
}

HRESULT AddAccount(const AccountInfo& info) {
  if (info.account.empty() || info.smtp_address.empty() || info.server.empty()) return MAPI_E_INVALID_PARAMETER;
  return Write([&](Store& store) -> HRESULT {
    Node* srv = store.FindServer(info.server);
    if (!srv) return MAPI_E_NOT_FOUND;
    // Neither the address nor the account name may be in use, and the lookup is not limited to the
    // server being added to.
    if (!store.MailboxesNamed(Store::kSmtp, info.smtp_address).empty() ||
        !store.MailboxesNamed(Store::kAccount, info.account).empty())
      return MAPI_E_COLLISION;
    // For a mailbox, role 1 marks an administrator; ListAccounts reads it back the same way.
    Node& m = store.Create(Kind::Mailbox, srv->id, info.admin ? 1 : 0, win32::ToUtf8(info.smtp_address));
    std::u16string display = info.display_name.empty() ? info.account : info.display_name;
    Put(m.props, StringProp(PR_ACCOUNT_W, info.account));
    Put(m.props, StringProp(PR_DISPLAY_NAME_W, display));
    Put(m.props, StringProp(PR_SMTP_ADDRESS_W, info.smtp_address));
    // Only ids are passed on from here, so nothing depends on node references staying valid while
    // more nodes are created. The folders belong to the same write as the mailbox, so an account
    // is not committed without its inbox.
    std::uint64_t mailbox = m.id;
    std::uint64_t root = AddFolder(store, mailbox, kRoleRoot, u"Root").id;
    std::uint64_t subtree = AddFolder(store, root, kRoleSubtree, u"Top of Information Store").id;
    AddFolder(store, subtree, kRoleInbox, u"Inbox");
    AddFolder(store, subtree, kRoleOutbox, u"Outbox");
    AddFolder(store, subtree, kRoleSent, u"Sent Items");
    AddFolder(store, subtree, kRoleDeleted, u"Deleted Items");
    return S_OK;
  });
}

// Returns an empty list when no store is open. The values are copied under the lock, so the result
// can be used after it is released.
std::vector<AccountInfo> ListAccounts() {
  std::vector<AccountInfo> out;
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return out;
  std::lock_guard<std::mutex> guard(store->mu);
  store->Refresh();
  for (Node* m : store->Mailboxes())
    out.push_back({GetString(m->props, PR_ACCOUNT_W), GetString(m->props, PR_DISPLAY_NAME_W),
                   GetString(m->props, PR_SMTP_ADDRESS_W), store->ServerOf(m->id), m->role == 1});
  return out;
}

namespace {
// Service names are compared without regard to case. Zero means an unknown name, which the callers
// test before using the bit.
LONG ServiceBit(const std::u16string& service) {
  if (win32::EqualsNoCase(service, u"MSExchangeSA")) return kStoppedSA;
  if (win32::EqualsNoCase(service, u"MSExchangeIS")) return kStoppedIS;
  return 0;
}

// Marks the server (un)reachable; coming back delivers what arrived meanwhile, in order.
void MarkReachable(Store& store, Node* srv, bool reachable) {
  // For a server, role 0 means reachable and 1 unreachable, the reverse of what the parameter
  // might suggest.
  srv->role = reachable ? 0 : 1;
  store.Touch(srv->id);
  if (!reachable) return;
  for (Node* m : store.Children(srv->id, Kind::Mailbox)) {
    Node* inbox = store.FindFolderByRole(m->id, kRoleInbox);
    // Without an inbox there is nowhere to deliver, so the waiting messages stay where they are.
    if (!inbox) continue;
    std::uint64_t mailbox = m->id, inbox_id = inbox->id;
    // All ids are gathered before the first message moves, so that reparenting cannot disturb the
    // walk over the pending folders.
    std::vector<std::uint64_t> waiting;
    for (Node* f : store.Children(mailbox, Kind::Folder))
      if (f->role == kRolePending)
        for (Node* msg : store.Children(f->id, Kind::Message)) waiting.push_back(msg->id);
    for (std::uint64_t id : waiting) {
      store.Reparent(id, inbox_id);
      // The delivery time is the moment the server came back, not the time the message was sent.
      // It is set before the notification is raised, so the message is complete by then.
      Put(store.Get(id)->props, TimeProp(PR_MESSAGE_DELIVERY_TIME, Now()));
      RaiseDelivered(store, mailbox, id, inbox_id);
    }
  }
}

HRESULT SetServiceState(const std::u16string& server, const std::u16string& service, bool running) {
  LONG bit = ServiceBit(service);
  if (!bit) return MAPI_E_NOT_FOUND;
  return Write([&](Store& store) -> HRESULT {
    Node* srv = store.FindServer(server);
    if (!srv) return MAPI_E_NOT_FOUND;
    LONG stopped = GetLong(srv->props, kPrStoppedServices);
    // Only this service's bit changes: with the SA bit already set, stopping MSExchangeIS leaves
    // both set, and starting it again leaves SA stopped.
    LONG now = running ? (stopped & ~bit) : (stopped | bit);
    // Repeating the current state ends here, so a second start does not run the delivery of
    // waiting mail again.
    if (now == stopped) return S_OK;
    Put(srv->props, LongProp(kPrStoppedServices, now));
    store.Touch(srv->id);
    // Mailboxes depend on MSExchangeIS alone; stopping MSExchangeSA leaves the server reachable.
    if (bit == kStoppedIS) MarkReachable(store, srv, running);
    return S_OK;
  });
}
}  // namespace

// Changes reachability without touching the stopped-services bits, so IsServerServiceRunning keeps
// its answer. With no open store or an unknown server nothing changes, and the caller is not told.
void SetServerReachable(const std::u16string& server, bool reachable) {
  Write([&](Store& store) -> HRESULT {
    Node* srv = store.FindServer(server);
    if (!srv) return MAPI_E_NOT_FOUND;
    MarkReachable(store, srv, reachable);
    return S_OK;
  });
}

namespace {
// The server of that name as the database holds it; false when the database cannot be read
// (the caller then asks the model).
bool ReadServer(Store& store, const std::u16string& name, bool* found, Store::ServerState* out) {
  // Called before store->mu is taken. The return value says whether the database could be read,
  // and found says whether the name was in it; a readable database without the server gives true
  // with found false.
  std::vector<Store::ServerState> servers;
  if (!store.ReadServers(&servers)) return false;
  *found = false;
  for (auto& s : servers)
    if (win32::EqualsNoCase(s.name, name)) {
      *found = true;
      *out = std::move(s);
      break;
    }
  return true;
}
}  // namespace

bool IsServerReachable(const std::u16string& server) {
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return false;
  bool found = false;
  Store::ServerState state;
  // A successful read settles the answer, and an unknown server counts as unreachable. The lock
  // and the model are needed only when the read fails.
  if (ReadServer(*store, server, &found, &state)) return found && state.reachable;
  std::lock_guard<std::mutex> guard(store->mu);
  store->Refresh();
  Node* srv = store->FindServer(server);
  return srv && srv->role == 0;
}

std::vector<std::u16string> ListServers() {
  std::vector<std::u16string> out;
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return out;
  std::vector<Store::ServerState> servers;
  if (store->ReadServers(&servers)) {
    for (auto& s : servers) out.push_back(std::move(s.name));
    return out;
  }
  std::lock_guard<std::mutex> guard(store->mu);
  store->Refresh();
  for (Node* s : store->Servers()) out.push_back(win32::FromUtf8(s->key));
  return out;
}

std::u16string DefaultServer() {
  auto servers = ListServers();
  // Takes the first server in the order ListServers gives, or an empty name when there is none.
  return servers.empty() ? std::u16string() : servers.front();
}

HRESULT StopServerService(const std::u16string& server, const std::u16string& service) {
  return SetServiceState(server, service, false);
}

HRESULT StartServerService(const std::u16string& server, const std::u16string& service) {
  return SetServiceState(server, service, true);
}

bool IsServerServiceRunning(const std::u16string& server, const std::u16string& service) {
  LONG bit = ServiceBit(service);
  // An unknown service is reported as not running.
  if (!bit) return false;
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return false;
  bool found = false;
  Store::ServerState state;
  if (ReadServer(*store, server, &found, &state)) return found && !(state.stopped_services & bit);
  std::lock_guard<std::mutex> guard(store->mu);
  store->Refresh();
  Node* srv = store->FindServer(server);
  return srv && !(GetLong(srv->props, kPrStoppedServices) & bit);
}

void FlushNotifications() {
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return;
  Notifier* n = nullptr;
  {
    std::lock_guard<std::mutex> guard(store->mu);
    if (store->closed) return;
    // The notifier is fetched under the lock but flushed after it is released, so a callback that
    // needs store->mu is not held up by this thread. The local store pointer keeps the store alive
    // until Flush returns.
    n = &store->notifier();
  }
  n->Flush();
}

}  // namespace mapi::embedded
