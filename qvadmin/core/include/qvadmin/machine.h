// The inventory of mailbox-service instances (CqvMachine, built from the service control
// manager's list on first use) and the instance object (CqvServiceAdminCOM) that stands for
// one instance: its settings in the registry, its service's state and control, its profiles,
// and the running instance's objects reached through the registration table.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"
#include "qvadmin.h"
#include "registry/registry.h"
#include "scm/winsvc.h"

class CqvProfileAdminCOM;

// The registry key of the instances, under HKEY_LOCAL_MACHINE.
inline constexpr const WCHAR* kServicesKey = u"Software\\TARVIX\\Veltrane\\Services";
// The port of an instance whose key holds none.
inline constexpr LONG kDefaultPort = 2000;

class CqvServiceAdminCOM
    : public com::Object<CqvServiceAdminCOM, com::Dispatch<IqServiceAdmin>, ISupportErrorInfo> {
 public:
  // A new object for an existing service, from its configuration and its registry key.
  static HRESULT CreateFromConfig(const WCHAR* szServiceName, const QUERY_SERVICE_CONFIGW* pConfig,
                                  CqvServiceAdminCOM** ppObject);
  static HRESULT CreateFromValues(const WCHAR* szServiceName, const WCHAR* szDisplayName, const WCHAR* szAccount,
                                  bool bAutomatic, LONG nPort, REFIID riid, void** ppv);

  HRESULT LoadProfiles();
  void ClearProfiles();
  // Marks the object invalid, drops its profiles and releases the inventory's reference.
  void Detach();
  // Makes the instance run (optionally with one start argument) or stop; the state found at
  // first goes to *pnState: 4 running, 1 stopped, -1 gone, -2 time-out, or an HRESULT.
  HRESULT EnsureRunning(LONG* pnState = nullptr, const WCHAR* szArgument = nullptr);
  HRESULT EnsureStopped(LONG* pnState = nullptr);
  // Takes a profile object out of the set (marked invalid, its reference released).
  void DropProfile(CqvProfileAdminCOM* pProfile);

  const std::u16string& ServiceName() const { return m_strServiceName; }
  std::recursive_mutex& ObjectLock() { return m_csLock; }

  // IqServiceAdmin
  STDMETHODIMP get_Name(BSTR* pVal) override;
  STDMETHODIMP get_User(BSTR* pVal) override;
  STDMETHODIMP get_StartType(VARIANT_BOOL* pbAutomatic) override;
  STDMETHODIMP get_Port(LONG* pnPort) override;
  STDMETHODIMP get_Status(tagVL_SERVICE_STATUS* pVal) override;
  STDMETHODIMP Start() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP SetOptions(VARIANT nPort, VARIANT szUserPassword, VARIANT bStartAuto) override;
  STDMETHODIMP Remove() override;
  STDMETHODIMP get_Profiles(IqObjectCollection** pVal) override;
  STDMETHODIMP CreateNewProfile(BSTR szProfileName, BSTR szExchange, BSTR szMailbox,
                                IqProfileAdmin** ppProfile) override;
  STDMETHODIMP get_KX(IqKxConnector** pVal) override;
  STDMETHODIMP get_Manager(IqManager** pVal) override;
  STDMETHODIMP get_ProfilesCount(LONG* pnProfCnt) override;
  STDMETHODIMP get_Valid(VARIANT_BOOL* pbValid) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  void FinalRelease();

 private:
  void ReportProfileFailure(const WCHAR* szProfile, const WCHAR* szExchange, const WCHAR* szMailbox,
                            const WCHAR* szStep, HRESULT hr);

  std::u16string m_strServiceName;
  std::u16string m_strDisplayName;
  std::u16string m_strAccount;
  bool m_bAutomatic = true;
  LONG m_nPort = kDefaultPort;
  VARIANT_BOOL m_bValid = VARIANT_TRUE;
  std::set<CqvProfileAdminCOM*> m_Profiles;
  std::recursive_mutex m_csLock;
};

class CqvMachine {
 public:
  CqvMachine() = default;
  ~CqvMachine();
  CqvMachine(const CqvMachine&) = delete;
  CqvMachine& operator=(const CqvMachine&) = delete;

  // The inventory, built on first use; null with the build's HRESULT when it cannot be built.
  CqvMachine* EnsureInitialized(HRESULT* phr);
  HRESULT Init();
  // The caller holds the machine lock.
  void Clear();
  void Remove(CqvServiceAdminCOM* pService);
  void Add(CqvServiceAdminCOM* pService);  // takes over the caller's reference

  std::set<CqvServiceAdminCOM*> m_Services;
  std::recursive_mutex m_csLock;
  bool m_bInitialized = false;
};

extern CqvMachine g_Machine;

// Holds the machine lock for a scope, building the inventory first.
class CMachineLock {
 public:
  CMachineLock();
  ~CMachineLock();
  CMachineLock(const CMachineLock&) = delete;
  CMachineLock& operator=(const CMachineLock&) = delete;
  CqvMachine* operator->() const { return m_pMachine; }
  CqvMachine* Get() const { return m_pMachine; }
  HRESULT Result() const { return m_hr; }

 private:
  CqvMachine* m_pMachine = nullptr;
  HRESULT m_hr = S_OK;
};

// Waits (in steps of 250 ms, at most 120 s) for a stable state: 4 running, 1 stopped, -2 time-out,
// -1 gone, or the HRESULT of a failed query. After a stop request, dwAlsoPending (SERVICE_RUNNING)
// keeps it waiting too: a service reports its stop only once it acts on the request.
LONG WaitServiceState(SC_HANDLE hService, DWORD dwAlsoPending = 0);

// Snapshot collections (the caller holds the source's lock).
HRESULT CreateServiceCollection(const std::set<CqvServiceAdminCOM*>& services, REFIID riid, void** ppv);
HRESULT CreateProfileCollection(const std::set<CqvProfileAdminCOM*>& profiles, REFIID riid, void** ppv);

// A string value read with a buffer of 520 bytes (at most 259 characters); empty when absent
// or not a string.
std::u16string ReadStringValue(HKEY hKey, const WCHAR* szName);
// A registry value written by the administrator (REG_SZ with its terminator).
LONG SetStringValue(HKEY hKey, const WCHAR* szName, const std::u16string& value);
