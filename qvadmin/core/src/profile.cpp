// The profile object.
#include "qvadmin/profile.h"

#include "handles.h"
#include "qvadmin/machine.h"
#include "qvadmin/register.h"

namespace {

// A service named quviraProf gives kServicesKey\quviraProf\Profiles, without a trailing backslash:
// callers add one before a profile's name.
std::u16string ProfileKey(const std::u16string& service) {
  return std::u16string(kServicesKey) + u"\\" + service + u"\\Profiles";
}

// The text of an optional argument: the current one when left out, else converted to text.
HRESULT TextArgument(const VARIANT& v, const std::u16string& current, std::u16string* out) {
  // Automation marks a left-out argument with VT_ERROR. Other types are converted, so a VT_I4 of 5
  // is taken as the text "5".
  if (v.vt == VT_ERROR) {
    *out = current;
    return S_OK;
  }
  com::Variant text;
  HRESULT hr = VariantChangeType(&text, &v, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  // A null BSTR is refused rather than read as an empty text.
  if (!text.bstrVal) return E_INVALIDARG;
  out->assign(text.bstrVal, SysStringLen(text.bstrVal));
  return S_OK;
}

}  // namespace

// The reference that CreateObject gives goes to the caller, and *ppProfile is written only on
// success.
HRESULT CqvProfileAdminCOM::Create(CqvServiceAdminCOM* pService, const std::u16string& strProfileName,
                                   const std::u16string& strExchangeServer, const std::u16string& strMailbox,
                                   CqvProfileAdminCOM** ppProfile) {
  if (!ppProfile) return E_POINTER;
  CqvProfileAdminCOM* p = nullptr;
  HRESULT hr = CreateObject(&p);
  if (FAILED(hr)) return hr;
  p->m_strProfileName = strProfileName;
  p->m_strExchangeServer = strExchangeServer;
  p->m_strMailbox = strMailbox;
  p->m_pService = pService;
  // This counted reference keeps the service, and with it the lock the profile borrows, alive
  // until FinalRelease.
  pService->AddRef();
  *ppProfile = p;
  return S_OK;
}

void CqvProfileAdminCOM::FinalRelease() {
  if (m_pService) m_pService->Release();
  m_pService = nullptr;
}

// The string comes by reference, so it is read only after the lock is held; SetOptions assigns the
// same members under that lock. The caller frees the returned BSTR.
HRESULT CqvProfileAdminCOM::Text(const std::u16string& s, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_pService->ObjectLock());
  *pVal = SysAllocStringLen(s.c_str(), static_cast<UINT>(s.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CqvProfileAdminCOM::get_Name(BSTR* pVal) { return Text(m_strProfileName, pVal); }
STDMETHODIMP CqvProfileAdminCOM::get_ExchangeServer(BSTR* pVal) { return Text(m_strExchangeServer, pVal); }
STDMETHODIMP CqvProfileAdminCOM::get_Mailbox(BSTR* pVal) { return Text(m_strMailbox, pVal); }

// A profile counts as valid only while its service does too. The start value VARIANT_FALSE makes a
// failed query read as invalid.
STDMETHODIMP CqvProfileAdminCOM::get_Valid(VARIANT_BOOL* pbValid) {
  if (!pbValid) return E_POINTER;
  VARIANT_BOOL serviceValid = VARIANT_FALSE;
  m_pService->get_Valid(&serviceValid);
  if (serviceValid == VARIANT_FALSE) {
    *pbValid = VARIANT_FALSE;
    return S_OK;
  }
  std::lock_guard<std::recursive_mutex> lock(m_pService->ObjectLock());
  *pbValid = m_bValid;
  return S_OK;
}

// The instance receives both texts, but only arguments really given are written. With MAIL1 stored
// and only vm-sales2 passed, it gets MAIL1 and vm-sales2, and just the Mailbox value changes.
STDMETHODIMP CqvProfileAdminCOM::SetOptions(VARIANT szExchange, VARIANT szMailbox) {
  const bool bExchange = szExchange.vt != VT_ERROR, bMailbox = szMailbox.vt != VT_ERROR;
  if (!bExchange && !bMailbox) return S_OK;
  CqvServiceAdminCOM* pService = m_pService;
  std::lock_guard<std::recursive_mutex> lock(pService->ObjectLock());

  std::u16string server, mailbox;
  // Both arguments are converted before the service is touched, so a bad one causes no stop.
  HRESULT hr = TextArgument(szExchange, m_strExchangeServer, &server);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = TextArgument(szMailbox, m_strMailbox, &mailbox))) return hr;

  RegKey key;
  // Opening the key first makes a missing profile fail while the instance still runs.
  LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (ProfileKey(pService->ServiceName()) + u"\\" + m_strProfileName).c_str(),
                           0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, key.Put());
  if (err != ERROR_SUCCESS) return RegHr(err);

  LONG before = 0;
  if (FAILED(hr = pService->EnsureStopped(&before))) return hr;
  // The profile is changed while the instance runs in maintenance mode: no KX listener and no
  // Exchange logons.
  hr = pService->EnsureRunning(nullptr, u"admin");
  if (hr != S_OK) return hr;

  com::ComPtr<IqAdminInternal> spAdmin;
  hr = GetRegisteredAdmin(pService->ServiceName().c_str(), &spAdmin);
  if (SUCCEEDED(hr)) {
    com::Bstr name(m_strProfileName.c_str()), bServer(server.c_str()), bMailbox(mailbox.c_str());
    hr = spAdmin->SetOptions(name.Get(), bServer.Get(), bMailbox.Get());
  }
  // Registry and members follow only an exact S_OK from the instance. The server is the key's
  // default value, hence the null name below.
  if (hr == S_OK) {
    LONG werr = ERROR_SUCCESS;
    if (bExchange) {
      werr = SetStringValue(key.Get(), nullptr, server);
      if (werr == ERROR_SUCCESS) m_strExchangeServer = server;
    }
    if (werr == ERROR_SUCCESS && bMailbox && SetStringValue(key.Get(), u"Mailbox", mailbox) == ERROR_SUCCESS)
      m_strMailbox = mailbox;
  }
  // Stopping ends maintenance mode; the normal start follows only if the state before was 4,
  // SERVICE_RUNNING.
  if (SUCCEEDED(pService->EnsureStopped()) && before == 4) pService->Start();
  return hr;
}

// The running instance is asked first, and the key's tree is deleted only if it agrees. Either way
// the object leaves its service's set and becomes invalid.
STDMETHODIMP CqvProfileAdminCOM::Remove() {
  CqvServiceAdminCOM* pService = m_pService;
  std::lock_guard<std::recursive_mutex> lock(pService->ObjectLock());
  RegKey profiles, sub;
  LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProfileKey(pService->ServiceName()).c_str(), 0,
                           KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, profiles.Put());
  if (err == ERROR_SUCCESS)
    err = RegOpenKeyExW(profiles.Get(), m_strProfileName.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                        sub.Put());
  if (err != ERROR_SUCCESS) return RegHr(err);
  // This handle only proved that the profile's key exists and can be opened for changes; it is
  // closed before that key is deleted.
  sub.Reset();

  LONG before = 0;
  HRESULT hr = pService->EnsureRunning(&before);
  if (hr != S_OK) return hr;

  com::ComPtr<IqAdminInternal> spAdmin;
  if (SUCCEEDED(GetRegisteredAdmin(pService->ServiceName().c_str(), &spAdmin))) {
    com::Bstr name(m_strProfileName.c_str());
    if (SUCCEEDED(spAdmin->RemoveProfile(name.Get()))) RegDeleteTreeW(profiles.Get(), m_strProfileName.c_str());
  }
  // State 1 is SERVICE_STOPPED: an instance started just for the removal is stopped again.
  if (before == 1) pService->Stop();
  // The set's reference may be the last but the caller's.
  AddRef();
  pService->DropProfile(this);
  m_bValid = VARIANT_FALSE;
  Release();
  return S_OK;
}

STDMETHODIMP CqvProfileAdminCOM::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IqProfileAdmin) ? S_OK : S_FALSE;
}
