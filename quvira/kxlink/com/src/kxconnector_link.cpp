// The link of a KxConnector object: its send operations fire the object's events under a
// guard, and Detach waits for firings in progress before the object goes.
#include "com/ptr.h"
#include "host/tracelog.h"
#include "kxcom/kxconnector.h"
#include "kxcom/kxtext.h"
#include "win32/codepage.h"

namespace {

// Owns the BSTR of one narrow argument of an event.
class CEventText {
 public:
  // The event text is made in the system's ANSI code page, while inbound text is converted in that
  // of the calling thread. One BSTR serves all sinks of a firing and is freed after the last one
  // returns, so a sink that wants to keep the text must copy it.
  explicit CEventText(const char* sz) : m_b(kxcom::NarrowToBstr(sz, CP_ACP)) {}
  ~CEventText() { SysFreeString(m_b); }
  // A copy would free the same BSTR twice.
  CEventText(const CEventText&) = delete;
  CEventText& operator=(const CEventText&) = delete;
  BSTR Get() const { return m_b; }

 private:
  BSTR m_b;
};

// The slots hold the sinks' _IqKxConnectorEvents pointers, which are IDispatch pointers.
IDispatch* AsDispatch(IUnknown* pSink) { return static_cast<IDispatch*>(static_cast<void*>(pSink)); }

}  // namespace

// ---- events

CProxy_IqKxConnectorEvents::CProxy_IqKxConnectorEvents(IConnectionPointContainer* pContainer)
    : m_cpEvents(pContainer, DIID__IqKxConnectorEvents) {}

void CProxy_IqKxConnectorEvents::Fire_OnGreeting(LONG nResponse) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnGreeting(AsDispatch(pSink), static_cast<tagVL_VL_GREETING_RESPONSE>(nResponse));
  });
}

void CProxy_IqKxConnectorEvents::Fire_OnUserAvailable(BSTR szUserName, BSTR szDisplayName, BSTR szAccount) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnUserAvailable(AsDispatch(pSink), szUserName, szDisplayName, szAccount);
  });
}

void CProxy_IqKxConnectorEvents::Fire_OnUserUnavailable(BSTR szUserName, LONG nReason) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnUserUnavailable(AsDispatch(pSink), szUserName,
                                                 static_cast<tagUSER_UNAVAILABLE_REASON>(nReason));
  });
}

void CProxy_IqKxConnectorEvents::Fire_OnVoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequence, LONG nState,
                                                      BSTR szUserData) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnVoiceMailInfo(AsDispatch(pSink), szUserName, rMailID, nSequence,
                                               static_cast<tagVM_STATE>(nState), szUserData);
  });
}

void CProxy_IqKxConnectorEvents::Fire_OnProvideVoiceData(BSTR szUserName, LONG rID) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnProvideVoiceData(AsDispatch(pSink), szUserName, rID);
  });
}

void CProxy_IqKxConnectorEvents::Fire_OnSendLogMessage(LONG nEventID, BSTR szLogMsg) {
  m_cpEvents.ForEachSink([&](IUnknown* pSink) {
    _IqKxConnectorEvents_Fire::OnSendLogMessage(AsDispatch(pSink), nEventID, szLogMsg);
  });
}

// ---- guard

namespace {

// Head of a chain of the guards alive on this thread, linked through m_pOuter. It grows beyond one
// when a sink, inside an event, causes another event on the same thread.
thread_local CKxConnectorGuard* t_pInnermostGuard = nullptr;

}  // namespace

// The reference is taken first because the lock is part of the link. The object is read and the
// use counted under the lock in which Detach clears m_pObject: either Detach sees this use and
// waits for it, or the guard finds no object and nothing is fired.
CKxConnectorGuard::CKxConnectorGuard(CKxConnectorCOM* pLink)
    : m_pLink(pLink), m_pObject(nullptr), m_pOuter(t_pInnermostGuard) {
  m_pLink->AddRef();
  EnterCriticalSection(&m_pLink->m_csLink);
  if (m_pLink->m_pObject) {
    m_pObject = m_pLink->m_pObject;
    ++m_pLink->m_nUses;
  }
  LeaveCriticalSection(&m_pLink->m_csLink);
  t_pInnermostGuard = this;
}

bool CKxConnectorGuard::IsFiringOnThisThread(const CKxConnectorCOM* pLink) {
  // The whole chain is searched, since a firing of another link may be nested inside one of this
  // link. A guard without an object does not count, because Detach does not wait for it.
  for (const CKxConnectorGuard* p = t_pInnermostGuard; p; p = p->m_pOuter)
    if (p->m_pLink == pLink && p->m_pObject) return true;
  return false;
}

CKxConnectorGuard::~CKxConnectorGuard() {
  // Guards are locals and end in reverse order on their own thread, so the outer one is the
  // innermost again.
  t_pInnermostGuard = m_pOuter;
  if (m_pObject) {
    EnterCriticalSection(&m_pLink->m_csLink);
    // Only the last use after Detach sets the event. With two firings in progress at Detach, the
    // first to end leaves 1 and the second reaches 0 and signals.
    if (--m_pLink->m_nUses == 0 && !m_pLink->m_pObject) SetEvent(m_pLink->m_hNoUsers);
    LeaveCriticalSection(&m_pLink->m_csLink);
  }
  // This comes last, since it may delete the link together with the lock used above.
  m_pLink->Release();
}

// ---- link

CKxConnectorCOM::CKxConnectorCOM(CKxConnector* pObject) : m_pObject(pObject), m_hNoUsers(nullptr), m_nUses(0) {
  InitializeCriticalSection(&m_csLink);
}

CKxConnectorCOM::~CKxConnectorCOM() {
  // The queues' workers call this class's send operations: they end before its members go.
  m_InEvents.Stop();
  CEventQueue::Stop();
  if (m_hNoUsers) CloseHandle(m_hNoUsers);
  DeleteCriticalSection(&m_csLink);
}

bool CKxConnectorCOM::Start() {
  // Created before the queues start, because a firing may begin as soon as their workers run. It
  // is a manual-reset event and stays set, so a signal given before Detach begins to wait is not
  // lost.
  m_hNoUsers = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hNoUsers) return false;
  return CKxLink::Start();
}

bool CKxConnectorCOM::IsLinkThread() const {
  // Two queues mean two workers; the last test covers any other thread that is inside a firing of
  // this link.
  return IsWorkerThread() || m_InEvents.IsWorkerThread() || CKxConnectorGuard::IsFiringOnThisThread(this);
}

// Must not run on a thread for which IsLinkThread is true. Once m_pObject is cleared no guard can
// add a use, so m_nUses can only fall.
void CKxConnectorCOM::Detach() {
  Close();
  EnterCriticalSection(&m_csLink);
  m_pObject = nullptr;
  const bool bWait = m_nUses != 0;
  LeaveCriticalSection(&m_csLink);
  // Waits outside the lock, which the ending guards need for their count. With no use at the time
  // of clearing nobody would set the event, so the wait is skipped.
  if (bWait) WaitForSingleObject(m_hNoUsers, INFINITE);
}

HRESULT CKxConnectorCOM::OnGreeting(LONG nResponse) {
  CKxConnectorGuard guard(this);
  // After Detach the event is not delivered and the link's caller gets E_FAIL; the other send
  // operations do the same.
  if (!guard.Object()) return E_FAIL;
  // The lock m_csLink is not held here, so a sink may call back into the object. S_OK means only
  // that the event was fired; what the sinks answered is not reported.
  guard.Object()->Fire_OnGreeting(nResponse);
  return S_OK;
}

HRESULT CKxConnectorCOM::OnUserAvailable(const char* szUserName, const char* szDisplayName, const char* szAccount) {
  CKxConnectorGuard guard(this);
  if (!guard.Object()) return E_FAIL;
  // Converted only once an object is known to be there, so a detached link allocates nothing.
  CEventText user(szUserName), display(szDisplayName), account(szAccount);
  guard.Object()->Fire_OnUserAvailable(user.Get(), display.Get(), account.Get());
  return S_OK;
}

HRESULT CKxConnectorCOM::OnUserUnavailable(const char* szUserName, LONG nReason) {
  CKxConnectorGuard guard(this);
  if (!guard.Object()) return E_FAIL;
  CEventText user(szUserName);
  guard.Object()->Fire_OnUserUnavailable(user.Get(), nReason);
  return S_OK;
}

HRESULT CKxConnectorCOM::OnVoiceMailInfo(const char* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                                         const char* szUserData) {
  CKxConnectorGuard guard(this);
  if (!guard.Object()) return E_FAIL;
  CEventText user(szUserName), data(szUserData);
  guard.Object()->Fire_OnVoiceMailInfo(user.Get(), nMailId, nSequence, nState, data.Get());
  return S_OK;
}

HRESULT CKxConnectorCOM::OnProvideVoiceData(const char* szUserName, LONG nMailId) {
  CKxConnectorGuard guard(this);
  if (!guard.Object()) return E_FAIL;
  CEventText user(szUserName);
  guard.Object()->Fire_OnProvideVoiceData(user.Get(), nMailId);
  return S_OK;
}

HRESULT CKxConnectorCOM::OnSendLogMessage(LONG nLogEventId, const char* szText) {
  CKxConnectorGuard guard(this);
  if (!guard.Object()) return E_FAIL;
  CEventText text(szText);
  guard.Object()->Fire_OnSendLogMessage(nLogEventId, text.Get());
  return S_OK;
}
