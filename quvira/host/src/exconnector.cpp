// The connector's reference count, state text and access-check request.
#include "host/exconnector.h"

#include "host/critsec.h"
#include "host/tracelog.h"

CExConnector::CExConnector(const WCHAR* szProfileName)
    : m_nRefCount(1), m_strProfile(szProfileName ? szProfileName : u""), m_bLoggedOn(false), m_bRemoving(false) {
  g_TraceLog.Write(2, u"CExConnector::CExConnector(const wchar_t* szProfileName)=%s\n", m_strProfile);
  InitializeCriticalSection(&m_csProcessing);
}

CExConnector::~CExConnector() {
  Stop();
  DeleteCriticalSection(&m_csProcessing);
}

LONG CExConnector::Release() {
  LONG n = InterlockedDecrement(&m_nRefCount);
  if (n == 0) delete this;
  return n;
}

std::u16string CExConnector::GetName() { return u"CExConnector"; }

std::u16string CExConnector::GetState() {
  CCsLock lock(m_csProcessing);
  return m_strState;
}

bool CExConnector::HasAccessToUser(const WCHAR* szUserName, std::u16string& strDomainUserName, LONG& nReason,
                                   std::u16string& strDisplayName, std::u16string& strAccount) {
  if (!m_bLoggedOn.load()) return false;
  CEvent* pEvent = new CEvent(VLBE_HAS_ACCESS, true);
  if (!pEvent->m_hDone) {
    pEvent->Release();
    return false;
  }
  pEvent->m_strUserName = szUserName ? szUserName : u"";
  pEvent->m_strDomainUserName = strDomainUserName;
  Put(pEvent, true, false);
  HRESULT hr = pEvent->Wait(INFINITE);
  bool bResult = hr == S_OK;
  if (!bResult) {
    nReason = pEvent->m_nReason;
  } else {
    strDomainUserName = pEvent->m_strDomainUserName;
    strDisplayName = pEvent->m_strName;
    strAccount = pEvent->m_strText;
  }
  pEvent->Release();
  return bResult;
}
