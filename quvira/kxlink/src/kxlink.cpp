// The KX link's life cycle, greeting check, inbound operations and outgoing worker.
#include "kxlink/kxlink.h"

#include "com/combase.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "kxlink/greeting_check.h"
#include "kxlink/text.h"
#include "kxlink/voice_data.h"
#include "mapi/init.h"

namespace {

// A wide copy of a narrow text that keeps the difference between null and empty.
class CWideArg {
 public:
  explicit CWideArg(LPCSTR sz) : m_bNull(sz == nullptr), m_str(AnsiToWide(sz)) {}
  const WCHAR* get() const { return m_bNull ? nullptr : m_str.c_str(); }
  const std::u16string& str() const { return m_str; }

 private:
  bool m_bNull;
  std::u16string m_str;
};

// For %s arguments of trace lines, which must not be null.
const char* Narrow(LPCSTR sz) { return sz ? sz : ""; }

}  // namespace

CKxLink::CKxLink() : m_InEvents(this), m_bClosed(false) { InitializeCriticalSection(&m_csLife); }

CKxLink::~CKxLink() {
  // The workers call this class; they end before any part of it goes.
  m_InEvents.Stop();
  CEventQueue::Stop();
  DeleteCriticalSection(&m_csLife);
}

bool CKxLink::Start() {
  if (!CEventQueue::Start()) return false;
  // If the incoming queue fails, the outgoing one is stopped again, so the link never stays half
  // started.
  if (!m_InEvents.Start()) {
    CEventQueue::Stop();
    return false;
  }
  return true;
}

void CKxLink::Close() {
  EnterCriticalSection(&m_csLife);
  // The flag changes under m_csLife so that a greeting running at the same time has two outcomes:
  // it entered the directory before, and RemoveSocket below takes it out, or it sees the flag and
  // stays out. The exchange lets only the first caller do the work.
  const bool bWasClosed = m_bClosed.exchange(true);
  LeaveCriticalSection(&m_csLife);
  if (bWasClosed) return;
  // The incoming worker ends first: a registration it is finishing files the user under this
  // link, and the directory then forgets that record with the others.
  m_InEvents.Stop();
  g_UserDataStg.RemoveSocket(this);
  CEventQueue::Stop();
}

void CKxLink::OnStart() {
  g_TraceLog.WriteA(2, "CKxSocket::OnStart()\n");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // COM is already initialised for this thread, hence MAPI_NO_COINIT, which keeps MAPI from doing
  // it itself. MAPI_NT_SERVICE is needed when the process runs as a Windows service.
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  if (_Module.m_bService) init.ulFlags |= MAPI_NT_SERVICE;
  MAPIInitialize(&init);
}

void CKxLink::OnStop() {
  CoUninitialize();
  MAPIUninitialize();
}

std::u16string CKxLink::GetName() { return u"CKxSocket"; }

// Turns a queued event into the matching send of the peer class, with its texts converted to the
// narrow form. The sends' results are ignored, and event types without a case are dropped.
void CKxLink::OnEvent(CEvent* pEvent) {
  const std::string strUser = WideToAnsi(pEvent->m_strUserName);
  switch (pEvent->m_nType) {
    case VLBE_USER_AVAILABLE:
      OnUserAvailable(strUser.c_str(), WideToAnsi(pEvent->m_strName).c_str(), WideToAnsi(pEvent->m_strText).c_str());
      break;
    case VLBE_USER_UNAVAILABLE:
      OnUserUnavailable(strUser.c_str(), pEvent->m_nReason);
      break;
    case VLBE_VOICEMAIL_INFO: {
      // Null and empty user data mean different things to the peer classes, so null is passed on
      // as null. The narrow copy is a local because its pointer must last through the call.
      const WCHAR* szUserData = pEvent->UserData();
      const std::string strUserData = szUserData ? WideToAnsi(szUserData) : std::string();
      OnVoiceMailInfo(strUser.c_str(), pEvent->m_nMailId, pEvent->m_nSequence, pEvent->m_nState,
                      szUserData ? strUserData.c_str() : nullptr);
      break;
    }
    case VLBE_PROVIDE_VOICE_DATA:
      OnProvideVoiceData(strUser.c_str(), pEvent->m_nMailId);
      break;
    case VLBE_LOGMSG: {
      // With unit name "A1", "KX = %ls ready" becomes "KX = A1 ready". For this event type
      // m_nSequence carries the log event id.
      const std::string strText = FillUnitMarker(WideToAnsi(pEvent->m_strText), WideToAnsi(m_strUnitName));
      OnSendLogMessage(pEvent->m_nSequence, strText.c_str());
      break;
    }
    default:
      break;
  }
}

void CKxLink::Greeting(LPCSTR szUnitName, LPCSTR szDomain, LPCSTR szLogin, LPCSTR szPassword) {
  // A quick way out without the lock. The test is repeated under m_cs because two greetings can
  // pass this line together; the second then waits for the first one's logon and finds the link
  // greeted.
  if (m_bGreeted || m_bClosed) return;
  EnterCriticalSection(&m_cs);
  if (m_bGreeted) {
    LeaveCriticalSection(&m_cs);
    return;
  }
  const std::u16string strDomain = AnsiToWide(szDomain);
  const std::u16string strLogin = AnsiToWide(szLogin);
  CSecretW password(szPassword);
  const LONG nResponse = CheckGreetingAccount(strDomain.c_str(), strLogin.c_str(), password.c_str());
  // The password is overwritten as soon as the check is over, before either answer is sent.
  password.Wipe();
  if (nResponse != VL_GRT_OK) {
    // The answer goes out after the lock, so a peer that is slow to take it holds up no Put.
    LeaveCriticalSection(&m_cs);
    // m_bGreeted stays false after a refusal, so the peer may greet again on the same link.
    OnGreeting(nResponse);
    return;
  }
  // The name is stored before the flag is set, so whoever sees the link as greeted finds its unit
  // name in place.
  m_strUnitName = AnsiToWide(szUnitName);
  m_bGreeted = true;
  LeaveCriticalSection(&m_cs);

  // A link that was closed meanwhile does not enter the directory again.
  EnterCriticalSection(&m_csLife);
  const bool bClosed = m_bClosed;
  if (!bClosed) g_UserDataStg.AddSocket(this);
  LeaveCriticalSection(&m_csLife);
  if (bClosed) return;
  // This answer is sent directly on the peer's thread and not through the queue, so it goes out
  // before the log messages queued below.
  OnGreeting(VL_GRT_OK);
  // The KX system learns at once, per Exchange profile, whether it is logged on or why not.
  CExConnectorPtr spConnector;
  // A null key starts the walk, and each connector found becomes the key for the next step. With
  // two connectors, the first logged on and the second not, the peer gets event 11 with an empty
  // text and then event 12 with the second one's state.
  CExConnector* pKey = nullptr;
  while (g_UserDataStg.GetNextConnector(spConnector, pKey)) {
    pKey = spConnector.Get();
    CEvent* pEvent = spConnector->IsLoggedOn() ? new CLogMessageEvent(11, u"")
                                               : new CLogMessageEvent(12, spConnector->GetState().c_str());
    g_TraceLog.Write(2, u"Receive greeting");
    Put(pEvent, false, false);
  }
  g_TraceLog.Write(2, u"Greeting done");
}

void CKxLink::PutIn(CEvent* pEvent) { m_InEvents.Put(pEvent, false, false); }

// Like the other inbound operations, this only wraps the request in an event. The matching to a
// connector happens later on the incoming worker, so the peer's thread is not held up by it.
void CKxLink::RegisterUser(LPCSTR szUserName, LPCSTR szDomainUserName) {
  if (!m_bGreeted) return;
  CWideArg user(szUserName), domain(szDomainUserName);
  CEvent* pEvent = new CRegisterUserEvent(user.get(), domain.get());
  g_TraceLog.WriteA(2, "receive register user szUserName=%s szDomainUserName=%s \n", Narrow(szUserName),
                    Narrow(szDomainUserName));
  PutIn(pEvent);
}

void CKxLink::UserUnavailable(LPCSTR szUserName, LONG nReason) {
  if (!m_bGreeted) return;
  CWideArg user(szUserName);
  CEvent* pEvent = new CUserUnavailableEvent(user.get(), nReason);
  g_TraceLog.WriteA(2, "Send user unavailable1 = %s, reason=%d\n", Narrow(szUserName), nReason);
  PutIn(pEvent);
}

void CKxLink::VoiceMailInfo(LPCSTR szUserName, LONG nMailId, LONG nSequence, LONG nState, LPCSTR szUserData) {
  if (!m_bGreeted) return;
  // The wrapper keeps missing user data as null all the way into the event, so it is not mistaken
  // for an empty text.
  CWideArg user(szUserName), userData(szUserData);
  g_TraceLog.WriteA(2, "Before receive voice mail info\n");
  CEvent* pEvent = new CVoiceMailInfoEvent(user.get(), nMailId, nSequence, nState, userData.get());
  g_TraceLog.WriteA(2, "receive voice mail info\n");
  PutIn(pEvent);
}

void CKxLink::NoMoreVoiceMails(LPCSTR szUserName) {
  if (!m_bGreeted) return;
  CWideArg user(szUserName);
  CEvent* pEvent = new CNoMoreVoiceMailsEvent(user.get());
  g_TraceLog.WriteA(2, "receive no more voicemails\n");
  PutIn(pEvent);
}

namespace {

// The event takes a block over only when both size and block are given.
CEvent* MakeVoiceDataEvent(LPCSTR szUserName, LONG nMailId, LPCSTR szSubject, const FILETIME& ftReceived,
                           LPCSTR szText, LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData,
                           BYTE* pData) {
  CWideArg user(szUserName), subject(szSubject), text(szText);
  // A block with size 0 would not be taken over by the event and would leak, so it is freed here
  // and the event gets null.
  if (cbData == 0 && pData) {
    ::operator delete(pData);
    pData = nullptr;
  }
  return new CVoiceDataEvent(user.get(), nMailId, subject.get(), ftReceived, text.get(), nImportance, nSensitivity,
                             nMsgType, cbData, pData);
}

}  // namespace

void CKxLink::VoiceData(LPCSTR szUserName, LONG nMailId, LPCSTR szSubject, DATE dtReceived, LPCSTR szText,
                        LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData, BYTE* pData) {
  // The block belongs to the link from the moment of the call, so it has to be freed even when the
  // request is ignored. Deleting null is harmless.
  if (!m_bGreeted) {
    ::operator delete(pData);
    return;
  }
  FILETIME ft{};
  // The result is not needed: a date out of range leaves ft at 0, and the voice data is still
  // passed on with that time.
  OleDateToFileTime(dtReceived, &ft);
  CEvent* pEvent = MakeVoiceDataEvent(szUserName, nMailId, szSubject, ft, szText, nImportance, nSensitivity,
                                      nMsgType, cbData, pData);
  g_TraceLog.WriteA(2, "receive voice data1\n");
  PutIn(pEvent);
}

void CKxLink::VoiceDataUnixTime(LPCSTR szUserName, LONG nMailId, LPCSTR szSubject, LONGLONG nReceived,
                                LPCSTR szText, LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData,
                                BYTE* pData) {
  if (!m_bGreeted) {
    ::operator delete(pData);
    return;
  }
  FILETIME ft{};
  // A count of 0 gives FILETIME 116444736000000000, the start of 1970 in units of 100 ns since
  // 1601; a count of 1 gives 10000000 more. From here on the event is built as in VoiceData, so
  // the incoming worker sees no difference between the two peers' time forms.
  UnixTimeToFileTime(&nReceived, &ft);
  CEvent* pEvent = MakeVoiceDataEvent(szUserName, nMailId, szSubject, ft, szText, nImportance, nSensitivity,
                                      nMsgType, cbData, pData);
  g_TraceLog.WriteA(2, "receive voice data2\n");
  PutIn(pEvent);
}
