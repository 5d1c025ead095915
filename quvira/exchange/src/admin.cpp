// MAPI profile administration: each call checks its texts, takes g_AdminLock, brackets its MAPI
// work with MAPIInitialize and MAPIUninitialize, and returns the first failing step's HRESULT.
// Profile names reach IProfAdmin and IMsgServiceAdmin as 8-bit text in the thread's ANSI code page.
#include "exchange/admin.h"

#include <vector>

#include "exchange/connector.h"
#include "exchange/mapiptr.h"
#include "exchange/proplog.h"
#include "host/critsec.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"
#include "win32/codepage.h"

namespace {

const size_t kMaxProfileName = 255;
const WCHAR kTempSuffix[] = u"_tempz";

size_t TextLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A name that would nest registry keys (a backslash) or hide in listings (a control character).
bool UnfitProfileName(const WCHAR* s) {
  for (; *s; ++s)
    if (*s == u'\\' || *s < 0x20 || (*s >= 0x7F && *s <= 0x9F)) return true;
  return false;
}

// The common argument checks: E_POINTER for a null text, E_INVALIDARG for an empty one or a
// name that is too long or unfit; S_OK to go on.
HRESULT CheckTexts(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) {
  if (!szProfileName || !szExchangeServer || !szMailbox) return E_POINTER;
  if (!*szProfileName || !*szExchangeServer || !*szMailbox) return E_INVALIDARG;
  if (TextLength(szProfileName) > kMaxProfileName) return E_INVALIDARG;
  if (UnfitProfileName(szProfileName)) return E_INVALIDARG;
  return S_OK;
}

// 8-bit text in the thread's ANSI code page, in a buffer of twice the length plus two bytes;
// a null text stays null.
class AnsiText {
 public:
  explicit AnsiText(const WCHAR* s) : m_null(!s) {
    if (!s) return;
    size_t n = TextLength(s);
    m_buf.assign(n * 2 + 2, '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, s, -1, m_buf.data(), static_cast<int>(m_buf.size()), nullptr, nullptr);
  }
  const char* c_str() const { return m_null ? nullptr : m_buf.data(); }
  LPTSTR arg() const { return m_null ? nullptr : reinterpret_cast<LPTSTR>(const_cast<char*>(m_buf.data())); }

 private:
  bool m_null;
  std::vector<char> m_buf;
};

// MAPIInitialize as the instance makes it; with MAPI_NT_SERVICE when it runs as a service.
HRESULT InitializeMapi() {
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  if (_Module.m_bService) init.ulFlags |= MAPI_NT_SERVICE;
  return MAPIInitialize(&init);
}

// Whether the account's profile store holds a profile of that name.
HRESULT HasMapiProfile(IProfAdmin* pAdmin, const WCHAR* szName, bool* pbExists) {
  AnsiText name(szName);
  com::ComPtr<IMsgServiceAdmin> spSvc;
  HRESULT hr = pAdmin->AdminServices(name.arg(), nullptr, 0, 0, &spSvc);
  *pbExists = hr == S_OK;
  return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
}

HRESULT RenameMapiProfile(IProfAdmin* pAdmin, const WCHAR* szFrom, const WCHAR* szTo) {
  AnsiText from(szFrom), to(szTo);
  g_TraceLog.Write(2, u"RenameProfile...");
  HRESULT hr = pAdmin->RenameProfile(from.arg(), nullptr, to.arg(), 0, 0);
  if (FAILED(hr)) g_TraceLog.Write(0, u"MSG_RENAME_PROFILE_FAILED %s", szFrom);
  return hr;
}

}  // namespace

STDMETHODIMP CAdminCOM::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IqAdminInternal ? S_OK : S_FALSE;
}

STDMETHODIMP CAdminCOM::CreateProfile(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) {
  HRESULT hr = CheckTexts(szProfileName, szExchangeServer, szMailbox);
  if (hr != S_OK) return hr;
  CCsLock lock(g_AdminLock);
  hr = InitializeMapi();
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_MAPI_INITIALIZE_FAILED CreateProfile");
    return hr;
  }
  if (g_UserDataStg.HasProfile(szProfileName)) {
    g_TraceLog.Write(0, u"MSG_PROFILE_ALREADY_EXISTS %ls", szProfileName);
    hr = E_INVALIDARG;
  } else if (SUCCEEDED(hr = ConfigureProfile(szProfileName, szExchangeServer, szMailbox))) {
    hr = CheckProfile(szProfileName);
    if (FAILED(hr)) {
      DeleteMapiProfile(szProfileName);
    } else {
      g_TraceLog.Write(2, u"Profile %s created successfully.", szProfileName);
      if (FAILED(LoadProfile(szProfileName))) {
        DeleteMapiProfile(szProfileName);
        // A connector whose logon failed stays in the directory; with its profile gone it would
        // serve nothing and keep the name taken, so it is taken out again.
        g_UserDataStg.RemoveProfile(szProfileName);
        hr = E_FAIL;
      } else {
        hr = S_OK;
      }
    }
  }
  MAPIUninitialize();
  return hr;
}

STDMETHODIMP CAdminCOM::RemoveProfile(BSTR szProfileName) {
  if (!szProfileName) return E_POINTER;
  CCsLock lock(g_AdminLock);
  HRESULT hr = InitializeMapi();
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_MAPI_INITIALIZE_FAILED RemoveProfile");
    return hr;
  }
  hr = DeleteMapiProfile(szProfileName);
  if (hr == S_OK) g_UserDataStg.RemoveProfile(szProfileName);
  MAPIUninitialize();
  return hr;
}

STDMETHODIMP CAdminCOM::SetOptions(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) {
  HRESULT hr = CheckTexts(szProfileName, szExchangeServer, szMailbox);
  if (hr != S_OK) return hr;
  CCsLock lock(g_AdminLock);
  if (!g_UserDataStg.HasProfile(szProfileName)) return E_INVALIDARG;
  hr = InitializeMapi();
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_MAPI_INITIALIZE_FAILED SetOptions");
    return hr;
  }
  hr = ReconfigureProfile(szProfileName, szExchangeServer, szMailbox);
  if (hr == S_OK) g_TraceLog.Write(2, u"Profile %s configured successfully.", szProfileName);
  MAPIUninitialize();
  return hr;
}

HRESULT CAdminCOM::ConfigureProfile(const WCHAR* szName, const WCHAR* szServer, const WCHAR* szMailbox) {
  AnsiText name(szName), server(szServer), mailbox(szMailbox);

  g_TraceLog.Write(2, u"MAPIAdminProfiles...\n");
  com::ComPtr<IProfAdmin> spAdmin;
  HRESULT hr = MAPIAdminProfiles(0, &spAdmin);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"MAPIAdminProfiles failed (0x%8.8X)", hr);
    return hr;
  }
  g_TraceLog.Write(2, u"CreateProfile(%s)...\n", szName);
  hr = spAdmin->CreateProfile(name.arg(), nullptr, 0, 0);
  if (FAILED(hr)) {
    // A profile of that name that no connector serves stays as it is.
    g_TraceLog.Write(0, u"MSG_CREATEPROFILE_FAILED %s", szName);
    return hr;
  }

  // From here on every failure deletes the new profile again.
  hr = [&]() -> HRESULT {
    g_TraceLog.Write(2, u"AdminServices...");
    com::ComPtr<IMsgServiceAdmin> spSvc;
    HRESULT r = spAdmin->AdminServices(name.arg(), nullptr, 0, 0, &spSvc);
    if (FAILED(r)) {
      g_TraceLog.Write(0, u"MSG_MAPIADMINSERVICES_FAILED 0x%8.8X", r);
      return r;
    }
    g_TraceLog.Write(2, u"CreateMsgService...");
    r = spSvc->CreateMsgService(reinterpret_cast<LPTSTR>(const_cast<char*>("MSEMS")), nullptr, 0, 0);
    if (FAILED(r)) {
      g_TraceLog.Write(0, u"MSG_MAPICREATEEMSSERVICE_FAILED 0x%8.8X", r);
      return r;
    }
    g_TraceLog.Write(2, u"GetMsgServiceTable...");
    com::ComPtr<IMAPITable> spTable;
    r = spSvc->GetMsgServiceTable(0, &spTable);
    if (FAILED(r)) {
      g_TraceLog.Write(0, u"MSG_MAPIGETMSGSERVICETABLE_FAILED 0x%8.8X", r);
      return r;
    }
    g_TraceLog.Write(2, u"HrQueryAllRows...");
    SizedSPropTagArray(2, cols) = {2, {PR_SERVICE_NAME_A, PR_SERVICE_UID}};
    SPropValue serviceName{};
    serviceName.ulPropTag = PR_SERVICE_NAME_A;
    serviceName.Value.lpszA = const_cast<char*>("MSEMS");
    SRestriction res{};
    res.rt = RES_CONTENT;
    res.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
    res.res.resContent.ulPropTag = PR_SERVICE_NAME_A;
    res.res.resContent.lpProp = &serviceName;
    RowSetPtr pRows;
    r = HrQueryAllRows(spTable.Get(), reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, &pRows);
    if (FAILED(r)) {
      g_TraceLog.Write(0, u"MSG_MAPIGETMSGSERVICETABLEROWS_FAILED 0x%8.8X", r);
      return r;
    }
    if (!pRows) {
      g_TraceLog.Write(0, u"MSG_MAPINOROWSINMSGSERVICETABLE failed");
      return E_UNEXPECTED;
    }
    g_TraceLog.Write(2, u"HrQueryAllRows returns %d rows", static_cast<int>(pRows->cRows));
    if (pRows->cRows < 1) {
      g_TraceLog.Write(0, u"MSG_MAPINOROWSINMSGSERVICETABLE failed");
      return E_UNEXPECTED;
    }
    g_TraceLog.Write(2, u"HrQueryAllRows returns %d values", static_cast<int>(pRows->aRow[0].cValues));
    if (pRows->aRow[0].cValues < 2) {
      g_TraceLog.Write(0, u"MSG_MAPINOVALUESINROWINMSGSERVICETABLE failed");
      return E_UNEXPECTED;
    }
    SPropValue* pUid = &pRows->aRow[0].lpProps[1];
    LogPropValue(pUid);
    std::string strUnresolved = std::string("=") + mailbox.c_str();
    SPropValue vals[3] = {};
    vals[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    vals[0].Value.lpszA = strUnresolved.data();
    vals[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    vals[1].Value.lpszA = const_cast<char*>(server.c_str());
    vals[2].ulPropTag = PR_PROFILE_CONNECT_FLAGS;
    vals[2].Value.l = 6;
    g_TraceLog.Write(2, u"ConfigureMsgService(%hs\\%hs)...", server.c_str(), mailbox.c_str());
    LPMAPIUID pServiceUid = PROP_TYPE(pUid->ulPropTag) == PT_BINARY && pUid->Value.bin.cb >= sizeof(MAPIUID)
                                ? reinterpret_cast<LPMAPIUID>(pUid->Value.bin.lpb)
                                : nullptr;
    if (!pServiceUid) return E_UNEXPECTED;
    r = spSvc->ConfigureMsgService(pServiceUid, 0, 0, 3, vals);
    if (FAILED(r)) {
      g_TraceLog.Write(0, u"MSG_MAPICONFIGUREMSGSERVICE_FAILED 0x%8.8X", r);
      return r;
    }
    return S_OK;
  }();
  spAdmin.Reset();
  if (FAILED(hr)) {
    DeleteMapiProfile(szName);
    return hr;
  }
  return S_OK;
}

HRESULT CAdminCOM::CheckProfile(const WCHAR* szName) {
  com::ComPtr<IMAPISession> spSession;
  HRESULT hr = MAPILogonEx(0, const_cast<LPTSTR>(szName), nullptr,
                           MAPI_UNICODE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE | MAPI_ALLOW_OTHERS |
                               MAPI_NEW_SESSION,
                           &spSession);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_CPC_MAPILOGON_FAILED %s", szName);
    return hr;
  }
  com::ComPtr<IMsgServiceAdmin> spSvc;
  hr = spSession->AdminServices(0, &spSvc);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_CPC_MAPIADMINSERVICES_FAILED %s", szName);
    return hr;
  }
  com::ComPtr<IProfSect> spSect;
  hr = spSvc->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &spSect);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_CPC_MAPIOPENPROFILESECTION_FAILED %s", szName);
    return hr;
  }
  hr = spSect->SaveChanges(KEEP_OPEN_READONLY);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"MSG_CPC_MAPISAVEPROFILESECTION_FAILED %s", szName);
    return hr;
  }
  MapiBufferPtr<SPropValue> pServer;
  hr = HrGetOneProp(spSect.Get(), PR_PROFILE_HOME_SERVER, &pServer);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_CPC_NOHOMESERVER failed %s", szName);
    return hr;
  }
  const SPropValue* pHome = pServer.get();
  if (PROP_TYPE(pHome->ulPropTag) == PT_UNICODE) {
    g_TraceLog.Write(2, u"Server: %ls", pHome->Value.lpszW);
  } else if (PROP_TYPE(pHome->ulPropTag) == PT_STRING8) {
    g_TraceLog.WriteA(2, "Server: %hs", pHome->Value.lpszA);
  } else {
    g_TraceLog.Write(0, u"MSG_CPC_HOMESERVER_NOTRESOLVED failed %s", szName);
    return E_UNEXPECTED;
  }
  MapiBufferPtr<SPropValue> pUserValue;
  hr = HrGetOneProp(spSect.Get(), PR_PROFILE_USER, &pUserValue);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"MSG_CPC_NOUSER failed %s", szName);
    return hr;
  }
  const SPropValue* pUser = pUserValue.get();
  if (PROP_TYPE(pUser->ulPropTag) == PT_UNICODE) {
    g_TraceLog.Write(2, u"User: %ls", pUser->Value.lpszW);
  } else if (PROP_TYPE(pUser->ulPropTag) == PT_STRING8) {
    g_TraceLog.WriteA(2, "User: %hs", pUser->Value.lpszA);
  } else {
    g_TraceLog.Write(0, u"MSG_CPC_USER_NOTRESOLVED failed %s", szName);
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT CAdminCOM::DeleteMapiProfile(const WCHAR* szName) {
  com::ComPtr<IProfAdmin> spAdmin;
  HRESULT hr = MAPIAdminProfiles(0, &spAdmin);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"MSG_MAPIADMINPROFILES_FAILED 0x%8.8X", hr);
    return hr;
  }
  return ProfAdminDeleteProfile(spAdmin.Get(), szName);
}

HRESULT CAdminCOM::ProfAdminDeleteProfile(IProfAdmin* pAdmin, const WCHAR* szName) {
  AnsiText name(szName);
  HRESULT hr = pAdmin->DeleteProfile(name.arg(), 0);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"MSG_MAPIDELETEPROFILE_FAILED %s", szName);
    return hr;
  }
  return S_OK;
}

HRESULT CAdminCOM::ReconfigureProfile(const WCHAR* szName, const WCHAR* szServer, const WCHAR* szMailbox) {
  std::u16string strTemp = std::u16string(szName) + kTempSuffix;
  g_TraceLog.Write(2, u"MAPIAdminProfiles...");
  com::ComPtr<IProfAdmin> spAdmin;
  HRESULT hr = MAPIAdminProfiles(0, &spAdmin);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"MAPIAdminProfiles failed (0x%8.8X)", hr);
    return hr;
  }

  // A temporary profile left by an earlier reconfiguration: when the old profile is gone, it
  // holds the only configuration of the name and its rename is finished first; otherwise it is
  // stale and goes. A profile of that name that a connector serves is no leftover and stays.
  bool bTemp = false, bOld = false;
  if (FAILED(hr = HasMapiProfile(spAdmin.Get(), strTemp.c_str(), &bTemp))) return hr;
  if (bTemp && !g_UserDataStg.HasProfile(strTemp.c_str())) {
    if (FAILED(hr = HasMapiProfile(spAdmin.Get(), szName, &bOld))) return hr;
    hr = bOld ? ProfAdminDeleteProfile(spAdmin.Get(), strTemp.c_str())
              : RenameMapiProfile(spAdmin.Get(), strTemp.c_str(), szName);
    if (FAILED(hr)) return hr;
  }

  hr = ConfigureProfile(strTemp.c_str(), szServer, szMailbox);
  if (FAILED(hr)) return hr;
  hr = ProfAdminDeleteProfile(spAdmin.Get(), szName);
  if (FAILED(hr)) {
    ProfAdminDeleteProfile(spAdmin.Get(), strTemp.c_str());
    return hr;
  }
  // The old profile is gone: the temporary one now holds the only configuration of the name,
  // so it is kept whatever happens. One more try; a second failure is answered, and the next
  // reconfiguration of the name finishes the rename.
  hr = RenameMapiProfile(spAdmin.Get(), strTemp.c_str(), szName);
  if (FAILED(hr)) hr = RenameMapiProfile(spAdmin.Get(), strTemp.c_str(), szName);
  return FAILED(hr) ? hr : S_OK;
}
