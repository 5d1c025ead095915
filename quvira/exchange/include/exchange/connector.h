// The Exchange connector's free functions and helpers: creation of the connectors of the
// instance's profiles, the stores a connector opens, the scope of one job, and the loader of
// string-table texts. The class itself is declared in host/exconnector.h.
#pragma once

#include <string>

#include "exchange/mapiptr.h"
#include "host/exconnector.h"
#include "mapi/interfaces.h"
#include "win32/types.h"

// Creates and starts a connector for every profile registered for the instance.
HRESULT InitConnectors();
// Creates and starts one connector; S_OK when its logon succeeded, E_FAIL otherwise.
HRESULT LoadProfile(const WCHAR* szProfileName);
// The session's default store.
HRESULT OpenDefaultMessageStore(IMAPISession* pSession, IMsgStore** ppStore);
// Opens another user's mailbox store (the public store when szMailboxDN is null or empty) with
// administrative rights.
HRESULT X_HrMailboxLogon(IMAPISession* pSession, IMsgStore* pMDB, const WCHAR* szServerDN, const WCHAR* szMailboxDN,
                         IMsgStore** ppStore);
// IMsgStore::StoreLogoff without waiting; 0 for a null store.
HRESULT LogoffStore(IMsgStore* pStore);

// A one-entry address list that resolves strEqName ("=" and a name), allocated as
// IAddrBook::ResolveName requires.
HRESULT NewResolveList(const std::u16string& strEqName, AdrListPtr& pList);

// The string-table text with that id; empty when there is none.
std::u16string MakeResourceString(UINT nId);

// The scope of one job of the connector: holds the processing lock from construction until
// Unlock, marks the job in process and times it; the destructor records how long it took.
class CEventLocker {
 public:
  explicit CEventLocker(CExConnector* pConnector);
  ~CEventLocker();
  CEventLocker(const CEventLocker&) = delete;
  CEventLocker& operator=(const CEventLocker&) = delete;
  void Unlock();

 private:
  CRITICAL_SECTION* m_pcs;
  bool m_bLocked;
  CExConnector* m_pConnector;
};

// The longest a services check keeps the worker waiting for the service control manager.
inline constexpr DWORD kServicesProbeTimeout = 2000;
