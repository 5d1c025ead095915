// The greeting check of a KX link: does the KX peer know the service's administrator account?
// The account is the product's "AdminAccount" value; the peer's domain and login must name it
// and its password must log the account on.
#pragma once

#include <string>

#include "win32/types.h"

// The answer to a greeting (guarded as the interface compiler's output is).
#ifndef QV_ENUM_tagVL_VL_GREETING_RESPONSE_DEFINED
#define QV_ENUM_tagVL_VL_GREETING_RESPONSE_DEFINED
enum tagVL_VL_GREETING_RESPONSE : LONG {
  VL_GRT_OK = 0,
  VL_GRT_WRONG_LOGIN = 1,
  VL_GRT_WRONG_PASSWORD = 2,
};
typedef enum tagVL_VL_GREETING_RESPONSE VL_VL_GREETING_RESPONSE;
#endif

// The product key that holds "AdminAccount" (under HKEY_LOCAL_MACHINE).
inline constexpr const WCHAR* KX_PRODUCT_KEY = u"Software\\TARVIX\\Veltrane";

// Reads "AdminAccount": a REG_SZ or REG_EXPAND_SZ value of whole, terminated wide characters or a
// REG_MULTI_SZ value ended by two terminators (its first string), at most 259 characters. False
// for no product key, a missing, longer, unterminated value or one of another type.
bool ReadAdminAccount(std::u16string* pstrAccount);

// "login@domain", else "domain\login", else "domain/login" (the first such character splits).
// False for an account without any of the three.
bool SplitAdminAccount(const std::u16string& strAccount, std::u16string* pstrDomain, std::u16string* pstrLogin);

// The whole check: account read and split, domain and then login compared without regard to
// case (no logon is tried when either differs), then a service logon of the account with the
// given password. VL_GRT_OK, VL_GRT_WRONG_LOGIN or VL_GRT_WRONG_PASSWORD.
LONG CheckGreetingAccount(LPCWSTR szDomain, LPCWSTR szLogin, LPCWSTR szPassword);

// A wide copy of a password, wiped when it goes.
class CSecretW {
 public:
  CSecretW() = default;
  explicit CSecretW(LPCSTR szNarrow);  // converted from the thread's ANSI code page
  ~CSecretW() { Wipe(); }
  CSecretW(const CSecretW&) = delete;
  CSecretW& operator=(const CSecretW&) = delete;

  LPCWSTR c_str() const { return m_str.c_str(); }
  void Wipe();

 private:
  std::u16string m_str;
};

// Wipes a narrow text in place (a password in a decoded wire structure).
void WipeNarrow(char* sz);
