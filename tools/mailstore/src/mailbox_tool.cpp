// The owner's view of a mailbox, through the MAPI layer: every change goes through the same
// calls a mail client makes, so the store raises the notifications that watchers rely on.
#include "mailstore/mailbox_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "mapi/embedded_store.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mailstore {

namespace {

// The low 16 bits of a property tag give its type: 0x001F is a Unicode string and 0x0003 a 32-bit
// integer. The marker therefore holds text, compared with "VOICE" below, and the id holds a
// number.
constexpr ULONG kVoiceMarker = 0x6810001F;
constexpr ULONG kVoiceMailId = 0x68110003;

// Takes over one reference and releases it when the scope ends. A method that must hand its object
// to the caller uses a plain pointer instead, or adds a reference first as OpenFolder does.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Frees a whole row set at the end of the scope. Property values and the strings or binaries they
// point to live inside it, so whatever must outlast the scope has to be copied.
struct Rows {
  LPSRowSet p = nullptr;
  ~Rows() { FreeProws(p); }
};

// Frees the array that GetProps allocates. The strings and binaries of the values belong to the
// same allocation, so they are gone together with it.
struct Buffer {
  void* p = nullptr;
  ~Buffer() { MAPIFreeBuffer(p); }
};

std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Reading as unsigned char keeps the shift from giving a negative index for bytes of 0x80 and
  // above; 0xA7 yields index 10, then 7, hence "A7".
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string Quoted(const std::string& text) {
  std::string s;
  s.reserve(text.size() + 2);
  s.push_back('"');
  s.append(text);
  s.push_back('"');
  return s;
}

// Picks the union member by the type in the low half of the tag, since reading another member
// would misread the value. Types without a case print only their type code.
std::string ValueText(const SPropValue& v) {
  char buf[64];
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG: std::snprintf(buf, sizeof buf, "%d", v.Value.l); return buf;
    case PT_I2: std::snprintf(buf, sizeof buf, "%d", v.Value.i); return buf;
    case PT_BOOLEAN: return v.Value.b ? "true" : "false";
    case PT_ERROR: std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(v.Value.err)); return buf;
    case PT_UNICODE: return Quoted(win32::ToUtf8(v.Value.lpszW ? v.Value.lpszW : u""));
    case PT_STRING8: return Quoted(v.Value.lpszA ? v.Value.lpszA : "");
    // Shows the length and at most the first 32 bytes: 40 bytes give "40 bytes", a space, 64 hex
    // digits and "...". An empty value gives just "0 bytes".
    case PT_BINARY: {
      std::string s = std::to_string(v.Value.bin.cb);
      s.append(" bytes");
      if (v.Value.bin.cb) {
        s.push_back(' ');
        s.append(Hex(v.Value.bin.lpb, std::min<ULONG>(v.Value.bin.cb, 32)));
        if (v.Value.bin.cb > 32) s.append("...");
      }
      return s;
    }
    case PT_SYSTIME: {
      // A FILETIME counts units of 100 ns from 1601. Dividing by 10000000 gives seconds, and
      // 11644473600 is the number of seconds from 1601 to 1970, so 116444736000000000 becomes 0
      // and prints as 1970-01-01 00:00:00 UTC.
      ULONGLONG t = (static_cast<ULONGLONG>(v.Value.ft.dwHighDateTime) << 32) | v.Value.ft.dwLowDateTime;
      time_t secs = static_cast<time_t>(t / 10000000ULL - 11644473600ULL);
      struct tm tm {};
      gmtime_r(&secs, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
      return buf;
    }
    default: std::snprintf(buf, sizeof buf, "(type 0x%04X)", PROP_TYPE(v.ulPropTag)); return buf;
  }
}

// Compares the whole tag, type included. A property reported as an error carries PT_ERROR in its
// tag and so is not found, which lets callers read the value of a hit without checking its type.
const SPropValue* FindProp(const SPropValue* vals, ULONG n, ULONG tag) {
  for (ULONG i = 0; i < n; ++i)
    if (vals[i].ulPropTag == tag) return &vals[i];
  return nullptr;
}

// Turns a missing property, an error column or a null string into empty text, so callers can pass
// the result of FindProp or a table column without a check.
std::u16string Text(const SPropValue* v) {
  if (!v) return {};
  if (PROP_TYPE(v->ulPropTag) == PT_UNICODE && v->Value.lpszW) return v->Value.lpszW;
  return {};
}

// The object type that OpenEntry reports is dropped. The caller must know from where the id came
// whether it names a folder or a message, because it downcasts the result on that basis.
HRESULT OpenById(IMsgStore* store, const std::string& eid, ULONG flags, IUnknown** out) {
  ULONG type = 0;
  return store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                          nullptr, flags, &type, out);
}

// The tag must be of binary type, as the value is read as such without a check. The bytes are
// copied because the property is freed here, and any result but S_OK gives an empty string.
std::string BinaryProp(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (HrGetOneProp(obj, tag, &v) != S_OK) return {};
  std::string s(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
  MAPIFreeBuffer(v);
  return s;
}

// Display names and entry ids of a folder's subfolders, in table order.
HRESULT Subfolders(IMAPIFolder* folder, std::vector<std::pair<std::u16string, std::string>>* out) {
  Held<IMAPITable> table;
  HRESULT hr = folder->GetHierarchyTable(MAPI_UNICODE, &table.p);
  if (FAILED(hr)) return hr;
  SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
  Rows rows;
  hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < rows.p->cRows; ++i) {
    const SPropValue* v = rows.p->aRow[i].lpProps;
    // Table columns keep the order of the requested tags, so v[0] is the name and v[1] the id.
    // Both are copied, as rows frees them on return. Entries are appended to *out, so callers pass
    // an empty vector.
    out->emplace_back(Text(&v[0]), std::string(reinterpret_cast<const char*>(v[1].Value.bin.lpb), v[1].Value.bin.cb));
  }
  return S_OK;
}

}  // namespace

// The reference from OpenOwnerStore passes to the new object, whose destructor releases it. On
// failure *out is left as it was.
HRESULT MailboxTool::Open(const std::u16string& owner, std::unique_ptr<MailboxTool>* out) {
  IMsgStore* store = nullptr;
  HRESULT hr = mapi::embedded::OpenOwnerStore(owner, &store);
  if (FAILED(hr)) return hr;
  out->reset(new MailboxTool(store));
  return S_OK;
}

MailboxTool::MailboxTool(IMsgStore* store) : store_(store) {}
MailboxTool::~MailboxTool() { store_->Release(); }

// Walks from the top of the visible folder tree, one path segment at a time, matching names
// without regard to case and taking the first match. Empty segments are skipped, so "" gives the
// top itself and "/Inbox//Old/" is the same as "Inbox/Old". On success the caller owns the
// reference in *out.
HRESULT MailboxTool::OpenFolder(const std::u16string& path, IMAPIFolder** out) {
  std::string eid = BinaryProp(store_, PR_IPM_SUBTREE_ENTRYID);
  if (eid.empty()) return MAPI_E_NOT_FOUND;
  Held<IUnknown> unk;
  HRESULT hr = OpenById(store_, eid, MAPI_MODIFY, &unk.p);
  if (FAILED(hr)) return hr;
  IMAPIFolder* folder = static_cast<IMAPIFolder*>(unk.p);
  // unk releases its reference at the end of the method, while the loop releases folder at each
  // level. The extra reference keeps the two from dropping the same one.
  folder->AddRef();
  size_t start = 0;
  while (start < path.size()) {
    // For "Inbox/Old" the first pass finds the slash at 5, takes "Inbox" and sets start to 6. The
    // second finds none, takes "Old" and sets start to the length, 9, which ends the loop.
    size_t end = path.find(u'/', start);
    std::u16string part = path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    start = end == std::u16string::npos ? path.size() : end + 1;
    if (part.empty()) continue;
    std::vector<std::pair<std::u16string, std::string>> subs;
    hr = Subfolders(folder, &subs);
    folder->Release();
    if (FAILED(hr)) return hr;
    // Null marks that no child has matched yet. The old folder is already released, so the pointer
    // must not be used again before the loop below replaces it.
    folder = nullptr;
    for (auto& [name, id] : subs) {
      if (!win32::EqualsNoCase(name, part)) continue;
      IUnknown* next = nullptr;
      hr = OpenById(store_, id, MAPI_MODIFY, &next);
      if (FAILED(hr)) return hr;
      folder = static_cast<IMAPIFolder*>(next);
      break;
    }
    if (!folder) return MAPI_E_NOT_FOUND;
  }
  *out = folder;
  return S_OK;
}

// Lists each folder below the top, but not the top itself, with a path that OpenFolder accepts.
HRESULT MailboxTool::Folders(std::vector<FolderEntry>* out) {
  Held<IMAPIFolder> top;
  HRESULT hr = OpenFolder(u"", &top.p);
  if (FAILED(hr)) return hr;
  // Depth first, in table order.
  std::vector<std::pair<std::u16string, std::string>> pending;
  std::vector<std::pair<std::u16string, std::string>> subs;
  if (FAILED(hr = Subfolders(top.p, &subs))) return hr;
  // The stack is popped from the back, so siblings are pushed in reverse to come out in table
  // order. With A and B at the top and A1 inside A, it holds B, A; popping A pushes A1, and the
  // output is A, A/A1, B.
  pending.assign(subs.rbegin(), subs.rend());
  while (!pending.empty()) {
    // This has to be a copy, since pop_back destroys the element it came from and the path is
    // still needed for the children.
    auto [path, id] = pending.back();
    pending.pop_back();
    Held<IUnknown> unk;
    if (FAILED(hr = OpenById(store_, id, 0, &unk.p))) return hr;
    auto* folder = static_cast<IMAPIFolder*>(unk.p);
    SizedSPropTagArray(2, tags) = {2, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
    ULONG n = 0;
    Buffer vals;
    if (FAILED(hr = folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n,
                                     reinterpret_cast<LPSPropValue*>(&vals.p))))
      return hr;
    auto* v = static_cast<LPSPropValue>(vals.p);
    out->push_back({path, static_cast<ULONG>(v[0].Value.l), static_cast<ULONG>(v[1].Value.l)});
    std::vector<std::pair<std::u16string, std::string>> children;
    if (FAILED(hr = Subfolders(folder, &children))) return hr;
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(path + u"/" + it->first, it->second);
  }
  return S_OK;
}

HRESULT MailboxTool::CreateFolder(const std::u16string& parent, const std::u16string& name) {
  Held<IMAPIFolder> folder;
  HRESULT hr = OpenFolder(parent, &folder.p);
  if (FAILED(hr)) return hr;
  // CreateFolder also returns the new folder opened. It is not used, but the reference has to be
  // released.
  Held<IMAPIFolder> created;
  return folder->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name.c_str()), nullptr, nullptr, MAPI_UNICODE,
                              &created.p);
}

// In MAPI a folder is moved by a call on its parent, so the parent path is cut off at the last
// slash: "Deleted Items/Saved" gives "Deleted Items", and "Saved" gives "", the top. All three
// folders are opened before anything changes. The null name argument keeps the folder's name, and
// without FOLDER_MOVE the call would copy.
HRESULT MailboxTool::MoveFolder(const std::u16string& path, const std::u16string& to) {
  size_t slash = path.rfind(u'/');
  std::u16string parent_path = slash == std::u16string::npos ? u"" : path.substr(0, slash);
  Held<IMAPIFolder> folder, parent, dest;
  HRESULT hr = OpenFolder(path, &folder.p);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = OpenFolder(parent_path, &parent.p))) return hr;
  if (FAILED(hr = OpenFolder(to, &dest.p))) return hr;
  std::string eid = BinaryProp(folder.p, PR_ENTRYID);
  return parent->CopyFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr, dest.p,
                            nullptr, 0, nullptr, FOLDER_MOVE);
}

// A message number is its 1-based row in the contents table. List numbers the same table, also
// unsorted, so the two agree as long as the folder does not change in between; after a move or
// delete, later rows may have new numbers.
HRESULT MailboxTool::MessageId(IMAPIFolder* folder, size_t number, std::string* eid) {
  Held<IMAPITable> table;
  HRESULT hr = folder->GetContentsTable(MAPI_UNICODE, &table.p);
  if (FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
  Rows rows;
  hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p);
  if (FAILED(hr)) return hr;
  // Zero is refused here as well, which keeps number - 1 below from wrapping around.
  if (number < 1 || number > rows.p->cRows) return MAPI_E_NOT_FOUND;
  const SBinary& b = rows.p->aRow[number - 1].lpProps[0].Value.bin;
  eid->assign(reinterpret_cast<const char*>(b.lpb), b.cb);
  return S_OK;
}

// Resolves the folder, then the number, then opens the message for modification, because SetRead
// changes it. The caller owns the reference in *out. The downcast holds because the id was taken
// from a contents table.
HRESULT MailboxTool::OpenMessage(const std::u16string& folder_path, size_t number, IMessage** out) {
  Held<IMAPIFolder> folder;
  HRESULT hr = OpenFolder(folder_path, &folder.p);
  if (FAILED(hr)) return hr;
  std::string eid;
  if (FAILED(hr = MessageId(folder.p, number, &eid))) return hr;
  IUnknown* unk = nullptr;
  if (FAILED(hr = OpenById(store_, eid, MAPI_MODIFY, &unk))) return hr;
  *out = static_cast<IMessage*>(unk);
  return S_OK;
}

HRESULT MailboxTool::List(const std::u16string& folder_path, std::vector<MessageSummary>* out) {
  Held<IMAPIFolder> folder;
  HRESULT hr = OpenFolder(folder_path, &folder.p);
  if (FAILED(hr)) return hr;
  Held<IMAPITable> table;
  if (FAILED(hr = folder->GetContentsTable(MAPI_UNICODE, &table.p))) return hr;
  // The indexes into v below follow this order, so a column added anywhere but at the end shifts
  // them.
  SizedSPropTagArray(5, cols) = {5, {PR_SUBJECT_W, PR_SENDER_NAME_W, PR_MESSAGE_FLAGS, kVoiceMarker, kVoiceMailId}};
  Rows rows;
  hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < rows.p->cRows; ++i) {
    const SPropValue* v = rows.p->aRow[i].lpProps;
    MessageSummary s;
    s.number = i + 1;
    s.subject = Text(&v[0]);
    s.sender = Text(&v[1]);
    // A message may lack any of these properties, and its column then carries an error type. The
    // flags fall back to 0, which means unread and without attachments, and the voice mail id is
    // set only if it is a number.
    LONG flags = PROP_TYPE(v[2].ulPropTag) == PT_LONG ? v[2].Value.l : 0;
    s.read = flags & MSGFLAG_READ;
    s.has_attachments = flags & MSGFLAG_HASATTACH;
    s.voice_mail = Text(&v[3]) == u"VOICE";
    if (PROP_TYPE(v[4].ulPropTag) == PT_LONG) s.voice_mail_id = v[4].Value.l;
    out->push_back(std::move(s));
  }
  return S_OK;
}

HRESULT MailboxTool::Show(const std::u16string& folder, size_t number, MessageDetail* out) {
  Held<IMessage> msg;
  HRESULT hr = OpenMessage(folder, number, &msg.p);
  if (FAILED(hr)) return hr;
  ULONG n = 0;
  Buffer vals;
  // A null tag list asks for all properties of the message. The summary is then picked out of that
  // one array with FindProp, and the whole of it is also printed tag by tag.
  hr = msg->GetProps(nullptr, MAPI_UNICODE, &n, reinterpret_cast<LPSPropValue*>(&vals.p));
  if (FAILED(hr)) return hr;
  auto* v = static_cast<LPSPropValue>(vals.p);
  out->summary.number = number;
  out->summary.subject = Text(FindProp(v, n, PR_SUBJECT_W));
  out->summary.sender = Text(FindProp(v, n, PR_SENDER_NAME_W));
  const SPropValue* flags = FindProp(v, n, PR_MESSAGE_FLAGS);
  out->summary.read = flags && (flags->Value.l & MSGFLAG_READ);
  out->summary.has_attachments = flags && (flags->Value.l & MSGFLAG_HASATTACH);
  out->summary.voice_mail = Text(FindProp(v, n, kVoiceMarker)) == u"VOICE";
  if (const SPropValue* id = FindProp(v, n, kVoiceMailId)) out->summary.voice_mail_id = id->Value.l;
  out->body = Text(FindProp(v, n, PR_BODY_W));
  for (ULONG i = 0; i < n; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08X", v[i].ulPropTag);
    out->properties.emplace_back(tag, ValueText(v[i]));
  }
  Held<IMAPITable> recips;
  // A failure to read the recipients only leaves them out of the result, whereas one in the
  // attachment table below makes the whole call fail.
  if (SUCCEEDED(msg->GetRecipientTable(MAPI_UNICODE, &recips.p))) {
    SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
    Rows rows;
    if (SUCCEEDED(HrQueryAllRows(recips.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p)))
      for (ULONG i = 0; i < rows.p->cRows; ++i)
        out->recipients.push_back(Text(&rows.p->aRow[i].lpProps[0]) + u" <" + Text(&rows.p->aRow[i].lpProps[1]) + u">");
  }
  Held<IMAPITable> atts;
  if (FAILED(hr = msg->GetAttachmentTable(MAPI_UNICODE, &atts.p))) return hr;
  SizedSPropTagArray(4, acols) = {4, {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W, PR_ATTACH_MIME_TAG_W, PR_ATTACH_SIZE}};
  Rows rows;
  if (FAILED(hr = HrQueryAllRows(atts.p, reinterpret_cast<LPSPropTagArray>(&acols), nullptr, nullptr, 0, &rows.p)))
    return hr;
  for (ULONG i = 0; i < rows.p->cRows; ++i) {
    const SPropValue* a = rows.p->aRow[i].lpProps;
    // The number is the one OpenAttach expects, so what show prints can be given to SaveAttachment
    // unchanged.
    out->attachments.push_back({static_cast<ULONG>(a[0].Value.l), Text(&a[1]), Text(&a[2]),
                                PROP_TYPE(a[3].ulPropTag) == PT_LONG ? static_cast<size_t>(a[3].Value.l) : 0});
  }
  return S_OK;
}

HRESULT MailboxTool::SaveAttachment(const std::u16string& folder, size_t number, ULONG attachment,
                                    const std::string& path) {
  Held<IMessage> msg;
  HRESULT hr = OpenMessage(folder, number, &msg.p);
  if (FAILED(hr)) return hr;
  Held<IAttach> att;
  if (FAILED(hr = msg->OpenAttach(attachment, nullptr, 0, &att.p))) return hr;
  Held<IUnknown> unk;
  // Asking for IID_IStream makes the returned object a stream, which is what allows the downcast
  // below, and lets the data be copied in pieces instead of loaded whole.
  if (FAILED(hr = att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &unk.p))) return hr;
  auto* stream = static_cast<IStream*>(unk.p);
  // The file is opened only after the message, the attachment and its stream were found, because
  // O_TRUNC would otherwise empty an existing file for a request that cannot succeed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return MAPI_E_DISK_ERROR;
  char buf[65536];
  for (;;) {
    ULONG got = 0;
    if (FAILED(hr = stream->Read(buf, sizeof buf, &got))) break;
    if (got == 0) break;
    // write may take fewer bytes than it was offered, so the rest is offered again until the block
    // is out. An attachment of 100000 bytes read in full blocks passes as 65536 and then 34464
    // bytes, and a read of 0 ends the copy.
    for (ULONG done = 0; done < got;) {
      ssize_t w = ::write(fd, buf + done, got - done);
      if (w <= 0) {
        ::close(fd);
        return MAPI_E_DISK_ERROR;
      }
      done += static_cast<ULONG>(w);
    }
  }
  // Some write errors show up only on close, so its result counts too. An earlier read error is
  // kept in preference to it.
  if (::close(fd) != 0 && SUCCEEDED(hr)) hr = MAPI_E_DISK_ERROR;
  return hr;
}

// With flags of 0 SetReadFlag marks the message read; CLEAR_READ_FLAG marks it unread.
HRESULT MailboxTool::SetRead(const std::u16string& folder, size_t number, bool read) {
  Held<IMessage> msg;
  HRESULT hr = OpenMessage(folder, number, &msg.p);
  if (FAILED(hr)) return hr;
  return msg->SetReadFlag(read ? 0 : CLEAR_READ_FLAG);
}

HRESULT MailboxTool::Move(const std::u16string& folder_path, size_t number, const std::u16string& to) {
  Held<IMAPIFolder> from, dest;
  HRESULT hr = OpenFolder(folder_path, &from.p);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = OpenFolder(to, &dest.p))) return hr;
  std::string eid;
  if (FAILED(hr = MessageId(from.p, number, &eid))) return hr;
  // bin and list only point at the bytes of eid, so eid must stay alive and unchanged until
  // CopyMessages returns. MESSAGE_MOVE is what makes the call a move and not a copy.
  SBinary bin{static_cast<ULONG>(eid.size()), reinterpret_cast<LPBYTE>(eid.data())};
  ENTRYLIST list{1, &bin};
  return from->CopyMessages(&list, nullptr, dest.p, 0, nullptr, MESSAGE_MOVE);
}

// Works like Move, except that the target is found through the store's PR_IPM_WASTEBASKET_ENTRYID
// property and not by a folder name, so it does not depend on what that folder is called.
HRESULT MailboxTool::MoveToDeletedItems(const std::u16string& folder_path, size_t number) {
  Held<IMAPIFolder> from;
  HRESULT hr = OpenFolder(folder_path, &from.p);
  if (FAILED(hr)) return hr;
  Held<IUnknown> dest;
  if (FAILED(hr = OpenById(store_, BinaryProp(store_, PR_IPM_WASTEBASKET_ENTRYID), MAPI_MODIFY, &dest.p))) return hr;
  std::string eid;
  if (FAILED(hr = MessageId(from.p, number, &eid))) return hr;
  SBinary bin{static_cast<ULONG>(eid.size()), reinterpret_cast<LPBYTE>(eid.data())};
  ENTRYLIST list{1, &bin};
  return from->CopyMessages(&list, nullptr, static_cast<IMAPIFolder*>(dest.p), 0, nullptr, MESSAGE_MOVE);
}

// Removes the message from its folder directly, without a stop in Deleted Items. The watcher
// therefore gets a delete event here, where trash gives a move event.
HRESULT MailboxTool::Delete(const std::u16string& folder_path, size_t number) {
  Held<IMAPIFolder> folder;
  HRESULT hr = OpenFolder(folder_path, &folder.p);
  if (FAILED(hr)) return hr;
  std::string eid;
  if (FAILED(hr = MessageId(folder.p, number, &eid))) return hr;
  SBinary bin{static_cast<ULONG>(eid.size()), reinterpret_cast<LPBYTE>(eid.data())};
  ENTRYLIST list{1, &bin};
  return folder->DeleteMessages(&list, 0, nullptr, 0);
}

}  // namespace mailstore
