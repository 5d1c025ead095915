// The KX link's incoming queue: registrations matched to a connector, voice-mail events forwarded
// to the user's connector, and the retry of pending registrations between events.
#include "com/combase.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "kxlink/kxlink.h"
#include "kxlink/text.h"
#include "win32/time.h"

CKxLink::CInEvents::CInEvents(CKxLink* pOwner) : m_dwLastCheck(GetTickCount()), m_pOwner(pOwner) {
  g_TraceLog.Write(2, u"CInEvents::CInEvents");
}

CKxLink::CInEvents::~CInEvents() { Stop(); }

DWORD CKxLink::CInEvents::OnWait(HANDLE hSemaphore) {
  g_TraceLog.Write(2, u"CKxSocket::CInEvents::OnWait \n");
  for (;;) {
    const DWORD dwDue = m_dwLastCheck + kRetryPeriod;
    const DWORD dwNow = GetTickCount();
    // Signed difference: right across the wrap of the tick counter.
    if (static_cast<LONG>(dwNow - dwDue) > 0) {
      m_pOwner->OnCheckReqs();
      m_dwLastCheck = GetTickCount();
      continue;
    }
    // At the due tick itself the check is not due yet: wait at least one millisecond.
    const DWORD dwWait = dwDue - dwNow == 0 ? 1 : dwDue - dwNow;
    const DWORD dwResult = WaitForSingleObject(hSemaphore, dwWait);
    if (dwResult != WAIT_TIMEOUT) return dwResult;
  }
}

void CKxLink::CInEvents::OnStart() {
  g_TraceLog.WriteA(2, "CKxSocket::CInEvents::OnStart()\n");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void CKxLink::CInEvents::OnStop() { CoUninitialize(); }

void CKxLink::CInEvents::OnEvent(CEvent* pEvent) {
  g_TraceLog.WriteA(2, "CKxSocket::CInEvents::OnEvent()\n");
  m_pOwner->OnInEvent(pEvent);
}

std::u16string CKxLink::CInEvents::GetName() { return u"CKxSocket::CInEvents"; }

void CKxLink::Forward(CEvent* pEvent, const char* szFound, const char* szFail) {
  CExConnectorPtr spConnector;
  const bool bFound = g_UserDataStg.GetByUserName(pEvent->m_strUserName.c_str(), &pEvent->m_strDomainUserName,
                                                  nullptr, &spConnector) &&
                      spConnector && !pEvent->m_strDomainUserName.empty();
  if (!bFound) {
    if (szFail) g_TraceLog.Write(0, u"%hs %s", szFail, pEvent->m_strDomainUserName);
    return;
  }
  if (pEvent->m_nType == VLBE_USER_UNAVAILABLE) g_UserDataStg.RemoveByDomainUserName(pEvent->m_strDomainUserName.c_str());
  // The texts are the program's own; one with a line end keeps it (an argument's would be escaped).
  if (pEvent->m_nType == VLBE_USER_UNAVAILABLE)
    g_TraceLog.WriteA(2, "USER_UNAVAILABLE\n");
  else
    g_TraceLog.WriteA(2, "%s", szFound);
  // The connector takes its own reference; the incoming worker releases its one afterwards.
  spConnector->Put(pEvent, true, false);
}

void CKxLink::OnInEvent(CEvent* pEvent) {
  g_TraceLog.WriteA(2, "OnInEvent %d\n", static_cast<LONG>(pEvent->m_nType));
  switch (pEvent->m_nType) {
    case VLBE_REGISTER_USER:
      if (OnRegisterUser(pEvent->m_strUserName, pEvent->m_strDomainUserName, true)) {
        g_TraceLog.Write(2, u"VLBE_REGISTER_USER erase pEvent->UserName()=%s \n", pEvent->m_strUserName);
        m_mapPending.erase(pEvent->m_strUserName);
      } else {
        g_TraceLog.Write(2, u"VLBE_REGISTER_USER pEvent->UserName()=%s pEvent->DomainUserName()=%s",
                         pEvent->m_strUserName, pEvent->m_strDomainUserName);
        m_mapPending[pEvent->m_strUserName] = pEvent->m_strDomainUserName;
      }
      break;
    case VLBE_USER_UNAVAILABLE:
      // The KX system no longer offers the user: a registration still pending is not retried.
      m_mapPending.erase(pEvent->m_strUserName);
      Forward(pEvent, "USER_UNAVAILABLE", nullptr);
      break;
    case VLBE_NO_MORE_VOICEMAILS:
      Forward(pEvent, "NO_MORE_VOICEMAILS", "NO_MORE_VOICEMAILS FAIL");
      break;
    case VLBE_VOICEMAIL_INFO:
      Forward(pEvent, "VLBE_VOICEMAIL_INFO", "VLBE_VOICEMAIL_INFO FAIL");
      break;
    case VLBE_VOICE_DATA:
      Forward(pEvent, "VLBE_VOICE_DATA", "VLBE_VOICE_DATA FAIL");
      break;
    default:
      break;
  }
}

bool CKxLink::OnRegisterUser(const std::u16string& strUserName, const std::u16string& strDomainUserName,
                             bool bNotify) {
  std::u16string strDomain = strDomainUserName;
  std::u16string strDisplayName;
  std::u16string strAccount;
  LONG nReason = UUR_NOT_SPECIFIED;
  g_TraceLog.Write(2, u"OnRegisterUser szUserName=%s\n", strUserName);

  CExConnectorPtr spConnector;
  CExConnector* pKey = nullptr;
  while (g_UserDataStg.GetNextConnector(spConnector, pKey)) {
    pKey = spConnector.Get();
    g_TraceLog.Write(2, u"->HasAccessToUser wcsUserName=%s, strDomainUserName=%s, nReason=%d, strDisplayName=%s, "
                        u"strAccount=%s \n",
                     strUserName, strDomain, nReason, strDisplayName, strAccount);
    // Blocks until the connector's own worker has answered.
    if (spConnector->HasAccessToUser(strUserName.c_str(), strDomain, nReason, strDisplayName, strAccount)) {
      g_UserDataStg.SetAssoc(strUserName.c_str(), strDomain.c_str(), this, spConnector.Get());
      OnUserAvailable(WideToAnsi(strUserName).c_str(), WideToAnsi(strDisplayName).c_str(),
                      WideToAnsi(strAccount).c_str());
      return true;
    }
  }
  g_TraceLog.WriteA(2, "OnRegister finished.\n");
  if (bNotify) OnUserUnavailable(WideToAnsi(strUserName).c_str(), nReason);
  return false;
}

void CKxLink::OnCheckReqs() {
  g_TraceLog.Write(2, u" CKxSocket::OnCheckReqs() \n");
  constexpr size_t kMaxUserChars = 40;
  constexpr size_t kMaxTextChars = 99;  // a buffer of 100 wide characters
  for (auto it = m_mapPending.begin(); it != m_mapPending.end();) {
    if (OnRegisterUser(it->first, it->second, false)) {
      it = m_mapPending.erase(it);
      continue;
    }
    std::u16string strBefore, strAfter;
    LoadResourceString(strBefore, 137);
    LoadResourceString(strAfter, 138);
    std::u16string strText = strBefore + it->first.substr(0, kMaxUserChars) + strAfter;
    if (strText.size() > kMaxTextChars) strText.resize(kMaxTextChars);
    CEvent* pEvent = new CLogMessageEvent(2, strText.c_str());
    g_TraceLog.Write(2, u"OnCheckReqs register user failed, reason = %s\n", strText);
    Put(pEvent, false, false);
    ++it;
  }
}
