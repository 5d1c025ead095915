// IMsgStore and IExchangeManageStore of a mailbox, and the lookups shared by the objects in it.
#include <cstring>

#include "entryid.h"
#include "objects.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {
// Interface name under which the calls here look up an injected fault; QV_FAULT joins it with the
// method name, as in "IMsgStore::Advise".
constexpr const char* kIface = "IMsgStore";

// The server name inside "/CN=Configuration/CN=Servers/CN=<server>/CN=..." (any letter case);
// a DN without that form is taken as the server name itself.
std::u16string ServerFromDN(std::u16string_view dn) {
  // The lowercase copy serves only the search. Lowering goes one UTF-16 unit at a time, so offsets
  // found in it also fit dn, and the result keeps the caller's letter case:
  // "/CN=Configuration/CN=Servers/CN=Mail1/CN=DB" gives "Mail1".
  std::u16string lower(dn);
  for (auto& c : lower) c = ::towlower16(c);
  const std::u16string marker = u"/cn=servers/cn=";
  size_t at = lower.find(marker);
  if (at == std::u16string::npos) return std::u16string(dn);
  size_t start = at + marker.size();
  size_t end = dn.find(u'/', start);
  // A DN that ends with the server name has no closing slash, so everything after the marker is
  // taken.
  return std::u16string(dn.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
}
}  // namespace

// Existence is tested first, so an unknown id gives MAPI_E_NOT_FOUND and only a known mailbox can
// give MAPI_E_NETWORK_ERROR.
HRESULT MailboxUsable(Store& store, std::uint64_t mailbox) {
  if (!store.Get(mailbox)) return MAPI_E_NOT_FOUND;
  if (!store.Reachable(mailbox)) return MAPI_E_NETWORK_ERROR;
  return S_OK;
}

// The ID carries the mailbox id beside the folder id. OpenInMailbox parses both back and refuses
// an ID whose mailbox is not its own.
std::string FolderEid(Store& store, std::uint64_t folder) {
  return MakeObjectEid(EidKind::Folder, store.MailboxOf(folder), folder);
}
std::string MessageEid(Store& store, std::uint64_t message) {
  return MakeObjectEid(EidKind::Message, store.MailboxOf(message), message);
}
std::string StoreEidOf(Store& store, std::uint64_t mailbox) {
  Node* m = store.Get(mailbox);
  // Only the address lookup depends on the node, so an id without a node still yields an ID rather
  // than an error.
  return MakeStoreEid(store.ServerOf(mailbox), m ? GetString(m->props, PR_SMTP_ADDRESS_W) : u"");
}

// Runs with the store's lock held, which OpenEntry takes through QV_LOCK. The outputs are cleared
// before the other checks, so a later failure leaves a null object and type 0. The object handed
// back carries the one reference it was created with, and the caller must release it.
HRESULT OpenInMailbox(const std::shared_ptr<Store>& store, const SessionPtr& session, std::uint64_t mailbox,
                      ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) {
  if (!lppUnk || !lpulObjType) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  *lpulObjType = 0;
  HRESULT hr = MailboxUsable(*store, mailbox);
  if (FAILED(hr)) return hr;
  // Either flag alone opens the object writable; MAPI_BEST_ACCESS does not fall back to read-only
  // here.
  bool writable = (ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
  std::uint64_t node = 0;
  EidKind kind = EidKind::Folder;
  // Without an entry ID the root folder is opened. kind keeps its initial value Folder, which the
  // test on the node's kind below relies on.
  if (!lpEntryID || !cbEntryID) {
    Node* root = store->FindFolderByRole(mailbox, kRoleRoot);
    if (!root) return MAPI_E_NOT_FOUND;
    node = root->id;
  } else {
    std::uint64_t eid_mailbox = 0;
    if (!ParseObjectEid(lpEntryID, cbEntryID, &kind, &eid_mailbox, &node)) return MAPI_E_INVALID_ENTRYID;
    // An ID from another mailbox is refused as invalid before its node is looked up, even if that
    // node exists in the store.
    if (eid_mailbox != mailbox) return MAPI_E_INVALID_ENTRYID;
  }
  Node* n = store->Get(node);
  // The mailbox in the ID is only what the caller's bytes say, and the node may have gone since
  // the ID was made, so the node's real mailbox is checked as well.
  if (!n || store->MailboxOf(node) != mailbox) return MAPI_E_NOT_FOUND;
  // The kind in the ID and the kind of the node must agree. A message ID whose number belongs to a
  // folder passes both branches and ends in MAPI_E_NOT_FOUND.
  if (n->kind == Kind::Folder && kind == EidKind::Folder) {
    if (lpInterface && *lpInterface != IID_IMAPIFolder && *lpInterface != IID_IMAPIContainer &&
        *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    *lppUnk = static_cast<IMAPIFolder*>(new FolderObj(store, session, mailbox, node, writable));
    *lpulObjType = MAPI_FOLDER;
    return S_OK;
  }
  if (n->kind == Kind::Message && kind == EidKind::Message) {
    if (lpInterface && *lpInterface != IID_IMessage && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    auto* msg = new MessageObj(store, session, mailbox, n->parent, node, writable);
    // A constructor cannot return an HRESULT, so a failed load is asked for afterwards. Release
    // then drops the only reference and deletes the object.
    if (!msg->loaded()) {
      msg->Release();
      return MAPI_E_DISK_ERROR;
    }
    *lppUnk = static_cast<IMessage*>(msg);
    *lpulObjType = MAPI_MESSAGE;
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

MsgStoreObj::MsgStoreObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, bool is_default)
    : PropImpl(std::move(store), kIface), session_(std::move(session)), mailbox_(mailbox), default_(is_default) {}

// The advise list is shared with other objects of the store, hence the lock. std::mutex is not
// recursive, so the last Release of this object must not happen on a thread that already holds
// store_->mu. store_ belongs to the base class and outlives this body, so the mutex is still there
// when the guard unlocks it.
MsgStoreObj::~MsgStoreObj() {
  std::lock_guard<std::mutex> guard(store_->mu);
  DropAdvises();
}

// The caller holds store_->mu. Clearing the set makes a second run do nothing, so the destructor
// can follow StoreLogoff.
void MsgStoreObj::DropAdvises() {
  for (ULONG c : connections_) store_->RemoveAdvise(c);
  connections_.clear();
}

HRESULT MsgStoreObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The object has two interface bases at different addresses, so each answer needs its own cast.
  // IUnknown is answered through IMsgStore every time, because COM clients compare IUnknown
  // pointers to tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IMsgStore || riid == IID_IMAPIProp) {
    *ppv = static_cast<IMsgStore*>(this);
  } else if (riid == IID_IExchangeManageStore) {
    *ppv = static_cast<IExchangeManageStore*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Builds the whole property map anew on each call; GetProps and GetPropList in PropImpl then pick
// from it, so changes to the mailbox node show up at the next call.
HRESULT MsgStoreObj::ReadProps(PropMap* out) {
  Node* m = store_->Get(mailbox_);
  if (!m) return MAPI_E_NOT_FOUND;
  PropMap& p = *out;
  Put(p, BinaryProp(PR_ENTRYID, StoreEidOf(*store_, mailbox_)));
  std::string key = ProviderUid();
  // The key is the provider's UID followed by the 8 bytes of the mailbox id as they lie in memory,
  // which gives each mailbox a key of its own.
  key.append(reinterpret_cast<const char*>(&mailbox_), 8);
  Put(p, BinaryProp(PR_RECORD_KEY, key));
  Put(p, BinaryProp(PR_MDB_PROVIDER, ProviderUid()));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_STORE));
  // A public store gets no owner properties, so asking for them yields a PT_ERROR entry.
  if (m->kind == Kind::PublicStore) {
    Put(p, StringProp(PR_DISPLAY_NAME_W, GetString(m->props, PR_DISPLAY_NAME_W)));
  } else {
    Put(p, StringProp(PR_DISPLAY_NAME_W, u"Mailbox - " + GetString(m->props, PR_DISPLAY_NAME_W)));
    Put(p, StringProp(PR_MAILBOX_OWNER_NAME_W, GetString(m->props, PR_DISPLAY_NAME_W)));
    Put(p, BinaryProp(PR_MAILBOX_OWNER_ENTRYID, MakeMailUserEid(mailbox_)));
  }
  Put(p, BoolProp(PR_DEFAULT_STORE, default_));
  Put(p, LongProp(PR_STORE_SUPPORT_MASK, 0x00040000));  // STORE_UNICODE_OK
  Put(p, BinaryProp(PR_TEST_LINE_SPEED, "\x01\x00\x00\x00", 4));
  const std::pair<ULONG, int> folders[] = {{PR_IPM_SUBTREE_ENTRYID, kRoleSubtree},
                                           {PR_IPM_OUTBOX_ENTRYID, kRoleOutbox},
                                           {PR_IPM_WASTEBASKET_ENTRYID, kRoleDeleted},
                                           {PR_IPM_SENTMAIL_ENTRYID, kRoleSent}};
  // A role without a folder leaves its tag out of the map instead of failing the call.
  for (auto [tag, role] : folders)
    if (Node* f = store_->FindFolderByRole(mailbox_, role)) Put(p, BinaryProp(tag, FolderEid(*store_, f->id)));
  return S_OK;
}

HRESULT MsgStoreObj::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                            ULONG* lpulConnection) {
  // An empty mask could match no event, so it is refused rather than registered.
  if (!lpAdviseSink || !lpulConnection || !ulEventMask) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, Advise);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  std::string filter;
  // The filter is a copy of the ID's bytes, so the caller may free its entry ID after the call.
  // With no ID it stays empty, which Matches in the notifier takes as a match for every event that
  // passes the mask.
  if (lpEntryID && cbEntryID) filter.assign(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
  ULONG conn = store_->NextConnection();
  store_->AddAdvise(mailbox_, std::make_shared<detail::Advise>(conn, ulEventMask, std::move(filter), lpAdviseSink));
  // Remembering the number lets Unadvise check ownership and lets DropAdvises end the connection
  // when the object goes away.
  connections_.insert(conn);
  *lpulConnection = conn;
  return fault_.result(S_OK);
}

HRESULT MsgStoreObj::Unadvise(ULONG ulConnection) {
  QV_FAULT(kIface, Unadvise);
  // Takes the bare lock instead of QV_LOCK, which would return MAPI_E_END_OF_SESSION on a closed
  // store; a connection can thus still be removed after closing.
  std::lock_guard<std::mutex> guard(store_->mu);
  // erase returns 0 for a number this object did not hand out or has already removed, so one store
  // object cannot end the advises of another.
  if (!connections_.erase(ulConnection)) return MAPI_E_NOT_FOUND;
  store_->RemoveAdvise(ulConnection);
  return fault_.result(S_OK);
}

// Works on the caller's two IDs alone, so it takes no lock and does not ask whether the mailbox is
// usable.
HRESULT MsgStoreObj::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                     ULONG, ULONG* lpulResult) {
  if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, CompareEntryIDs);
  *lpulResult = SameEntry(lpEntryID1, cbEntryID1, lpEntryID2, cbEntryID2) ? TRUE : FALSE;
  return fault_.result(S_OK);
}

HRESULT MsgStoreObj::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                               ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  QV_FAULT(kIface, OpenEntry);
  QV_LOCK(store_);
  return fault_.result(
      OpenInMailbox(store_, session_, mailbox_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
}

HRESULT MsgStoreObj::GetReceiveFolder(LPTSTR, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                                      LPTSTR* lppszExplicitClass) {
  if (!lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  if (lppszExplicitClass) *lppszExplicitClass = nullptr;
  QV_FAULT(kIface, GetReceiveFolder);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  // Every message class is received in the Inbox.
  Node* inbox = store_->FindFolderByRole(mailbox_, kRoleInbox);
  if (!inbox) return MAPI_E_NOT_FOUND;
  hr = AllocEid(FolderEid(*store_, inbox->id), lpcbEntryID, lppEntryID);
  if (FAILED(hr)) return hr;
  if (lppszExplicitClass) {
    // LPTSTR does not tell the width of the text, so the flag decides it: UTF-16 from CopyString,
    // or a single byte that holds just the terminator.
    if (ulFlags & MAPI_UNICODE) {
      *lppszExplicitClass = CopyString(u"", nullptr);
    } else {
      void* p = nullptr;
      if (MAPIAllocateBuffer(1, &p) == S_OK) *static_cast<char*>(p) = '\0';
      *lppszExplicitClass = static_cast<LPTSTR>(p);
    }
  }
  return fault_.result(S_OK);
}

// Ends the advises made through this object and nothing more; the object itself lives on until its
// last Release.
HRESULT MsgStoreObj::StoreLogoff(ULONG*) {
  QV_FAULT(kIface, StoreLogoff);
  std::lock_guard<std::mutex> guard(store_->mu);
  DropAdvises();
  return fault_.result(S_OK);
}

// Only encodes names into an ID: neither the server nor the mailbox is looked up, so success does
// not mean that they exist.
HRESULT MsgStoreObj::CreateStoreEntryID(LPSTR lpszMsgStoreDN, LPSTR lpszMailboxDN, ULONG ulFlags, ULONG* lpcbEntryID,
                                        LPENTRYID* lppEntryID) {
  if (!lpszMsgStoreDN || !lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  // Written out instead of QV_FAULT(kIface, ...) because this method belongs to the other
  // interface and its fault is looked up under that name.
  CallFault fault_("IExchangeManageStore", "CreateStoreEntryID");
  if (fault_.fails()) return fault_.f.result;
  // A store entry id without a mailbox names the server's public store.
  std::u16string server = ServerFromDN(win32::FromAnsi(lpszMsgStoreDN));
  std::u16string mailbox;
  // OPENSTORE_PUBLIC wins over a mailbox DN passed along with it.
  if (!(ulFlags & OPENSTORE_PUBLIC) && lpszMailboxDN) mailbox = win32::FromAnsi(lpszMailboxDN);
  return fault_.result(AllocEid(MakeStoreEid(server, mailbox), lpcbEntryID, lppEntryID));
}

}  // namespace mapi::detail
