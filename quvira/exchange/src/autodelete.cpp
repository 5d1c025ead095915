// The auto-delete sink: deletes every new message of the connector's own store where it lands.
#include "exchange/autodelete.h"

#include <cstring>

#include "com/ptr.h"
#include "mapi/tags.h"

// Keeps a reference on one store for the sink's whole life and, for each new-mail notification,
// opens the parent folder and deletes the message from it by entry identifier. Other events are
// skipped, and a folder that does not open skips only its own notification. Nothing is copied,
// since the identifiers are used before the callback returns.
CAutoDeleteSink::CAutoDeleteSink(IMsgStore* pStore) : m_nRefCount(1), m_pStore(pStore) {
  if (m_pStore) m_pStore->AddRef();
}

CAutoDeleteSink::~CAutoDeleteSink() {
  if (m_pStore) m_pStore->Release();
}

STDMETHODIMP CAutoDeleteSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (std::memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 || std::memcmp(&riid, &IID_IMAPIAdviseSink, sizeof(IID)) == 0) {
    AddRef();
    *ppv = static_cast<IMAPIAdviseSink*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CAutoDeleteSink::AddRef() { return static_cast<ULONG>(++m_nRefCount); }

STDMETHODIMP_(ULONG) CAutoDeleteSink::Release() {
  LONG n = --m_nRefCount;
  if (n == 0) {
    m_nRefCount = 1;  // a reference taken while destroying must not destroy again
    delete this;
  }
  return static_cast<ULONG>(n);
}

STDMETHODIMP_(ULONG) CAutoDeleteSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
  if (!lpNotifications || !m_pStore) return 0;
  for (ULONG i = 0; i < cNotif; ++i) {
    const NOTIFICATION& n = lpNotifications[i];
    if (n.ulEventType != fnevNewMail) continue;
    ULONG ulType = 0;
    com::ComPtr<IUnknown> spUnk;
    if (m_pStore->OpenEntry(n.info.newmail.cbParentID, n.info.newmail.lpParentID, &IID_IMAPIFolder, MAPI_BEST_ACCESS,
                            &ulType, &spUnk) != S_OK ||
        !spUnk)
      continue;
    // The cast holds because OpenEntry was asked for IID_IMAPIFolder by name.
    auto* pFolder = static_cast<IMAPIFolder*>(spUnk.Get());
    // A one-entry list on the stack that points straight at the notification's bytes; it is valid
    // only for the call below.
    SBinary bin{n.info.newmail.cbEntryID, reinterpret_cast<LPBYTE>(n.info.newmail.lpEntryID)};
    ENTRYLIST list{1, &bin};
    pFolder->DeleteMessages(&list, 0, nullptr, 0);
  }
  return 0;
}
