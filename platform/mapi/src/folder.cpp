// IMAPIFolder: tables of subfolders and messages, new messages, moves, copies and deletions.
#include "entryid.h"
#include "objects.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {
constexpr const char* kIface = "IMAPIFolder";

// The properties a message row sets or changes beyond what the message stores.
constexpr ULONG kMessageRowIds[] = {PROP_ID(PR_ENTRYID),     PROP_ID(PR_PARENT_ENTRYID), PROP_ID(PR_STORE_ENTRYID),
                                    PROP_ID(PR_INSTANCE_KEY), PROP_ID(PR_RECORD_KEY),     PROP_ID(PR_OBJECT_TYPE),
                                    PROP_ID(PR_HASATTACH),    PROP_ID(PR_MESSAGE_FLAGS)};

// Compares property ids and ignores the type half of the tag, so the ANSI and Unicode forms of a
// property get the same answer. A property that MessageRow starts to set or change must also join
// kMessageRowIds; otherwise GetContentsTable would test a restriction on it against the message's
// own properties, where the row's value is missing or different.
bool StoredId(ULONG tag) {
  for (ULONG id : kMessageRowIds)
    if (PROP_ID(tag) == id) return false;
  return true;
}

// True when the restriction reads only properties that a message row takes unchanged from the
// message, so it gives the same answer on the message's own properties. Unknown kinds: false.
bool ReadsStoredOnly(const SRestriction* res) {
  switch (res->rt) {
    case RES_AND:
      // The question is whether the branches read stored values, not whether they match, so an AND
      // or OR without branches gives true.
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i)
        if (!ReadsStoredOnly(&res->res.resAnd.lpRes[i])) return false;
      return true;
    case RES_OR:
      // One branch on a computed property rules out the whole OR, since that branch alone could
      // make a row match. Subject OR PR_HASATTACH, for example, gives false and the full rows are
      // built.
      for (ULONG i = 0; i < res->res.resOr.cRes; ++i)
        if (!ReadsStoredOnly(&res->res.resOr.lpRes[i])) return false;
      return true;
    case RES_NOT: return res->res.resNot.lpRes && ReadsStoredOnly(res->res.resNot.lpRes);
    case RES_CONTENT: return StoredId(res->res.resContent.ulPropTag);
    case RES_PROPERTY: return StoredId(res->res.resProperty.ulPropTag);
    case RES_BITMASK: return StoredId(res->res.resBitMask.ulPropTag);
    case RES_EXIST: return StoredId(res->res.resExist.ulPropTag);
    // A false answer only costs the building of extra rows, while a wrong true would select the
    // wrong messages.
    default: return false;
  }
}

// A message's properties as tables and GetProps show them (store lock held).
PropMap MessageRow(Store& store, Node& msg) {
  // Works on a copy: the values put in below show in the row and are not written back to the node.
  PropMap p = msg.props;
  bool has_attach = !store.Children(msg.id, Kind::Attachment).empty();
  Put(p, BinaryProp(PR_ENTRYID, MessageEid(store, msg.id)));
  Put(p, BinaryProp(PR_PARENT_ENTRYID, FolderEid(store, msg.parent)));
  Put(p, BinaryProp(PR_STORE_ENTRYID, StoreEidOf(store, store.MailboxOf(msg.id))));
  Put(p, BinaryProp(PR_INSTANCE_KEY, &msg.id, sizeof(msg.id)));
  Put(p, BinaryProp(PR_RECORD_KEY, MessageEid(store, msg.id)));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_MESSAGE));
  Put(p, BoolProp(PR_HASATTACH, has_attach));
  // The attachment bit is recomputed from the attachment nodes and the other bits stay as stored:
  // flags 0x01 with an attachment read as 0x11, and 0x11 without one reads as 0x01.
  LONG flags = GetLong(p, PR_MESSAGE_FLAGS);
  if (has_attach) flags |= MSGFLAG_HASATTACH;
  else flags &= ~static_cast<LONG>(MSGFLAG_HASATTACH);
  Put(p, LongProp(PR_MESSAGE_FLAGS, flags));
  return p;
}

// Builds a folder's row from its stored properties plus values computed at the time of the call.
// The counts cover messages directly in the folder, not those in its subfolders: three messages
// with flags 0x01, 0x00 and 0x10 give a content count of 3 and an unread count of 2, because only
// the first has MSGFLAG_READ.
PropMap FolderRow(Store& store, Node& f) {
  PropMap p = f.props;
  ULONG count = 0, unread = 0;
  for (Node* m : store.Children(f.id, Kind::Message)) {
    ++count;
    if (!(GetLong(m->props, PR_MESSAGE_FLAGS) & MSGFLAG_READ)) ++unread;
  }
  Node* parent = store.Get(f.parent);
  // A folder whose parent node is missing or is not a folder reports itself as its own parent, so
  // PR_PARENT_ENTRYID still holds a folder entry id.
  std::uint64_t parent_id = parent && parent->kind == Kind::Folder ? parent->id : f.id;
  Put(p, BinaryProp(PR_ENTRYID, FolderEid(store, f.id)));
  Put(p, BinaryProp(PR_PARENT_ENTRYID, FolderEid(store, parent_id)));
  Put(p, BinaryProp(PR_STORE_ENTRYID, StoreEidOf(store, store.MailboxOf(f.id))));
  Put(p, BinaryProp(PR_INSTANCE_KEY, &f.id, sizeof(f.id)));
  Put(p, BinaryProp(PR_RECORD_KEY, FolderEid(store, f.id)));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_FOLDER));
  Put(p, LongProp(PR_FOLDER_TYPE, f.role == kRoleRoot ? FOLDER_ROOT : FOLDER_GENERIC));
  Put(p, LongProp(PR_CONTENT_COUNT, static_cast<LONG>(count)));
  Put(p, LongProp(PR_CONTENT_UNREAD, static_cast<LONG>(unread)));
  Put(p, BoolProp(PR_SUBFOLDERS, !store.Children(f.id, Kind::Folder).empty()));
  return p;
}

// Appends rows in depth-first order, each folder before its own subfolders. The starting folder
// gets no row, and the recursion goes as deep as the folders are nested.
void CollectFolders(Store& store, std::uint64_t id, bool deep, std::vector<PropMap>* rows) {
  for (Node* f : store.Children(id, Kind::Folder)) {
    rows->push_back(FolderRow(store, *f));
    if (deep) CollectFolders(store, f->id, deep, rows);
  }
}
}  // namespace

// Makes MessageRow, which is local to this file, callable from the message code, so both build the
// identifying properties in the same way.
PropMap MessageRowOf(Store& store, Node& msg) { return MessageRow(store, msg); }

// Keeps node ids, not Node pointers. The node can be deleted through another object between calls,
// so the methods look it up again under the store lock.
FolderObj::FolderObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, std::uint64_t node,
                     bool writable)
    : PropImpl(std::move(store), kIface), session_(std::move(session)), mailbox_(mailbox), node_(node),
      writable_(writable) {}

HRESULT FolderObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The listed interfaces all share one pointer, which also keeps the COM rule that IUnknown is
  // the same for each query on an object.
  if (riid == IID_IUnknown || riid == IID_IMAPIFolder || riid == IID_IMAPIContainer || riid == IID_IMAPIProp) {
    *ppv = static_cast<IMAPIFolder*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The check to make under the store lock before using the folder. A mailbox error is returned as
// it is and takes precedence over a deleted folder.
HRESULT FolderObj::Usable() {
  HRESULT hr = MailboxUsable(*store_, mailbox_);
  if (FAILED(hr)) return hr;
  return store_->Get(node_) ? S_OK : MAPI_E_OBJECT_DELETED;
}

// Dereferences the node without a test, so Usable must have succeeded under the same lock.
HRESULT FolderObj::ReadProps(PropMap* out) {
  *out = FolderRow(*store_, *store_->Get(node_));
  return S_OK;
}

// Folder properties go to the store in a transaction of their own, unlike those of a message,
// which wait for SaveChanges. The node is looked up once the transaction is open, and the path
// where it is gone has to call Abandon to end that transaction.
HRESULT FolderObj::WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  Node* f = store_->Get(node_);
  if (!f) {
    store_->Abandon();
    return MAPI_E_OBJECT_DELETED;
  }
  Event ev;
  ev.type = fnevObjectModified;
  ev.obj_type = MAPI_FOLDER;
  for (auto& p : set) {
    Put(f->props, p);
    ev.tags.push_back(p.tag);
  }
  // Deletions come after the new values, so a property named in both lists ends up removed, with a
  // tag from each list in the event.
  for (ULONG t : del) {
    f->props.erase(PROP_ID(t));
    ev.tags.push_back(t);
  }
  store_->Touch(node_);
  ev.eid = FolderEid(*store_, node_);
  ev.parent = FolderEid(*store_, f->parent);
  store_->Raise(mailbox_, std::move(ev));
  return store_->Commit();
}

HRESULT FolderObj::GetContentsTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT(kIface, GetContentsTable);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  // The row source captures the store pointer and the node id, not this object, so it does not
  // depend on the folder object staying alive.
  auto store = store_;
  std::uint64_t node = node_;
  // A restriction on stored properties alone is checked on the message itself, so only the
  // messages that match are copied into rows.
  FilteredRowSource source = [store, node](const SRestriction* res, std::vector<PropMap>* rows) -> HRESULT {
    if (!store->Get(node)) return MAPI_E_OBJECT_DELETED;
    // When early is false, a row is returned for each message even if there is a restriction, so
    // the restriction still has to be applied to those rows.
    const bool early = res && ReadsStoredOnly(res);
    for (Node* m : store->Children(node, Kind::Message))
      if (!early || Matches(res, m->props)) rows->push_back(MessageRow(*store, *m));
    return S_OK;
  };
  return fault_.result(TableObj::Create(store_, std::move(source),
                                        {PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS_W}, lppTable));
}

HRESULT FolderObj::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT(kIface, GetHierarchyTable);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  auto store = store_;
  std::uint64_t node = node_;
  bool deep = (ulFlags & CONVENIENT_DEPTH) != 0;
  RowSource source = [store, node, deep](std::vector<PropMap>* rows) -> HRESULT {
    // The folder may have been deleted since the table was opened, so the source checks again each
    // time it runs.
    if (!store->Get(node)) return MAPI_E_OBJECT_DELETED;
    CollectFolders(*store, node, deep, rows);
    return S_OK;
  };
  return fault_.result(
      TableObj::Create(store_, std::move(source), {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_FOLDER_TYPE}, lppTable));
}

// Hands over the mailbox and not this folder's node, so the lookup is not tied to the folder's own
// children.
HRESULT FolderObj::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                             ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  QV_FAULT(kIface, OpenEntry);
  QV_LOCK(store_);
  return fault_.result(
      OpenInMailbox(store_, session_, mailbox_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
}

// Creates nothing in the store. Node id 0 marks the message as unsaved, and its first save creates
// the node in this folder.
HRESULT FolderObj::CreateMessage(LPCIID lpInterface, ULONG, LPMESSAGE* lppMessage) {
  if (!lppMessage) return MAPI_E_INVALID_PARAMETER;
  *lppMessage = nullptr;
  if (lpInterface && *lpInterface != IID_IMessage && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT(kIface, CreateMessage);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  *lppMessage = new MessageObj(store_, session_, mailbox_, node_, 0, true);
  return fault_.result(S_OK);
}

// Copies or moves the listed messages in one transaction. Both folders must exist and both
// mailboxes be usable before it starts, and a move also needs write access here because it erases
// the originals. Entries that do not name a message in this folder are skipped, not treated as
// fatal: with three entries of which one is foreign, the other two are processed and the result is
// MAPI_W_PARTIAL_COMPLETION.
HRESULT FolderObj::CopyMessages(LPENTRYLIST lpMsgList, LPCIID, LPVOID lpDestFolder, ULONG_PTR, LPMAPIPROGRESS,
                                ULONG ulFlags) {
  if (!lpMsgList || !lpDestFolder) return MAPI_E_INVALID_PARAMETER;
  auto* dest = dynamic_cast<FolderObj*>(static_cast<IMAPIFolder*>(lpDestFolder));
  if (!dest) return MAPI_E_INVALID_PARAMETER;  // a folder of another provider
  QV_FAULT(kIface, CopyMessages);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!store_->Get(dest->node_)) return MAPI_E_OBJECT_DELETED;
  hr = MailboxUsable(*store_, dest->mailbox_);
  if (FAILED(hr)) return hr;
  bool move = (ulFlags & MESSAGE_MOVE) != 0;
  if (move && !writable_) return MAPI_E_NO_ACCESS;
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  bool partial = false;
  std::string src_eid = FolderEid(*store_, node_);
  std::string dest_eid = FolderEid(*store_, dest->node_);
  for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
    EidKind kind;
    std::uint64_t mb = 0, id = 0;
    const SBinary& b = lpMsgList->lpbin[i];
    Node* m = ParseObjectEid(b.lpb, b.cb, &kind, &mb, &id) ? store_->Get(id) : nullptr;
    // A well-formed entry id is not enough: the node has to be a message whose direct parent is
    // this folder.
    if (!m || m->kind != Kind::Message || m->parent != node_) {
      partial = true;
      continue;
    }
    // A moved or copied message gets a new entry id in its new folder.
    std::string old_eid = MessageEid(*store_, id);
    std::uint64_t copy = store_->CopyTree(id, dest->node_);
    // A copy counts as newly created, while a moved message keeps its original creation time.
    if (!move) Put(store_->Get(copy)->props, TimeProp(PR_CREATION_TIME, Now()));
    Event ev;
    ev.obj_type = MAPI_MESSAGE;
    ev.eid = MessageEid(*store_, copy);
    ev.parent = dest_eid;
    ev.old_eid = old_eid;
    ev.old_parent = src_eid;
    if (move) {
      store_->Erase(id);
      ev.type = fnevObjectMoved;
      // A move between mailboxes is reported in both. This call passes ev itself because it is
      // needed again below, where it is moved away.
      if (dest->mailbox_ != mailbox_) store_->Raise(mailbox_, ev);
    } else {
      ev.type = fnevObjectCopied;
    }
    store_->Raise(dest->mailbox_, std::move(ev));
  }
  hr = store_->Commit();
  if (FAILED(hr)) return hr;
  return partial ? MAPI_W_PARTIAL_COMPLETION : fault_.result(S_OK);
}

// Erases the messages for good instead of moving them to another folder. Bad entries are skipped
// and reported as a partial completion, as in CopyMessages.
HRESULT FolderObj::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  if (!lpMsgList) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, DeleteMessages);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  bool partial = false;
  std::string parent = FolderEid(*store_, node_);
  for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
    EidKind kind;
    std::uint64_t mb = 0, id = 0;
    const SBinary& b = lpMsgList->lpbin[i];
    Node* m = ParseObjectEid(b.lpb, b.cb, &kind, &mb, &id) ? store_->Get(id) : nullptr;
    if (!m || m->kind != Kind::Message || m->parent != node_) {
      partial = true;
      continue;
    }
    // The event takes its entry id while the message still exists, before the erase.
    Event ev;
    ev.type = fnevObjectDeleted;
    ev.obj_type = MAPI_MESSAGE;
    ev.eid = MessageEid(*store_, id);
    ev.parent = parent;
    store_->Erase(id);
    store_->Raise(mailbox_, std::move(ev));
  }
  hr = store_->Commit();
  if (FAILED(hr)) return hr;
  return partial ? MAPI_W_PARTIAL_COMPLETION : fault_.result(S_OK);
}

HRESULT FolderObj::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                                ULONG ulFlags, LPMAPIFOLDER* lppFolder) {
  if (!lppFolder || !lpszFolderName) return MAPI_E_INVALID_PARAMETER;
  *lppFolder = nullptr;
  if (ulFolderType != FOLDER_GENERIC) return MAPI_E_NO_SUPPORT;
  if (lpInterface && *lpInterface != IID_IMAPIFolder && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  std::u16string name = TextArg(lpszFolderName, ulFlags);
  std::u16string comment = TextArg(lpszFolderComment, ulFlags);
  if (name.empty()) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, CreateFolder);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  // Names are compared without regard to case among the direct subfolders. With OPEN_IF_EXISTS a
  // match is opened as it stands: the comment argument is ignored and no event is raised. The
  // search runs before BeginWrite, so its early returns leave no transaction open.
  for (Node* f : store_->Children(node_, Kind::Folder)) {
    if (win32::EqualsNoCase(GetString(f->props, PR_DISPLAY_NAME_W), name)) {
      if (!(ulFlags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
      *lppFolder = new FolderObj(store_, session_, mailbox_, f->id, true);
      return S_OK;
    }
  }
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  Node& f = store_->Create(Kind::Folder, node_);
  Put(f.props, StringProp(PR_DISPLAY_NAME_W, name));
  Put(f.props, StringProp(PR_CONTAINER_CLASS_W, u"IPF.Note"));
  if (!comment.empty()) Put(f.props, StringProp(PR_COMMENT_W, comment));
  // The id is kept by value, so the code after the commit does not need the node reference.
  std::uint64_t id = f.id;
  Event ev;
  ev.type = fnevObjectCreated;
  ev.obj_type = MAPI_FOLDER;
  ev.eid = FolderEid(*store_, id);
  ev.parent = FolderEid(*store_, node_);
  store_->Raise(mailbox_, std::move(ev));
  hr = store_->Commit();
  if (FAILED(hr)) return hr;
  *lppFolder = new FolderObj(store_, session_, mailbox_, id, true);
  return fault_.result(S_OK);
}

// Moves one direct subfolder within the same mailbox and can rename it on the way; a call without
// FOLDER_MOVE is refused. The tests come before BeginWrite, so a refusal changes nothing.
HRESULT FolderObj::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID, LPVOID lpDestFolder,
                              LPTSTR lpszNewFolderName, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
  if (!lpEntryID || !lpDestFolder) return MAPI_E_INVALID_PARAMETER;
  if (!(ulFlags & FOLDER_MOVE)) return MAPI_E_NO_SUPPORT;
  auto* dest = dynamic_cast<FolderObj*>(static_cast<IMAPIFolder*>(lpDestFolder));
  if (!dest) return MAPI_E_INVALID_PARAMETER;
  std::u16string new_name = TextArg(lpszNewFolderName, ulFlags);
  QV_FAULT(kIface, CopyFolder);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  if (!store_->Get(dest->node_)) return MAPI_E_OBJECT_DELETED;
  if (dest->mailbox_ != mailbox_) return MAPI_E_NO_SUPPORT;
  EidKind kind;
  std::uint64_t mb = 0, id = 0;
  Node* f = ParseObjectEid(lpEntryID, cbEntryID, &kind, &mb, &id) ? store_->Get(id) : nullptr;
  if (!f || f->kind != Kind::Folder || f->parent != node_) return MAPI_E_NOT_FOUND;
  if (f->role != kRoleNone) return MAPI_E_NO_ACCESS;  // special folders stay where they are
  // Walks from the destination up to the top, where the parent id is 0. Meeting the moved folder
  // on the way means it would end up inside itself: moving A into A/B/C visits C, B and then A,
  // and fails. The destination being the folder itself is caught on the first step.
  for (std::uint64_t p = dest->node_; p; p = store_->Get(p) ? store_->Get(p)->parent : 0)
    if (p == id) return MAPI_E_FOLDER_CYCLE;
  // An empty new name keeps the present one, which must still be free in the destination.
  std::u16string name = new_name.empty() ? GetString(f->props, PR_DISPLAY_NAME_W) : new_name;
  // The folder itself is left out of the comparison, so it can be renamed in place when the
  // destination is its present parent.
  for (Node* other : store_->Children(dest->node_, Kind::Folder))
    if (other->id != id && win32::EqualsNoCase(GetString(other->props, PR_DISPLAY_NAME_W), name)) return MAPI_E_COLLISION;
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  Event ev;
  ev.type = fnevObjectMoved;
  ev.obj_type = MAPI_FOLDER;
  // Reparent keeps the node id, so the old and new entry ids are equal, whereas a moved message
  // gets a new one.
  ev.eid = ev.old_eid = FolderEid(*store_, id);
  ev.old_parent = FolderEid(*store_, node_);
  ev.parent = FolderEid(*store_, dest->node_);
  store_->Reparent(id, dest->node_);
  if (!new_name.empty()) Put(store_->Get(id)->props, StringProp(PR_DISPLAY_NAME_W, new_name));
  store_->Raise(mailbox_, std::move(ev));
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

}  // namespace mapi::detail
