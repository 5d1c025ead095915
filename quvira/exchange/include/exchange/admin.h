// MAPI profile administration inside an instance: the qvAdminInternal object that the
// administrator reaches through the instance's access object, to create, remove and reconfigure
// the MAPI profiles of the account the instance runs as. Every call holds g_AdminLock throughout.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "mapi/interfaces.h"
#include "qvadmin.h"

class CAdminCOM : public com::Object<CAdminCOM, com::Dispatch<IqAdminInternal>, ISupportErrorInfo> {
 public:
  STDMETHODIMP CreateProfile(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) override;
  STDMETHODIMP RemoveProfile(BSTR szProfileName) override;
  STDMETHODIMP SetOptions(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  // The steps, each under g_AdminLock with MAPI initialised.
  static HRESULT ConfigureProfile(const WCHAR* szName, const WCHAR* szServer, const WCHAR* szMailbox);
  static HRESULT CheckProfile(const WCHAR* szName);
  static HRESULT DeleteMapiProfile(const WCHAR* szName);
  static HRESULT ProfAdminDeleteProfile(IProfAdmin* pAdmin, const WCHAR* szName);
  static HRESULT ReconfigureProfile(const WCHAR* szName, const WCHAR* szServer, const WCHAR* szMailbox);
};
