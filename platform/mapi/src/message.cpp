// IMessage: properties, recipients and attachments are edited in this object and written to
// the store in one transaction by SaveChanges; SubmitMessage saves and delivers a copy to the
// receive folder of each recipient's mailbox.
#include <algorithm>

#include "entryid.h"
#include "objects.h"
#include "win32/strings.h"

namespace mapi::detail {

// Defined with the folder code; ReadProps uses it so that a message reports the same ids as its
// row in a contents table.
PropMap MessageRowOf(Store& store, Node& msg);

// Queues two events for a delivered message: its creation in the inbox, then the new mail notice
// with its flags and class. The message node must exist, since it is read without a test, and its
// final flags must already be set, because the notice copies them.
void RaiseDelivered(Store& store, std::uint64_t mailbox, std::uint64_t message, std::uint64_t inbox) {
  Node* m = store.Get(message);
  Event created;
  created.type = fnevObjectCreated;
  created.obj_type = MAPI_MESSAGE;
  created.eid = MessageEid(store, message);
  created.parent = FolderEid(store, inbox);
  // Copied before created is moved into Raise below, which gives both events the same entry ids.
  Event mail = created;
  mail.type = fnevNewMail;
  mail.obj_type = 0;
  mail.msg_flags = static_cast<ULONG>(GetLong(m->props, PR_MESSAGE_FLAGS));
  mail.msg_class = GetString(m->props, PR_MESSAGE_CLASS_W);
  store.Raise(mailbox, std::move(created));
  store.Raise(mailbox, std::move(mail));
}

namespace {
constexpr const char* kIface = "IMessage";

// Turns changed property ids back into full tags for an event. An id that is no longer in props
// was deleted, so its type is unknown and it is reported as PT_NULL.
std::vector<ULONG> TagsOf(const PropMap& props, const std::set<ULONG>& ids) {
  std::vector<ULONG> tags;
  for (ULONG id : ids) {
    auto it = props.find(id);
    tags.push_back(it != props.end() ? it->second.tag : PROP_TAG(PT_NULL, id));
  }
  return tags;
}

// Adds the values that follow from the attachment's place and content. The size is the length of
// the data alone, so 1500 bytes of data give 1500 whatever the other properties hold, and num
// replaces a stored number.
PropMap AttachRow(const PropMap& props, ULONG num) {
  PropMap p = props;
  Put(p, LongProp(PR_ATTACH_NUM, static_cast<LONG>(num)));
  Put(p, LongProp(PR_ATTACH_SIZE, static_cast<LONG>(GetBinary(props, PR_ATTACH_DATA_BIN).size())));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_ATTACH));
  return p;
}
}  // namespace

MessageObj::MessageObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, std::uint64_t folder,
                       std::uint64_t node, bool writable)
    : PropImpl(std::move(store), kIface), session_(std::move(session)), mailbox_(mailbox), folder_(folder), node_(node),
      writable_(writable) {
  // Node id 0 means a message that is not in the store yet. It starts with flags 0x09, unsent and
  // read, and each of these defaults counts as a change.
  if (node_) {
    Load();
  } else {
    Put(props_, LongProp(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_READ));
    Put(props_, StringProp(PR_MESSAGE_CLASS_W, u"IPM.Note"));
    Put(props_, TimeProp(PR_CREATION_TIME, Now()));
    for (auto& [id, p] : props_) changed_.insert(id);
  }
}

// Replaces the object's state with what the store holds, dropping unsaved edits. If the node is
// gone, the state stays as it was.
void MessageObj::Load() {
  Node* n = store_->Get(node_);
  if (!n) return;
  props_ = n->props;
  recipients_.clear();
  attachments_.clear();
  next_attach_ = 0;
  for (Node* r : store_->Children(node_, Kind::Recipient)) recipients_.push_back(r->props);
  for (Node* a : store_->Children(node_, Kind::Attachment)) {
    ULONG num = static_cast<ULONG>(GetLong(a->props, PR_ATTACH_NUM));
    auto props = std::make_shared<PropMap>();
    // A failed read is recorded in loaded_, and the loop goes on with the remaining attachments.
    if (!store_->FullProps(*a, props.get())) loaded_ = false;
    attachments_[num] = std::move(props);
    // New numbers start above the highest one in use and gaps are not filled: with attachments 0
    // and 3 the next is 4.
    next_attach_ = std::max(next_attach_, num + 1);
  }
  changed_.clear();
  recipients_changed_ = attachments_changed_ = false;
}

HRESULT MessageObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMessage || riid == IID_IMAPIProp) {
    *ppv = static_cast<IMessage*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT MessageObj::Usable() {
  // Tested first because a successful submit erases the original node; otherwise the caller would
  // get MAPI_E_OBJECT_DELETED instead of MAPI_E_SUBMITTED.
  if (submitted_) return MAPI_E_SUBMITTED;
  HRESULT hr = MailboxUsable(*store_, mailbox_);
  if (FAILED(hr)) return hr;
  if (node_ && !store_->Get(node_)) return MAPI_E_OBJECT_DELETED;
  // An unsaved message has no node to check, but it needs its folder to still be there for the
  // first save.
  if (!node_ && !store_->Get(folder_)) return MAPI_E_OBJECT_DELETED;
  return S_OK;
}

// Shows the object's own state, unsaved edits included. An unsaved message therefore has no entry
// id, parent, record key or instance key from the store. For a saved one the node is dereferenced
// without a test, so Usable must have passed under the same lock.
HRESULT MessageObj::ReadProps(PropMap* out) {
  PropMap p = props_;
  if (node_) {
    Node* n = store_->Get(node_);
    PropMap row = MessageRowOf(*store_, *n);
    for (ULONG tag : {PR_ENTRYID, PR_PARENT_ENTRYID, PR_RECORD_KEY, PR_INSTANCE_KEY})
      Put(p, row[PROP_ID(tag)]);
  }
  Put(p, BinaryProp(PR_STORE_ENTRYID, StoreEidOf(*store_, mailbox_)));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_MESSAGE));
  // Comes from the attachments in memory and not from the store's row, which would miss those
  // saved to this message but not yet written.
  Put(p, BoolProp(PR_HASATTACH, !attachments_.empty()));
  LONG flags = GetLong(p, PR_MESSAGE_FLAGS);
  if (!attachments_.empty()) flags |= MSGFLAG_HASATTACH;
  else flags &= ~static_cast<LONG>(MSGFLAG_HASATTACH);
  Put(p, LongProp(PR_MESSAGE_FLAGS, flags));
  *out = std::move(p);
  return S_OK;
}

// Edits only this object; the store changes at the next save. The ids collected in changed_ tell
// WriteThrough what to write, and an id that is there but not in props_ stands for a deletion.
HRESULT MessageObj::WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  for (auto& p : set) {
    // The tag is read before the property is moved into the map on the next line.
    changed_.insert(PROP_ID(p.tag));
    Put(props_, std::move(p));
  }
  for (ULONG t : del) {
    changed_.insert(PROP_ID(t));
    props_.erase(PROP_ID(t));
  }
  return S_OK;
}

// Writes the object's state to the store, creating the node first if there is none. The caller
// must have opened a transaction and must commit or abandon it, as DoSave and SubmitMessage do.
// Properties are merged by id, while recipients and attachments are rewritten as whole sets when
// their flag is set. Last come the event and the reset of the change marks.
HRESULT MessageObj::WriteThrough(std::uint64_t* node) {
  bool created = false;
  if (!node_) {
    Node& n = store_->Create(Kind::Message, folder_);
    node_ = n.id;
    created = true;
    // A new node has no children yet, so both sets must be written whether or not they were
    // edited.
    recipients_changed_ = attachments_changed_ = true;
  }
  Node* n = store_->Get(node_);
  Put(props_, TimeProp(PR_LAST_MODIFICATION_TIME, Now()));
  if (created) {
    n->props = props_;
  } else {
    // Only what this object changed is written: changes made meanwhile through other objects
    // (the owner marking the message read, say) stay.
    for (ULONG id : changed_) {
      auto it = props_.find(id);
      if (it != props_.end()) n->props[id] = it->second;
      else n->props.erase(id);
    }
    // The modification time is not in changed_, so it needs its own write. It has to come before
    // props_ is refreshed from the node, or the refresh would bring back the old time.
    Put(n->props, props_[PROP_ID(PR_LAST_MODIFICATION_TIME)]);
    props_ = n->props;
  }
  store_->Touch(node_);
  // The rows are erased and created again, so recipient nodes get new ids with each such save.
  // That is why a recipient is identified by PR_ROWID and not by its node.
  if (recipients_changed_) {
    for (Node* r : store_->Children(node_, Kind::Recipient)) store_->Erase(r->id);
    for (auto& r : recipients_) store_->Create(Kind::Recipient, node_).props = r;
  }
  if (attachments_changed_) {
    for (Node* a : store_->Children(node_, Kind::Attachment)) store_->Erase(a->id);
    for (auto& [num, a] : attachments_) {
      Node& an = store_->Create(Kind::Attachment, node_);
      // Large values (the data) are written from this object's copy, not copied into the model.
      for (auto& [pid, p] : *a) {
        // Lend receives a pointer to the value inside the map that attachments_ holds, so that map
        // must stay unchanged for as long as the store reads from it. AttachObj::Mutable helps by
        // copying a shared map before an edit. The attachment number is kept out of this path and
        // stays in the node.
        if (p.data.size() >= Store::kLargeValue && pid != PROP_ID(PR_ATTACH_NUM)) store_->Lend(an.id, &p);
        else an.props.emplace(pid, p);
      }
      // The map key decides the number and replaces one that came with the properties.
      Put(an.props, LongProp(PR_ATTACH_NUM, static_cast<LONG>(num)));
    }
  }
  Event ev;
  ev.obj_type = MAPI_MESSAGE;
  ev.eid = MessageEid(*store_, node_);
  ev.parent = FolderEid(*store_, folder_);
  if (created) {
    ev.type = fnevObjectCreated;
    store_->Raise(mailbox_, std::move(ev));
  } else if (!changed_.empty() || recipients_changed_ || attachments_changed_) {
    ev.type = fnevObjectModified;
    ev.tags = TagsOf(props_, changed_);
    if (attachments_changed_) {
      // PR_HASATTACH is computed and never enters changed_ through an attachment edit, so it is
      // added here to tell listeners that it may have changed.
      ev.tags.push_back(PR_HASATTACH);
    }
    store_->Raise(mailbox_, std::move(ev));
  }
  changed_.clear();
  recipients_changed_ = attachments_changed_ = false;
  *node = node_;
  return S_OK;
}

// Runs WriteThrough in a transaction of its own. Once BeginWrite has succeeded, each way out goes
// through Abandon or Commit.
HRESULT MessageObj::DoSave(ULONG) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  std::uint64_t id = 0;
  hr = WriteThrough(&id);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  return store_->Commit();
}

HRESULT MessageObj::GetAttachmentTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT(kIface, GetAttachmentTable);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  // The table shows the attachments as they are now, including those the message has not saved,
  // and later changes do not reach it. It holds its own copy of the rows and so does not need this
  // object.
  std::vector<PropMap> snapshot;
  for (auto& [num, a] : attachments_) snapshot.push_back(AttachRow(*a, num));
  RowSource source = [snapshot](std::vector<PropMap>* rows) -> HRESULT {
    *rows = snapshot;
    return S_OK;
  };
  return fault_.result(TableObj::Create(store_, std::move(source),
                                        {PR_ATTACH_NUM, PR_DISPLAY_NAME_W, PR_ATTACH_FILENAME_W, PR_ATTACH_SIZE},
                                        lppTable));
}

HRESULT MessageObj::OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) {
  if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  if (lpInterface && *lpInterface != IID_IAttachment && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT(kIface, OpenAttach);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  auto it = attachments_.find(ulAttachmentNum);
  if (it == attachments_.end()) return MAPI_E_NOT_FOUND;
  // Asking for write access on a read-only message is not an error here; the attachment is opened
  // read-only.
  bool writable = writable_ && (ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS));
  *lppAttach = new AttachObj(store_, this, ulAttachmentNum, it->second, writable);
  return fault_.result(S_OK);
}

HRESULT MessageObj::CreateAttach(LPCIID lpInterface, ULONG, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) {
  if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  if (lpInterface && *lpInterface != IID_IAttachment && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT(kIface, CreateAttach);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  // The number is used up at once, but the attachment joins the message only when it is saved. If
  // attachment 1 is created and dropped, the next is still 2.
  ULONG num = next_attach_++;
  if (lpulAttachmentNum) *lpulAttachmentNum = num;
  *lppAttach = new AttachObj(store_, this, num, std::make_shared<PropMap>(), true);
  return fault_.result(S_OK);
}

// Called when an attachment is saved; adds it or replaces the one with the same number. The store
// sees it only when the message itself is saved.
void MessageObj::SaveAttachment(ULONG num, std::shared_ptr<PropMap> props) {
  attachments_[num] = std::move(props);
  attachments_changed_ = true;
}

HRESULT MessageObj::GetRecipientTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT(kIface, GetRecipientTable);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  // A fixed copy, as in GetAttachmentTable: later calls to ModifyRecipients do not change an open
  // table.
  std::vector<PropMap> snapshot = recipients_;
  RowSource source = [snapshot](std::vector<PropMap>* rows) -> HRESULT {
    *rows = snapshot;
    return S_OK;
  };
  return fault_.result(TableObj::Create(
      store_, std::move(source), {PR_ROWID, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE}, lppTable));
}

// Edits the list in memory, for the next save to write. Without an add, modify or remove flag, the
// given entries replace the whole list. The work is done on a copy, so an entry that fails halfway
// leaves the recipients as they were.
HRESULT MessageObj::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
  if (!lpMods) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, ModifyRecipients);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  // Collects the entry's values into a row. Values of type PT_ERROR stand for properties that
  // could not be read and are skipped; one that cannot be encoded fails the call.
  auto row_of = [](const ADRENTRY& e, PropMap* out) -> bool {
    for (ULONG i = 0; i < e.cValues; ++i) {
      StoredProp sp;
      if (PROP_TYPE(e.rgPropVals[i].ulPropTag) == PT_ERROR) continue;
      if (!EncodeProp(e.rgPropVals[i], &sp)) return false;
      Put(*out, std::move(sp));
    }
    return true;
  };
  LONG next_rowid = 0;
  // New rows are numbered above the highest row id in use: ids 0 and 2 give 3, so an id still in
  // the list is not handed out twice. A full replacement starts again at 0.
  for (auto& r : recipients_) next_rowid = std::max(next_rowid, GetLong(r, PR_ROWID) + 1);
  std::vector<PropMap> result = (ulFlags & (MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) ? recipients_
                                                                                                : std::vector<PropMap>{};
  if (!(ulFlags & (MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE))) next_rowid = 0;
  for (ULONG i = 0; i < lpMods->cEntries; ++i) {
    const ADRENTRY& e = lpMods->aEntries[i];
    if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
    PropMap row;
    if (!row_of(e, &row)) return MAPI_E_BAD_VALUE;
    if (ulFlags & (MODRECIP_MODIFY | MODRECIP_REMOVE)) {
      LONG rowid = GetLong(row, PR_ROWID, -1);
      auto pos = std::find_if(result.begin(), result.end(),
                              [rowid](const PropMap& r) { return GetLong(r, PR_ROWID, -1) == rowid; });
      if (pos == result.end()) return MAPI_E_NOT_FOUND;
      // Remove wins if both flags are given. A modify replaces the whole row, so properties
      // missing from the entry are lost.
      if (ulFlags & MODRECIP_REMOVE) result.erase(pos);
      else *pos = row;
      continue;
    }
    // Overrides a row id supplied by the caller, since later modify and remove calls find rows by
    // this number.
    Put(row, LongProp(PR_ROWID, next_rowid++));
    result.push_back(std::move(row));
  }
  recipients_ = std::move(result);
  recipients_changed_ = true;
  return fault_.result(S_OK);
}

// For a saved message the flag goes straight to the store in its own transaction, without waiting
// for SaveChanges and without writing the object's other edits.
HRESULT MessageObj::SetReadFlag(ULONG ulFlags) {
  QV_FAULT(kIface, SetReadFlag);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  LONG flags = GetLong(props_, PR_MESSAGE_FLAGS);
  LONG wanted = (ulFlags & CLEAR_READ_FLAG) ? (flags & ~static_cast<LONG>(MSGFLAG_READ)) : (flags | MSGFLAG_READ);
  if (!node_) {  // not saved yet: the flag goes with the next save
    Put(props_, LongProp(PR_MESSAGE_FLAGS, wanted));
    changed_.insert(PROP_ID(PR_MESSAGE_FLAGS));
    return fault_.result(S_OK);
  }
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  Node* n = store_->Get(node_);
  // Starts from the stored flags, which may have changed through another object since this one was
  // loaded.
  LONG stored = GetLong(n->props, PR_MESSAGE_FLAGS);
  LONG result = (ulFlags & CLEAR_READ_FLAG) ? (stored & ~static_cast<LONG>(MSGFLAG_READ)) : (stored | MSGFLAG_READ);
  // Only the read bit is taken over, so the other local flags survive. With 0x08 here and 0x10 in
  // the store, marking as read stores 0x11 and leaves 0x09 here.
  Put(props_, LongProp(PR_MESSAGE_FLAGS, (flags & ~static_cast<LONG>(MSGFLAG_READ)) | (result & MSGFLAG_READ)));
  // If the bit already has the wanted value, the message is not touched and no event is raised.
  if (result != stored) {
    Put(n->props, LongProp(PR_MESSAGE_FLAGS, result));
    store_->Touch(node_);
    Event ev;
    ev.type = fnevObjectModified;
    ev.obj_type = MAPI_MESSAGE;
    ev.eid = MessageEid(*store_, node_);
    ev.parent = FolderEid(*store_, n->parent);
    ev.tags = {PR_MESSAGE_FLAGS};
    store_->Raise(mailbox_, std::move(ev));
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

// Saves the message, delivers copies and disposes of the original in one transaction, so the
// events and changes belong to a single commit. The save has to come first, because the copies are
// made from the stored node and not from this object.
HRESULT MessageObj::SubmitMessage(ULONG) {
  QV_FAULT(kIface, SubmitMessage);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!writable_) return MAPI_E_NO_ACCESS;
  if (recipients_.empty()) return MAPI_E_NO_RECIPIENTS;
  hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  FILETIME now = Now();
  Put(props_, TimeProp(PR_CLIENT_SUBMIT_TIME, now));
  changed_.insert(PROP_ID(PR_CLIENT_SUBMIT_TIME));
  std::uint64_t id = 0;
  hr = WriteThrough(&id);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  // Each recipient's mailbox, once, by its address-book entry or its address.
  std::vector<std::uint64_t> targets;
  for (auto& r : recipients_) {
    Node* target = nullptr;
    std::string eid = GetBinary(r, PR_ENTRYID);
    std::uint64_t account = 0;
    std::u16string name, type, address;
    // Three ways to find the mailbox, in order: an address-book entry id, a one-off entry id that
    // carries the address, and the address properties when the entry id is neither, with the SMTP
    // address preferred.
    if (ParseMailUserEid(eid.data(), static_cast<ULONG>(eid.size()), &account)) {
      target = store_->Get(account);
      // The account id comes from the entry id and could name another kind of node, so only a
      // mailbox is accepted.
      if (target && target->kind != Kind::Mailbox) target = nullptr;
    } else if (ParseOneOffEid(eid.data(), static_cast<ULONG>(eid.size()), &name, &type, &address)) {
      target = store_->FindMailbox(address);
    } else {
      std::u16string addr = GetString(r, PR_SMTP_ADDRESS_W);
      if (addr.empty()) addr = GetString(r, PR_EMAIL_ADDRESS_W);
      if (!addr.empty()) target = store_->FindMailbox(addr);
    }
    // Someone listed both as To and as Cc gets a single copy.
    if (target && std::find(targets.begin(), targets.end(), target->id) == targets.end()) targets.push_back(target->id);
  }
  Node* sender = store_->Get(mailbox_);
  for (std::uint64_t mb : targets) {
    Node* inbox = store_->FindFolderByRole(mb, kRoleInbox);
    if (!inbox) continue;
    // Kept by value because creating the pending folder changes the store before the id is used
    // again.
    std::uint64_t inbox_id = inbox->id;
    // Mail for a server that cannot be reached waits in the mailbox's pending folder and is
    // delivered when the server is back.
    bool reachable = store_->Reachable(mb);
    std::uint64_t into = inbox_id;
    if (!reachable) {
      Node* pending = nullptr;
      for (Node* f : store_->Children(mb, Kind::Folder))
        if (f->role == kRolePending) pending = f;
      into = pending ? pending->id : store_->Create(Kind::Folder, mb, kRolePending).id;
    }
    std::uint64_t copy = store_->CopyTree(id, into);
    Node* c = store_->Get(copy);
    // This is an instruction for the sender's copy and must not travel with the mail.
    c->props.erase(PROP_ID(PR_DELETE_AFTER_SUBMIT));
    bool has_attach = !store_->Children(copy, Kind::Attachment).empty();
    // Sets the flags afresh instead of editing them, so the copy arrives unread and no longer
    // marked as unsent: 0x09 becomes 0x00, or 0x10 with attachments.
    Put(c->props, LongProp(PR_MESSAGE_FLAGS, has_attach ? MSGFLAG_HASATTACH : 0));
    Put(c->props, TimeProp(PR_MESSAGE_DELIVERY_TIME, now));
    Put(c->props, TimeProp(PR_CREATION_TIME, now));
    Put(c->props, StringProp(PR_SENDER_NAME_W, GetString(sender->props, PR_DISPLAY_NAME_W)));
    Put(c->props, StringProp(PR_SENDER_EMAIL_ADDRESS_W, GetString(sender->props, PR_SMTP_ADDRESS_W)));
    Put(c->props, BinaryProp(PR_SENDER_ENTRYID, MakeMailUserEid(mailbox_)));
    Put(c->props, StringProp(PR_SENT_REPRESENTING_NAME_W, GetString(sender->props, PR_DISPLAY_NAME_W)));
    // Comes last so that the notice sees the final flags. A copy placed in the pending folder
    // raises no event here.
    if (reachable) RaiseDelivered(*store_, mb, copy, inbox_id);
  }
  // The sender's copy: gone with PR_DELETE_AFTER_SUBMIT, else moved to Sent Items.
  Node* own = store_->Get(id);
  Event ev;
  ev.obj_type = MAPI_MESSAGE;
  // The old ids are taken now, before either branch erases the node.
  ev.old_eid = MessageEid(*store_, id);
  ev.old_parent = FolderEid(*store_, own->parent);
  Node* sent = store_->FindFolderByRole(mailbox_, kRoleSent);
  if (GetBool(own->props, PR_DELETE_AFTER_SUBMIT) || !sent) {
    ev.type = fnevObjectDeleted;
    ev.eid = ev.old_eid;
    ev.parent = ev.old_parent;
    // A deletion has no former place to report, so the ids move to the main fields and the old
    // ones are cleared.
    ev.old_eid.clear();
    ev.old_parent.clear();
    store_->Erase(id);
  } else {
    std::uint64_t moved = store_->CopyTree(id, sent->id);
    Node* m = store_->Get(moved);
    // Clears the unsent bit and sets the read bit, so 0x09 becomes 0x01 in Sent Items.
    Put(m->props, LongProp(PR_MESSAGE_FLAGS, (GetLong(m->props, PR_MESSAGE_FLAGS) & ~static_cast<LONG>(MSGFLAG_UNSENT)) |
                                                 MSGFLAG_READ));
    store_->Erase(id);
    ev.type = fnevObjectMoved;
    ev.eid = MessageEid(*store_, moved);
    ev.parent = FolderEid(*store_, sent->id);
  }
  store_->Raise(mailbox_, std::move(ev));
  hr = store_->Commit();
  if (FAILED(hr)) {
    node_ = 0;
    return hr;
  }
  // Set only after a successful commit; from then on Usable refuses further calls on this object.
  submitted_ = true;
  return fault_.result(S_OK);
}

// ---- attachments

AttachObj::AttachObj(std::shared_ptr<Store> store, MessageObj* message, ULONG num, std::shared_ptr<PropMap> props,
                     bool writable)
    : PropImpl(std::move(store), "IAttach"), message_(message), num_(num), props_(std::move(props)),
      writable_(writable) {
  // message_ is a plain pointer, so this reference keeps the message alive until the destructor
  // releases it. Saving the attachment would otherwise call into a deleted object.
  message_->AddRef();
}

AttachObj::~AttachObj() { message_->Release(); }

HRESULT AttachObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IAttachment || riid == IID_IMAPIProp) {
    *ppv = static_cast<IAttach*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Copy on write: while the message or another attachment object shares the map, an edit first
// makes a private copy, so unsaved changes stay invisible to them. A reference taken earlier may
// then point into the old map, so it should not be kept across calls.
PropMap& AttachObj::Mutable() {
  if (props_.use_count() > 1) props_ = std::make_shared<PropMap>(*props_);
  return *props_;
}

// Reads without copying the map or adding an entry. Missing data gives a static empty string, so
// the returned reference is valid in that case too.
const std::string& AttachObj::DataView() const {
  static const std::string kNone;
  auto it = props_->find(PROP_ID(PR_ATTACH_DATA_BIN));
  return it == props_->end() ? kNone : it->second.data;
}

std::string& AttachObj::Data() {
  // Indexing adds an empty entry if there is no data yet; its tag has to be set by hand.
  auto& p = Mutable()[PROP_ID(PR_ATTACH_DATA_BIN)];
  p.tag = PR_ATTACH_DATA_BIN;
  return p.data;
}

// Attachments are edited in memory; the message checks the store when it is saved.
HRESULT AttachObj::Usable() { return S_OK; }

HRESULT AttachObj::ReadProps(PropMap* out) {
  *out = AttachRow(*props_, num_);
  return S_OK;
}

HRESULT AttachObj::WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  PropMap& props = Mutable();
  for (auto& p : set) Put(props, std::move(p));
  for (ULONG t : del) props.erase(PROP_ID(t));
  return S_OK;
}

// After this the message and this object share one map again, so the next edit copies it and
// leaves the saved version alone.
HRESULT AttachObj::DoSave(ULONG) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  message_->SaveAttachment(num_, props_);  // shared, not copied
  return S_OK;
}

HRESULT CreateAttachStream(std::shared_ptr<Store> store, AttachObj* attach, bool writable, IStream** out);

// Opens the attachment data as a stream; other properties are refused. MAPI_CREATE counts as write
// access, supplies missing data and empties existing data. lpiid is read without a null test, so
// the caller must supply it.
HRESULT AttachObj::DoOpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (PROP_ID(ulPropTag) != PROP_ID(PR_ATTACH_DATA_BIN)) return MAPI_E_NO_SUPPORT;
  if (*lpiid != IID_IStream && *lpiid != IID_IUnknown) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  bool modify = (ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
  if (modify && !writable_) return MAPI_E_NO_ACCESS;
  bool exists = props_->count(PROP_ID(PR_ATTACH_DATA_BIN)) != 0;
  if (!exists && !(ulFlags & MAPI_CREATE)) return MAPI_E_NOT_FOUND;
  // Done only after the access checks, so a refused call does not lose data. The message keeps its
  // own version until the attachment is saved.
  if (ulFlags & MAPI_CREATE) Data().clear();
  IStream* stream = nullptr;
  HRESULT hr = CreateAttachStream(store_, this, modify, &stream);
  if (FAILED(hr)) return hr;
  *lppUnk = stream;
  return S_OK;
}

}  // namespace mapi::detail
