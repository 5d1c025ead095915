// The address book: one entry per account of the store (the organisation's directory), one-off
// entries, and name resolution.
#include <algorithm>

#include "entryid.h"
#include "objects.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {
constexpr const char* kIface = "IAddrBook";
constexpr LONG kDtMailUser = 0;

// Returns the whole string when the character is absent: both CORP\anna and anna give anna.
std::u16string AfterLast(const std::u16string& s, char16_t c) {
  size_t at = s.rfind(c);
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

// The accounts a text names, at most two (enough to tell one from several), from the store's
// index of names. "=" + text matches an account exactly, without regard to case: the domain user
// name, the user name without its domain, the SMTP address, or the SMTP address's local part.
// A text without "=" also matches every account whose display name starts with it.
std::vector<Node*> Matches(Store& store, const std::u16string& text, bool exact) {
  std::vector<Node*> found;
  auto add = [&](Node* m) {
    // One account can match under several names, for example when its user name equals the local
    // part of its address. Without the duplicate check it would look like two accounts and be
    // reported as ambiguous.
    if (found.size() < 2 && std::find(found.begin(), found.end(), m) == found.end()) found.push_back(m);
  };
  for (Store::MailboxName by : {Store::kAccount, Store::kUser, Store::kSmtp, Store::kSmtpLocal})
    for (Node* m : store.MailboxesNamed(by, text)) add(m);
  // Two results are enough even if one of them was already found above, because the other still
  // brings the count to two.
  if (!exact)
    for (Node* m : store.MailboxesByDisplayPrefix(text, 2)) add(m);
  return found;
}

// Replaces an entry's values with the resolved ones, keeping the caller's other values. An
// injected fault's error tag comes back as a PT_ERROR value.
HRESULT ReplaceEntry(ADRENTRY& e, const PropMap& resolved, const CallFault& fault) {
  // The map is keyed by property id without the type, so a resolved 8-bit display name replaces
  // the caller's wide one and does not stand beside it.
  PropMap merged;
  for (ULONG i = 0; i < e.cValues; ++i) {
    StoredProp sp;
    // Error values and values EncodeProp does not accept are left out of the new entry.
    if (PROP_TYPE(e.rgPropVals[i].ulPropTag) != PT_ERROR && EncodeProp(e.rgPropVals[i], &sp)) Put(merged, sp);
  }
  // Runs after the caller's values are in, so the resolved ones win where ids are equal.
  for (auto& [id, p] : resolved) merged[id] = p;
  if (fault.active && fault.f.error_tag) {
    StoredProp err;
    // Keeps the id and changes the type, so the error takes the place of the value that was
    // resolved for that property. The data is the raw SCODE.
    err.tag = CHANGE_PROP_TYPE(fault.f.error_tag, PT_ERROR);
    err.data.assign(reinterpret_cast<const char*>(&fault.f.error), sizeof(SCODE));
    Put(merged, std::move(err));
  }
  void* block = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * merged.size()), &block) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* vals = static_cast<LPSPropValue>(block);
  ULONG n = 0;
  for (auto& [id, p] : merged) DecodeProp(p, p.tag, block, &vals[n++]);
  // The old array is released only after the new one is filled, so a failed allocation leaves the
  // entry as it was. The array must be a MAPI buffer of its own and not part of a larger block.
  MAPIFreeBuffer(e.rgPropVals);
  e.rgPropVals = vals;
  e.cValues = n;
  return S_OK;
}
}  // namespace

// Builds the directory view of an account from its mailbox node. The entry id carries only the
// node id, so it stays the same when the account's names change.
PropMap MailUserProps(Node& m) {
  PropMap p;
  std::u16string smtp = GetString(m.props, PR_SMTP_ADDRESS_W);
  std::u16string account = GetString(m.props, PR_ACCOUNT_W);
  Put(p, BinaryProp(PR_ENTRYID, MakeMailUserEid(m.id)));
  Put(p, BinaryProp(PR_RECORD_KEY, MakeMailUserEid(m.id)));
  Put(p, LongProp(PR_OBJECT_TYPE, MAPI_MAILUSER));
  Put(p, LongProp(PR_DISPLAY_TYPE, kDtMailUser));
  Put(p, StringProp(PR_DISPLAY_NAME_W, GetString(m.props, PR_DISPLAY_NAME_W)));
  Put(p, StringProp(PR_ADDRTYPE_W, u"SMTP"));
  Put(p, StringProp(PR_EMAIL_ADDRESS_W, smtp));
  Put(p, StringProp(PR_SMTP_ADDRESS_W, smtp));
  Put(p, StringProp(PR_ACCOUNT_W, account));
  Put(p, StringProp(PR_7BIT_DISPLAY_NAME, AfterLast(account, u'\\')));
  return p;
}

AddrBookObj::AddrBookObj(std::shared_ptr<Store> store, SessionPtr session)
    : PropImpl(std::move(store), kIface), session_(std::move(session)) {}

HRESULT AddrBookObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IAddrBook || riid == IID_IMAPIProp) {
    *ppv = static_cast<IAddrBook*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The directory is served by the session's home server.
HRESULT AddrBookObj::Usable() {
  // Asked first, so a logged-off session gets its own error whatever state the home server is in.
  if (session_->logged_off) return MAPI_E_END_OF_SESSION;
  return MailboxUsable(*store_, session_->user_mailbox);
}

HRESULT AddrBookObj::ReadProps(PropMap* out) {
  Put(*out, LongProp(PR_OBJECT_TYPE, MAPI_ADDRBOOK));
  Put(*out, StringProp(PR_DISPLAY_NAME_W, u"Global Address List"));
  return S_OK;
}

// Tries the identifier as a directory account and then as a one-off entry. Both end up as the same
// kind of mail user object, which is given its property values here.
HRESULT AddrBookObj::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG, ULONG* lpulObjType,
                               LPUNKNOWN* lppUnk) {
  if (!lppUnk || !lpulObjType) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  *lpulObjType = 0;
  // A null lpInterface asks for the default interface and passes. The outputs are already cleared
  // at this point, so a refusal leaves no stale pointer behind.
  if (lpInterface && *lpInterface != IID_IMailUser && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT(kIface, OpenEntry);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  std::uint64_t account = 0;
  std::u16string name, type, address;
  PropMap props;
  if (ParseMailUserEid(lpEntryID, cbEntryID, &account)) {
    Node* m = store_->Get(account);
    // The identifier holds a bare node number, so the node may be gone or may be something other
    // than a mailbox.
    if (!m || m->kind != Kind::Mailbox) return MAPI_E_NOT_FOUND;
    props = MailUserProps(*m);
  } else if (ParseOneOffEid(lpEntryID, cbEntryID, &name, &type, &address)) {
    // A one-off entry has no node in the store; its name, type and address come out of the
    // identifier, which is also handed back unchanged as PR_ENTRYID.
    std::string eid(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
    Put(props, BinaryProp(PR_ENTRYID, eid));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_MAILUSER));
    Put(props, StringProp(PR_DISPLAY_NAME_W, name));
    Put(props, StringProp(PR_ADDRTYPE_W, type));
    Put(props, StringProp(PR_EMAIL_ADDRESS_W, address));
  } else {
    return MAPI_E_UNKNOWN_ENTRYID;
  }
  *lppUnk = static_cast<IMailUser*>(new MailUserObj(store_, std::move(props)));
  *lpulObjType = MAPI_MAILUSER;
  return fault_.result(S_OK);
}

HRESULT AddrBookObj::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                     ULONG, ULONG* lpulResult) {
  // Works on the bytes of the identifiers alone, so it takes no lock, still answers after logoff
  // and does not tell whether the entries exist.
  if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
  *lpulResult = SameEntry(lpEntryID1, cbEntryID1, lpEntryID2, cbEntryID2) ? TRUE : FALSE;
  return S_OK;
}

HRESULT AddrBookObj::CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                                  ULONG* lpcbEntryID, LPENTRYID* lppEntryID) {
  // The name is not required here, while the address type, the address and both outputs are.
  if (!lpszAdrType || !lpszAddress || !lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  QV_FAULT(kIface, CreateOneOff);
  // ulFlags tells how the three texts are encoded. The identifier stores them as UTF-16, so it
  // keeps no trace of which form the caller used.
  std::string eid = MakeOneOffEid(TextArg(lpszName, ulFlags), TextArg(lpszAdrType, ulFlags), TextArg(lpszAddress, ulFlags));
  return fault_.result(AllocEid(eid, lpcbEntryID, lppEntryID));
}

// Resolves the list in place and goes on past names it cannot settle, so entries can be filled in
// even when the call fails. With one known, one ambiguous and one unknown name, the first is
// replaced, the others stay as they were and the result is MAPI_E_AMBIGUOUS_RECIP.
HRESULT AddrBookObj::ResolveName(ULONG_PTR, ULONG ulFlags, LPTSTR, LPADRLIST lpAdrList) {
  if (!lpAdrList) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, ResolveName);
  QV_LOCK(store_);
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  bool ambiguous = false, missing = false;
  for (ULONG i = 0; i < lpAdrList->cEntries; ++i) {
    ADRENTRY& e = lpAdrList->aEntries[i];
    // Stops at once; entries replaced earlier in the list keep their new values.
    if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
    bool resolved = false;
    std::u16string text;
    bool have_text = false;
    for (ULONG v = 0; v < e.cValues; ++v) {
      ULONG tag = e.rgPropVals[v].ulPropTag;
      // An entry that already has an entry id counts as resolved and is skipped without being
      // looked up.
      if (tag == PR_ENTRYID) resolved = true;
      // The wide name wins whatever the order of the values: it overwrites an 8-bit name found
      // earlier, and an 8-bit name is taken only while there is no text yet.
      if (tag == PR_DISPLAY_NAME_W && e.rgPropVals[v].Value.lpszW) {
        text = e.rgPropVals[v].Value.lpszW;
        have_text = true;
      } else if (tag == PR_DISPLAY_NAME_A && e.rgPropVals[v].Value.lpszA && !have_text) {
        text = win32::FromAnsi(e.rgPropVals[v].Value.lpszA);
        have_text = true;
      }
    }
    if (resolved) continue;
    if (!have_text) {
      missing = true;
      continue;
    }
    // "=anna" is looked up as anna by exact match only, while "anna" may also match the start of a
    // display name.
    bool exact = !text.empty() && text[0] == u'=';
    std::u16string key = exact ? text.substr(1) : text;
    std::vector<Node*> found = Matches(*store_, key, exact);
    if (found.size() > 1) {
      ambiguous = true;
      continue;
    }
    if (found.empty()) {
      missing = true;
      continue;
    }
    PropMap props = MailUserProps(*found[0]);
    props.erase(PROP_ID(PR_ACCOUNT_W));  // read from the mail user itself
    props.erase(PROP_ID(PR_RECORD_KEY));
    // Callers without MAPI_UNICODE get 8-bit strings. Each value is replaced under its unchanged
    // id, so the map can be altered while it is being walked, and GetString reads the old value
    // before the assignment overwrites it.
    if (!(ulFlags & MAPI_UNICODE)) {
      for (auto& [id, p] : props)
        if (PROP_TYPE(p.tag) == PT_UNICODE) p = StringProp(CHANGE_PROP_TYPE(p.tag, PT_STRING8), GetString(props, p.tag));
    }
    hr = ReplaceEntry(e, props, fault_);
    if (FAILED(hr)) return hr;
  }
  // Ambiguity is reported ahead of missing names when a list has both.
  if (ambiguous) return MAPI_E_AMBIGUOUS_RECIP;
  if (missing) return MAPI_E_NOT_FOUND;
  return fault_.result(S_OK);
}

// Takes over a finished set of values, so the object carries what was known when it was opened.
MailUserObj::MailUserObj(std::shared_ptr<Store> store, PropMap props)
    : PropImpl(std::move(store), "IMailUser"), props_(std::move(props)) {}

HRESULT MailUserObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMailUser || riid == IID_IMAPIProp) {
    *ppv = static_cast<IMailUser*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

}  // namespace mapi::detail
