/*
 * Decides whether a peer's greeting names the account that the service is set up with, and whether
 * its password is right. The expected account is read from the registry as one text and split into
 * domain and login. The greeting must match both, ignoring case, before the password is tried with
 * a real service logon. The wipe helpers overwrite passwords once they have been used.
 */
#include "kxlink/greeting_check.h"

#include <string.h>

#include <vector>

#include "kxlink/text.h"
#include "logon/logon.h"
#include "registry/registry.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

// Closes a registry key at scope end.
class CRegKey {
 public:
  ~CRegKey() {
    if (m_hKey) RegCloseKey(m_hKey);
  }
  HKEY* put() { return &m_hKey; }
  HKEY get() const { return m_hKey; }

 private:
  HKEY m_hKey = nullptr;
};

constexpr DWORD kAccountBufferBytes = 520;

}  // namespace

bool ReadAdminAccount(std::u16string* pstrAccount) {
  CRegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KX_PRODUCT_KEY, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;

  WCHAR buffer[kAccountBufferBytes / sizeof(WCHAR)] = {};
  DWORD dwType = 0;
  DWORD cb = kAccountBufferBytes;
  if (RegQueryValueExW(key.get(), u"AdminAccount", nullptr, &dwType, reinterpret_cast<LPBYTE>(buffer), &cb) !=
      ERROR_SUCCESS)
    return false;
  if (dwType != REG_SZ && dwType != REG_EXPAND_SZ && dwType != REG_MULTI_SZ) return false;
  if (cb == 0) {
    pstrAccount->clear();
    return true;
  }
  // Registry text need not end in a null, so the size must be whole characters and the last one a
  // null: "ab" gives cb 6, cch 3 and buffer[2] 0.
  if (cb % sizeof(WCHAR) != 0) return false;
  const DWORD cch = cb / sizeof(WCHAR);
  if (buffer[cch - 1] != 0) return false;
  if (dwType == REG_MULTI_SZ && (cch < 2 || buffer[cch - 2] != 0)) return false;
  pstrAccount->assign(buffer);
  return true;
}

bool SplitAdminAccount(const std::u16string& strAccount, std::u16string* pstrDomain, std::u16string* pstrLogin) {
  // '@' wins over the separators: "svc@corp" and "corp\svc" both give domain corp and login svc.
  size_t at = strAccount.find(u'@');
  if (at != std::u16string::npos) {
    *pstrLogin = strAccount.substr(0, at);
    *pstrDomain = strAccount.substr(at + 1);
    return true;
  }
  size_t sep = strAccount.find(u'\\');
  if (sep == std::u16string::npos) sep = strAccount.find(u'/');
  if (sep == std::u16string::npos) return false;
  *pstrDomain = strAccount.substr(0, sep);
  *pstrLogin = strAccount.substr(sep + 1);
  return true;
}

LONG CheckGreetingAccount(LPCWSTR szDomain, LPCWSTR szLogin, LPCWSTR szPassword) {
  std::u16string strAccount, strDomain, strLogin;
  if (!ReadAdminAccount(&strAccount)) return VL_GRT_WRONG_LOGIN;
  if (!SplitAdminAccount(strAccount, &strDomain, &strLogin)) return VL_GRT_WRONG_LOGIN;
  if (_wcsicmp(szDomain ? szDomain : u"", strDomain.c_str()) != 0) return VL_GRT_WRONG_LOGIN;
  if (_wcsicmp(szLogin ? szLogin : u"", strLogin.c_str()) != 0) return VL_GRT_WRONG_LOGIN;

  HANDLE hToken = nullptr;
  if (!LogonUserW(strLogin.c_str(), strDomain.c_str(), szPassword ? szPassword : u"", LOGON32_LOGON_SERVICE,
                  LOGON32_PROVIDER_DEFAULT, &hToken))
    return VL_GRT_WRONG_PASSWORD;
  // The logon only proves the password; the token is not used.
  CloseHandle(hToken);
  return VL_GRT_OK;
}

CSecretW::CSecretW(LPCSTR szNarrow) : m_str(AnsiToWide(szNarrow)) {}

void CSecretW::Wipe() {
  // Must come before clear, which sets the size to 0; explicit_bzero is not optimised away as a
  // plain memset could be.
  if (!m_str.empty()) explicit_bzero(m_str.data(), m_str.size() * sizeof(WCHAR));
  m_str.clear();
}

void WipeNarrow(char* sz) {
  if (sz) explicit_bzero(sz, strlen(sz));
}
