// The connector's members that the user directory and the KX link use: its reference count,
// state text and the access-check request. Everything else is built in quvira/exchange.
#include "host/exconnector.h"

#include "host/critsec.h"
#include "host/tracelog.h"

LONG CExConnector::Release() {
  LONG n = InterlockedDecrement(&m_nRefCount);
  if (n == 0) delete this;
  return n;
}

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
  if (bResult) {
    strDomainUserName = pEvent->m_strDomainUserName;
    strDisplayName = pEvent->m_strName;
    strAccount = pEvent->m_strText;
  } else if (hr != E_ABORT && hr != E_UNEXPECTED && hr != static_cast<HRESULT>(0xFFFFFFFF)) {
    // A check that was dropped unhandled or broke off keeps the reason another connector gave.
    nReason = pEvent->m_nReason;
  }
  pEvent->Release();
  return bResult;
}
