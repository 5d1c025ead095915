// The registration table: running instances register their access object under their service
// name (qvRegister), and the administrator finds an instance's profile administration, KX
// connector and manager through it. Newest entries come first; a registration is accepted only
// from an administrator or from a process of the named service; entries of instances that have
// gone are dropped.
#pragma once

#include <sys/types.h>

#include <list>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"
#include "qvadmin.h"

struct CRegisterEntry {
  IqQuviraAccess* m_pAccess;  // one reference
  LONG m_nKey;
  std::u16string m_strService;
  pid_t m_nOwner;  // the registering process
};

class CqvRegisterCOM : public com::Object<CqvRegisterCOM, com::Dispatch<IqQuviraRegister>> {
 public:
  STDMETHODIMP Register(BSTR szService, IqQuviraAccess* pAccess, LONG* pnKey) override;
  STDMETHODIMP Revoke(BSTR szService, LONG nKey) override;
};

// Lookups by service name (case ignored), newest entry first; REGDB_E_CLASSNOTREG when no entry
// names the service. A getter failing with an RPC error that means the process has gone drops
// the entry.
HRESULT GetRegisteredAdmin(const WCHAR* szService, IqAdminInternal** ppAdmin);
HRESULT GetRegisteredKX(const WCHAR* szService, IqKxConnector** ppKX);
HRESULT GetRegisteredManager(const WCHAR* szService, IqManager** ppManager);

// Empties the table (at the end of the administrator's run).
void ClearRegistrations();
// Drops the entries whose registering process has ended; true when entries remain.
bool HasRegistrations();

// For the operators' view: a copy of the table, newest first.
struct RegistrationInfo {
  LONG nKey;
  std::u16string strService;
  pid_t nOwner;
};
std::list<RegistrationInfo> ListRegistrations();
