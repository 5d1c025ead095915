// Events: construction, references, completion and the typed constructors.
#include "host/event.h"

#include "host/tracelog.h"
#include "mapi/memory.h"
#include "win32/sync.h"

namespace {
const WCHAR* const kTypeNames[] = {
    u"VLBE_NONE",           u"VLBE_REGISTER_USER", u"VLBE_USER_AVAILABLE", u"VLBE_USER_UNAVAILABLE",
    u"VLBE_NO_MORE_VOICEMAILS", u"VLBE_VOICEMAIL_INFO", u"VLBE_PROVIDE_VOICE_DATA", u"VLBE_VOICE_DATA",
    u"VLBE_INITIALIZE",     u"VLBE_HAS_ACCESS",    u"VLBE_NOTIFY",         u"VLBE_REMOVE_PROFILE",
    u"VLBE_LOGMSG",
};

void Assign(std::u16string& s, const WCHAR* sz) {
  if (sz)
    s = sz;
  else
    s.clear();
}
}  // namespace

const WCHAR* GetEventTypeName(const VLBE_TYPE& nType) {
  ULONG n = static_cast<ULONG>(nType);
  return n < ARRAYSIZE(kTypeNames) ? kTypeNames[n] : u"Unknown";
}

CEvent::CEvent(VLBE_TYPE nType, bool bWaitable)
    : m_nRefCount(1),
      m_hDone(nullptr),
      m_hrResult(0),
      m_bSignalled(false),
      m_nType(nType),
      m_nMailId(0),
      m_ftReceived{0, 0},
      m_nState(0),
      m_nSequence(-1),
      m_cbData(0),
      m_pData(nullptr),
      m_bHasUserData(false),
      m_nReason(0),
      m_nImportance(0),
      m_nSensitivity(0),
      m_nMsgType(0),
      m_pNotifications(nullptr),
      m_nNotifications(0),
      m_dwPutTick(0) {
  if (bWaitable) m_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CEvent::~CEvent() {
  if (m_pData) ::operator delete(m_pData);
  if (m_hDone) CloseHandle(m_hDone);
  if (m_pNotifications) MAPIFreeBuffer(m_pNotifications);
}

void CEvent::operator delete(CEvent* p, std::destroying_delete_t) {
  p->~CEvent();
  // Sized, so that the allocator checks the block is a whole CEvent.
  ::operator delete(static_cast<void*>(p), sizeof(CEvent));
}

void CEvent::AddRef() { InterlockedIncrement(&m_nRefCount); }

void CEvent::Release() {
  if (InterlockedDecrement(&m_nRefCount) == 0) delete this;
}

HRESULT CEvent::Wait(DWORD dwMilliseconds) {
  if (!m_hDone) return E_FAIL;
  if (WaitForSingleObject(m_hDone, dwMilliseconds) == WAIT_OBJECT_0) return m_hrResult.load(std::memory_order_acquire);
  return static_cast<HRESULT>(0xFFFFFFFFu);
}

void CEvent::Signal(HRESULT hr) {
  // The flag is claimed atomically: a queue that answers a dropped request may race the handler.
  bool expected = false;
  if (!m_bSignalled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  m_hrResult.store(hr, std::memory_order_release);
  if (m_hDone) SetEvent(m_hDone);
}

void CEvent::SetNames(const WCHAR* szName, const WCHAR* szText) {
  Assign(m_strName, szName);
  Assign(m_strText, szText);
}

CRegisterUserEvent::CRegisterUserEvent(const WCHAR* szUserName, const WCHAR* szDomainUserName)
    : CEvent(VLBE_REGISTER_USER, false) {
  Assign(m_strUserName, szUserName);
  Assign(m_strDomainUserName, szDomainUserName);
}

CUserAvailableEvent::CUserAvailableEvent(const WCHAR* szUserName, const WCHAR* szDisplayName, const WCHAR* szAccount)
    : CEvent(VLBE_USER_AVAILABLE, false) {
  Assign(m_strUserName, szUserName);
  Assign(m_strName, szDisplayName);
  Assign(m_strText, szAccount);
}

CUserUnavailableEvent::CUserUnavailableEvent(const WCHAR* szUserName, LONG nReason)
    : CEvent(VLBE_USER_UNAVAILABLE, false) {
  Assign(m_strUserName, szUserName);
  m_nReason = nReason;
}

CNoMoreVoiceMailsEvent::CNoMoreVoiceMailsEvent(const WCHAR* szUserName) : CEvent(VLBE_NO_MORE_VOICEMAILS, false) {
  Assign(m_strUserName, szUserName);
}

CVoiceMailInfoEvent::CVoiceMailInfoEvent(const WCHAR* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                                         const WCHAR* szUserData)
    : CEvent(VLBE_VOICEMAIL_INFO, false) {
  g_TraceLog.Write(2, u"CVoiceMailInfoEvent create with szUserName =%s", szUserName ? szUserName : u"");
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
  m_nSequence = nSequence;
  m_nState = nState;
  if (szUserData) {
    m_strUserData = szUserData;
    m_bHasUserData = true;
  }
}

CProvideVoiceDataEvent::CProvideVoiceDataEvent(const WCHAR* szUserName, LONG nMailId)
    : CEvent(VLBE_PROVIDE_VOICE_DATA, false) {
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
}

CVoiceDataEvent::CVoiceDataEvent(const WCHAR* szUserName, LONG nMailId, const WCHAR* szSubject,
                                 const FILETIME& ftReceived, const WCHAR* szText, LONG nImportance, LONG nSensitivity,
                                 LONG nMsgType, ULONG cbData, BYTE* pData)
    : CEvent(VLBE_VOICE_DATA, false) {
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
  Assign(m_strName, szSubject);
  m_ftReceived = ftReceived;
  Assign(m_strText, szText);
  m_nImportance = nImportance;
  m_nSensitivity = nSensitivity;
  m_nMsgType = nMsgType;
  if (cbData != 0 && pData != nullptr) {
    m_cbData = cbData;
    m_pData = pData;
  }
}

CLogMessageEvent::CLogMessageEvent(LONG nLogEventId, const WCHAR* szText) : CEvent(VLBE_LOGMSG, false) {
  m_nSequence = nLogEventId;
  Assign(m_strText, szText);
}

CEventReply::CEventReply(CEvent* pEvent, HRESULT hrInitial) : m_hr(hrInitial), m_pEvent(pEvent) {
  if (m_pEvent) m_pEvent->AddRef();
}

CEventReply::~CEventReply() {
  if (m_pEvent) {
    m_pEvent->Signal(m_hr);
    m_pEvent->Release();
  }
}
