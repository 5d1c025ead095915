// How the administrator reaches a running instance: the access object that the instance
// registers in the administrator's registration table at start and revokes at shutdown, and
// through which it hands out a profile-administration object, a Manager and a new KX link over
// COM. The Manager shows the instance's Exchange connectors as a snapshot collection of their
// COM views.
#pragma once

#include <vector>

#include "com/dispatch.h"
#include "com/object.h"
#include "host/exconnector.h"
#include "host/userdatastg.h"
#include "quvira.h"
#include "qvadmin.h"

// The key that the registration table returned; 0 while not registered.
extern LONG g_AccessKey;

class CqvAccessCOM : public com::Object<CqvAccessCOM, com::Dispatch<IqQuviraAccess>> {
 public:
  // Each call makes a new object; nothing is cached.
  STDMETHODIMP get_Admin(IUnknown** pVal) override;
  STDMETHODIMP get_Manager(IUnknown** pVal) override;
  STDMETHODIMP get_KX(IUnknown** pVal) override;
};

class CManager : public com::Object<CManager, com::Dispatch<IqManager>> {
 public:
  STDMETHODIMP get_ExchangeServers(IqObjectCollection** pVal) override;
};

// Makers of objects that other libraries of the program implement: the profile-administration
// object (qvAdminInternal) and the COM view of a connector. The program installs them before
// its class objects are registered; while none is installed, no such object can be made
// (REGDB_E_CLASSNOTREG, and a connector without a view is left out of a collection).
using AdminObjectMaker = HRESULT (*)(IUnknown* pUnkOuter, REFIID riid, void** ppv);
using ConnectorViewMaker = HRESULT (*)(CExConnector* pConnector, REFIID riid, void** ppv);
void SetAdminObjectMaker(AdminObjectMaker pfnMaker);
void SetConnectorViewMaker(ConnectorViewMaker pfnMaker);
// The creation function of the qvAdminInternal class: the installed maker's object.
HRESULT CreateAdminObject(IUnknown* pUnkOuter, REFIID riid, void** ppv);

// Registration with the administrator (qvRegister), on the thread of Run only.
HRESULT RegisterAccess(const WCHAR* szInstance);
HRESULT RevokeAccess(const WCHAR* szInstance);

// A new collection of views of the given connectors, in their order, asked for riid; the
// directory's CreateCollection calls it under its lock.
HRESULT FillConnectorCollection(const std::vector<CExConnector*>& connectors, REFIID riid, void** ppv);
// A new COM view of the connector as its IDispatch; null when none can be made.
IDispatch* GetConnectorObject(CExConnector* pConnector);
