// The administrator object behind qvAdmin: the log-on check against the configured
// administrator account, the list of instances, the mailbox program's version, and the
// creation of new instances as services with their registry keys. Each object has its own
// log-on state; the inventory is shared.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"
#include "qvadmin.h"

// The product key and its administrator account value, under HKEY_LOCAL_MACHINE.
inline constexpr const WCHAR* kProductKey = u"Software\\TARVIX\\Veltrane";

class CqvAdminCOM
    : public com::Object<CqvAdminCOM, com::Dispatch<IqAdmin>, IqQuviraInstall, ISupportErrorInfo> {
 public:
  ~CqvAdminCOM() override;

  STDMETHODIMP Login(BSTR szUser, BSTR szPassword) override;
  STDMETHODIMP get_Services(IqObjectCollection** pVal) override;
  STDMETHODIMP get_BinaryVersion(BSTR* pVal) override;
  STDMETHODIMP CreateNewService(LONG nPort, VARIANT szUserName, VARIANT szUserPassword, VARIANT_BOOL bStartAuto,
                                IqServiceAdmin** ppService) override;
  STDMETHODIMP UpgradeBinary(IUnknown** pStreamObj) override;
  STDMETHODIMP get_ServicesCount(LONG* pnSvcCnt) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  // IqQuviraInstall, the set-up's interface: removal of every instance, the move of the instance
  // to a new administrator account, the counts, and an account check. All but the counts need
  // the caller to be an administrator of the machine.
  STDMETHODIMP RemoveAll() override;
  STDMETHODIMP ChangeAdmin(BSTR szAccount, BSTR szPassword, BSTR szMailbox) override;
  STDMETHODIMP GetServiceCounts(LONG* pnServices, LONG* pnRunning) override;
  STDMETHODIMP CheckAccount(BSTR szDomain, BSTR szUser, BSTR szPassword) override;
  // S_OK when the COM caller is an administrator of the machine, else a failure HRESULT.
  HRESULT CheckAdminPrivileges();
  // The commit of an upload: every running instance stopped, the open upload (hUpload, still
  // locked) moved over the mailbox program, and the instances started again. Takes hUpload and
  // closes it once the upload was moved or deleted: a program still open for writing cannot be
  // executed, so the instances are started only after that.
  HRESULT ReplaceBinary(const std::u16string& strBinaryPath, const std::u16string& strUploadPath, int hUpload);

 private:
  void LogOff();

  std::u16string m_strAccount;
  std::u16string m_strPassword;  // memory only; wiped on log-off and destruction
  std::atomic<bool> m_bLoggedIn{false};
  std::recursive_mutex m_csLock;
};

// An administrator object with one reference.
HRESULT CreateAdminObject(IqAdmin** ppAdmin);

// The path of the mailbox program beside the administrator's program.
HRESULT GetBinaryPath(std::u16string* pPath);
