// IMAPISession over the embedded store: the profile's home server and user come from its
// global profile section; entry ids open in any store the session opened.
#include "entryid.h"
#include "mapi/embedded_store.h"
#include "mapi/init.h"
#include "mapi/util.h"
#include "objects.h"
#include "profile_storage.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {
constexpr const char* kIface = "IMAPISession";

// Holds the store and a SessionState that is shared by pointer with the objects it creates. The
// state records the user's mailbox, the ids of the stores opened so far and whether the session
// has been logged off.
class SessionObj final : public IMAPISession, public ObjectBase {
 public:
  SessionObj(std::shared_ptr<Store> store, SessionPtr state) : store_(std::move(store)), state_(std::move(state)) {}
  QV_MAPI_REFCOUNT

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMAPISession) {
      *ppv = static_cast<IMAPISession*>(this);
      // The pointer handed out carries its own reference, which the caller has to release.
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  // Success with a null pointer is the MAPI way of saying that there are no further details about
  // the error.
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  // The table has a single row, the user's own mailbox, marked as the default store. Other stores
  // do not appear in it, even after OpenMsgStore has opened them.
  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* lppTable) override {
    if (!lppTable) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QV_FAULT(kIface, GetMsgStoresTable);
    QV_LOCK(store_);
    HRESULT hr = Live();
    if (FAILED(hr)) return hr;
    auto store = store_;
    std::uint64_t mailbox = state_->user_mailbox;
    // The lambda captures the store pointer and the mailbox id by value, not this or a Node*, so
    // it does not depend on the session object living on. The node is looked up on each run, and a
    // mailbox that has since gone gives MAPI_E_NOT_FOUND.
    RowSource source = [store, mailbox](std::vector<PropMap>* rows) -> HRESULT {
      Node* m = store->Get(mailbox);
      if (!m) return MAPI_E_NOT_FOUND;
      PropMap row;
      Put(row, BinaryProp(PR_ENTRYID, StoreEidOf(*store, mailbox)));
      Put(row, StringProp(PR_DISPLAY_NAME_W, u"Mailbox - " + GetString(m->props, PR_DISPLAY_NAME_W)));
      Put(row, BoolProp(PR_DEFAULT_STORE, true));
      Put(row, LongProp(PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE));
      Put(row, BinaryProp(PR_MDB_PROVIDER, ProviderUid()));
      Put(row, StringProp(PR_PROVIDER_DISPLAY_W, u"Embedded mail store"));
      Put(row, LongProp(PR_ROWID, 0));
      rows->push_back(std::move(row));
      return S_OK;
    };
    return fault_.result(
        TableObj::Create(store_, std::move(source), {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DEFAULT_STORE}, lppTable));
  }

  // The entry id names a server and, optionally, a user. Without a user it means the server's
  // public store, otherwise one of the mailboxes on that server.
  HRESULT OpenMsgStore(ULONG_PTR, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG,
                       LPMDB* lppMDB) override {
    if (!lppMDB || !lpEntryID) return MAPI_E_INVALID_PARAMETER;
    *lppMDB = nullptr;
    if (lpInterface && *lpInterface != IID_IMsgStore && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    QV_FAULT(kIface, OpenMsgStore);
    QV_LOCK(store_);
    HRESULT hr = Live();
    if (FAILED(hr)) return hr;
    std::u16string server, who;
    if (!ParseStoreEid(lpEntryID, cbEntryID, &server, &who)) return MAPI_E_INVALID_ENTRYID;
    Node* srv = store_->FindServer(server);
    if (!srv) return MAPI_E_NOT_FOUND;
    // A server that is known but has a role other than 0 is reported as a network error, which
    // keeps it apart from an unknown server. CreateSession does the same.
    if (srv->role != 0) return MAPI_E_NETWORK_ERROR;
    if (who.empty()) {
      std::uint64_t pub = 0;
      // May write to the store, as the first opening creates the public store.
      hr = PublicStoreOf(srv->id, &pub);
      if (FAILED(hr)) return hr;
      // OpenEntry accepts only entry ids whose store is in this set, so each successful opening
      // has to be recorded.
      state_->opened.insert(pub);
      *lppMDB = new MsgStoreObj(store_, state_, pub, false);
      return fault_.result(S_OK);
    }
    // The last made of the server's mailboxes with that SMTP address or account.
    Node* m = nullptr;
    // One running maximum covers both kinds of name, so the higher id wins whichever name matched:
    // an SMTP match with id 12 loses to an account match with id 15. Mailboxes of the same name on
    // other servers are passed over by the parent test.
    for (Store::MailboxName by : {Store::kSmtp, Store::kAccount})
      for (Node* c : store_->MailboxesNamed(by, who))
        if (c->parent == srv->id && (!m || c->id > m->id)) m = c;
    if (!m) return MAPI_E_NOT_FOUND;
    // Another user's mailbox opens only for an account with administrative rights on the
    // server that holds it.
    Node* self = store_->Get(state_->user_mailbox);
    if (m->id != state_->user_mailbox && !(self && self->role == 1 && self->parent == m->parent))
      return MAPI_E_NO_ACCESS;
    // Recorded only after the access check, so a refused mailbox does not become reachable through
    // OpenEntry.
    state_->opened.insert(m->id);
    *lppMDB = new MsgStoreObj(store_, state_, m->id, m->id == state_->user_mailbox);
    return fault_.result(S_OK);
  }

  HRESULT OpenAddressBook(ULONG_PTR, LPCIID lpInterface, ULONG, LPADRBOOK* lppAdrBook) override {
    if (!lppAdrBook) return MAPI_E_INVALID_PARAMETER;
    *lppAdrBook = nullptr;
    if (lpInterface && *lpInterface != IID_IAddrBook && *lpInterface != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    QV_FAULT(kIface, OpenAddressBook);
    QV_LOCK(store_);
    HRESULT hr = Live();
    if (FAILED(hr)) return hr;
    *lppAdrBook = new AddrBookObj(store_, state_);
    return fault_.result(S_OK);
  }

  // Entry ids of mail users and one-off addresses go to the address book; the rest must name an
  // object in a store this session has opened.
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override {
    if (!lppUnk || !lpulObjType) return MAPI_E_INVALID_PARAMETER;
    *lppUnk = nullptr;
    *lpulObjType = 0;
    QV_FAULT(kIface, OpenEntry);
    std::uint64_t account = 0;
    std::u16string a, b, c;
    if (ParseMailUserEid(lpEntryID, cbEntryID, &account) || ParseOneOffEid(lpEntryID, cbEntryID, &a, &b, &c)) {
      Ref<IAddrBook> ab;
      {
        // Held only while the address book object is made. std::mutex is not recursive, so the
        // scope has to end before ab->OpenEntry, which could otherwise block if it takes the same
        // mutex.
        std::lock_guard<std::mutex> guard(store_->mu);
        ab = Ref<IAddrBook>(new AddrBookObj(store_, state_));
      }
      return fault_.result(ab->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
    }
    QV_LOCK(store_);
    HRESULT hr = Live();
    if (FAILED(hr)) return hr;
    EidKind kind;
    std::uint64_t mailbox = 0, node = 0;
    if (!lpEntryID || !ParseObjectEid(lpEntryID, cbEntryID, &kind, &mailbox, &node)) return MAPI_E_INVALID_ENTRYID;
    // A well-formed id is still refused when its mailbox has not been opened here; the caller has
    // to go through OpenMsgStore first.
    if (!state_->opened.count(mailbox)) return MAPI_E_UNKNOWN_ENTRYID;
    return fault_.result(
        OpenInMailbox(store_, state_, mailbox, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
  }

  // Works on the two entry ids alone and does not read the session state.
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG,
                          ULONG* lpulResult) override {
    if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
    QV_FAULT(kIface, CompareEntryIDs);
    *lpulResult = SameEntry(lpEntryID1, cbEntryID1, lpEntryID2, cbEntryID2) ? TRUE : FALSE;
    return fault_.result(S_OK);
  }

  HRESULT AdminServices(ULONG, LPSERVICEADMIN* lppServiceAdmin) override {
    if (!lppServiceAdmin) return MAPI_E_INVALID_PARAMETER;
    *lppServiceAdmin = nullptr;
    QV_FAULT(kIface, AdminServices);
    QV_LOCK(store_);
    HRESULT hr = Live();
    if (FAILED(hr)) return hr;
    *lppServiceAdmin = new ServiceAdminObj(store_, state_->profile);
    return fault_.result(S_OK);
  }

  // Sets a flag in the shared state and neither closes the store nor destroys this object. Calling
  // it again changes nothing.
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override {
    QV_FAULT(kIface, Logoff);
    std::lock_guard<std::mutex> guard(store_->mu);
    state_->logged_off = true;
    return fault_.result(S_OK);
  }

 private:
  // Reads the flag that Logoff sets under the store's mutex, so the methods above call it after
  // QV_LOCK.
  HRESULT Live() { return state_->logged_off ? MAPI_E_END_OF_SESSION : S_OK; }

  // The server's public store, made with its root and top folder the first time it is opened.
  HRESULT PublicStoreOf(std::uint64_t server, std::uint64_t* out) {
    std::vector<Node*> existing = store_->Children(server, Kind::PublicStore);
    if (!existing.empty()) {
      *out = existing[0]->id;
      return S_OK;
    }
    // The write begins only when no public store was found, so later openings go through the read
    // above and write nothing.
    HRESULT hr = store_->BeginWrite();
    if (FAILED(hr)) return hr;
    existing = store_->Children(server, Kind::PublicStore);  // another process may have made it
    if (existing.empty()) {
      Node& pub = store_->Create(Kind::PublicStore, server);
      Put(pub.props, StringProp(PR_DISPLAY_NAME_W, u"Public Folders"));
      // The ids are copied out before the next Create, so the later calls do not rely on
      // references to earlier nodes. The nesting is public store, root folder, then the visible
      // top folder.
      std::uint64_t id = pub.id;
      Node& root = store_->Create(Kind::Folder, id, kRoleRoot);
      Put(root.props, StringProp(PR_DISPLAY_NAME_W, u"Root"));
      std::uint64_t root_id = root.id;
      Node& top = store_->Create(Kind::Folder, root_id, kRoleSubtree);
      Put(top.props, StringProp(PR_DISPLAY_NAME_W, u"All Public Folders"));
      *out = id;
    } else {
      *out = existing[0]->id;
    }
    // Also reached when the second look found a store and nothing was made, so that the write
    // begun above is ended. *out is already set by then and counts only if this succeeds.
    return store_->Commit();
  }
  std::shared_ptr<Store> store_;
  SessionPtr state_;
};
}  // namespace

// Logs on by following the profile to a server and then to a mailbox on it. The mutex is held
// throughout, so the Node pointers are used under the same lock they were found under.
HRESULT CreateSession(const std::u16string& profile, LPMAPISESSION* out) {
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return hr;
  std::lock_guard<std::mutex> guard(store->mu);
  if (store->closed) return MAPI_E_END_OF_SESSION;
  // Comes before the lookups, so the nodes used below are taken after the refresh and not before
  // it.
  store->Refresh();
  ProfileStorage* profiles = &Profiles();
  if (!profiles->Exists(profile)) return MAPI_E_LOGON_FAILED;
  // The section is addressed by the 16 raw bytes of its GUID, held in a std::string.
  PropMap global = profiles->ReadSection(
      profile, std::string(reinterpret_cast<const char*>(kGlobalProfileSectionGuid.ab), 16));
  std::u16string server = GetString(global, PR_PROFILE_HOME_SERVER);
  std::u16string user = GetString(global, PR_PROFILE_USER);
  // GetString gives an empty string for a missing value too, so an incomplete profile is told
  // apart here from one that names an unknown server or user.
  if (server.empty() || user.empty()) return MAPI_E_UNCONFIGURED;
  Node* srv = store->FindServer(server);
  if (!srv) return MAPI_E_LOGON_FAILED;
  if (srv->role != 0) return MAPI_E_NETWORK_ERROR;
  Node* mailbox = nullptr;
  // Only SMTP addresses are tried here, not account names as in OpenMsgStore. The loop does not
  // stop at a match, so the last one listed on the home server is taken.
  for (Node* m : store->MailboxesNamed(Store::kSmtp, user))
    if (m->parent == srv->id) mailbox = m;
  if (!mailbox) return MAPI_E_LOGON_FAILED;
  auto state = std::make_shared<SessionState>();
  state->profile = profile;
  state->user_mailbox = mailbox->id;
  // With the user's own mailbox entered from the start, OpenEntry works on its entry ids before
  // any OpenMsgStore.
  state->opened.insert(mailbox->id);
  *out = new SessionObj(store, state);
  return S_OK;
}

}  // namespace mapi::detail

namespace mapi::embedded {

// Opens a mailbox with no profile or session object. It builds a SessionState of its own in which
// the mailbox is both the user's and the only one opened, and leaves the profile unset.
HRESULT OpenOwnerStore(const std::u16string& who, LPMDB* lppMDB) {
  using namespace mapi::detail;
  if (!lppMDB) return MAPI_E_INVALID_PARAMETER;
  *lppMDB = nullptr;
  HRESULT hr = S_OK;
  auto store = Store::Get(&hr);
  if (!store) return hr;
  std::lock_guard<std::mutex> guard(store->mu);
  if (store->closed) return MAPI_E_END_OF_SESSION;
  store->Refresh();
  Node* m = store->FindMailbox(who);
  if (!m) return MAPI_E_NOT_FOUND;
  // Checked after the lookup, because a mailbox can exist and still not be usable; that error is
  // passed on unchanged.
  hr = MailboxUsable(*store, m->id);
  if (FAILED(hr)) return hr;
  auto state = std::make_shared<SessionState>();
  state->user_mailbox = m->id;
  state->opened.insert(m->id);
  *lppMDB = new MsgStoreObj(store, state, m->id, true);
  return S_OK;
}

}  // namespace mapi::embedded
