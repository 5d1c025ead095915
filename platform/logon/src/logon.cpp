// LogonUserW through PAM, and the token it hands out.
#include "logon/logon.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "handle.h"
#include "pam_names.h"
#include "win32/sync.h"

namespace {

constexpr auto kTokenKind = win32::detail::ObjectKind::Token;

class LogonToken : public win32::detail::KernelObject {
 public:
  explicit LogonToken(logon::TokenUser user) : KernelObject(kTokenKind), m_user(std::move(user)) {}
  const logon::TokenUser& User() const { return m_user; }

 private:
  logon::TokenUser m_user;
};

// Text that is wiped before its memory is given back.
class Secret {
 public:
  Secret() = default;
  ~Secret() { explicit_bzero(m_text.data(), m_text.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string* get() { return &m_text; }
  const char* c_str() const { return m_text.c_str(); }

 private:
  std::string m_text;
};

// What one transaction's conversation and failure-delay callbacks share.
struct Conversation {
  const char* password;
  unsigned delayMicroseconds;  // the failure delay the modules asked for, carried out by the caller
};

// Answers PAM's password prompt; PAM wipes and frees the answers. Any other question fails the
// conversation: the user name was given at the start.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || !messages || !responses) return PAM_CONV_ERR;
  const char* password = static_cast<Conversation*>(data)->password;
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      out[i].resp = strdup(password);
      ok = out[i].resp != nullptr;
    } else if (style != PAM_ERROR_MSG && style != PAM_TEXT_INFO) {
      ok = false;
    }
  }
  if (!ok) {
    for (int i = 0; i < count; ++i) {
      if (out[i].resp) {
        explicit_bzero(out[i].resp, strlen(out[i].resp));
        free(out[i].resp);
      }
    }
    free(out);
    return PAM_CONV_ERR;
  }
  *responses = out;
  return PAM_SUCCESS;
}

// PAM hands the failure delay to the application instead of sleeping itself: the delay is kept
// and served after the transaction lock is released, so it holds up only its own caller.
void KeepFailureDelay(int status, unsigned delayMicroseconds, void* data) {
  if (status != PAM_SUCCESS && data) static_cast<Conversation*>(data)->delayMicroseconds = delayMicroseconds;
}

// Serves a kept failure delay (on the platform's clock, which tests drive).
class FailureDelay {
 public:
  explicit FailureDelay(const Conversation& conversation) : m_conversation(conversation) {}
  ~FailureDelay() {
    if (m_conversation.delayMicroseconds) Sleep((m_conversation.delayMicroseconds + 999) / 1000);
  }
  FailureDelay(const FailureDelay&) = delete;
  FailureDelay& operator=(const FailureDelay&) = delete;

 private:
  const Conversation& m_conversation;
};

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A PAM transaction, ended with the result of its last step.
class PamSession {
 public:
  PamSession() = default;
  ~PamSession() {
    if (m_h) pam_end(m_h, m_result);
  }
  PamSession(const PamSession&) = delete;
  PamSession& operator=(const PamSession&) = delete;
  pam_handle_t** put() { return &m_h; }
  pam_handle_t* get() const { return m_h; }
  void SetResult(int rc) { m_result = rc; }

 private:
  pam_handle_t* m_h = nullptr;
  int m_result = PAM_SUCCESS;
};

// The account PAM settled on, as the system knows it.
bool LookUpAccount(const char* name, logon::TokenUser* out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  out->name = found->pw_name;
  return true;
}

}  // namespace

namespace {

BOOL Logon(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
           DWORD dwLogonProvider, PHANDLE phToken) {
  const char* service = logon::detail::PamServiceFor(dwLogonType);
  if (!lpszUsername || !lpszPassword || !phToken || !service || dwLogonProvider != LOGON32_PROVIDER_DEFAULT)
    return Fail(ERROR_INVALID_PARAMETER);

  std::u16string_view user(lpszUsername);
  std::u16string_view domain(lpszDomain ? lpszDomain : u"");
  const char* localDomain = getenv("VELTRANE_LOCAL_DOMAIN");
  std::string pamUser;
  if (!logon::detail::PamUserName(user, domain, lpszDomain != nullptr, HostName(), localDomain ? localDomain : "",
                                  &pamUser))
    return Fail(ERROR_LOGON_FAILURE);
  Secret password;
  if (!logon::detail::WideToUtf8(lpszPassword, password.get())) return Fail(ERROR_LOGON_FAILURE);

  Conversation conversation{password.c_str(), 0};
  pam_conv conv{Converse, &conversation};
  // Declared before the lock, so the delay runs once the lock and the transaction are gone.
  FailureDelay delay(conversation);
  // One PAM transaction at a time: the audit library under PAM formats its records in a static
  // buffer, and modules are loaded and unloaded per transaction.
  static std::mutex transactions;
  std::lock_guard<std::mutex> serialised(transactions);
  PamSession pam;
  int rc = pam_start(service, pamUser.c_str(), &conv, pam.put());
  if (rc != PAM_SUCCESS) {
    pam.SetResult(rc);
    return Fail(rc == PAM_BUF_ERR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_LOGON_FAILURE);
  }
  // A failure delay function of the application replaces PAM's own sleep inside the transaction.
  void (*keep)(int, unsigned, void*) = KeepFailureDelay;
  rc = pam_set_item(pam.get(), PAM_FAIL_DELAY, reinterpret_cast<const void*>(keep));
  if (rc != PAM_SUCCESS) {
    pam.SetResult(rc);
    return Fail(ERROR_LOGON_FAILURE);
  }

  rc = pam_authenticate(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam.SetResult(rc);
  if (rc != PAM_SUCCESS) return Fail(logon::detail::ErrorFromPamAuthenticate(rc));
  // Expiry and other account rules are told only to a caller who knew the password.
  rc = pam_acct_mgmt(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam.SetResult(rc);
  if (rc != PAM_SUCCESS) return Fail(logon::detail::ErrorFromPamAccount(rc));

  const void* item = nullptr;
  const char* settled = pamUser.c_str();
  if (pam_get_item(pam.get(), PAM_USER, &item) == PAM_SUCCESS && item) settled = static_cast<const char*>(item);
  logon::TokenUser account;
  if (!LookUpAccount(settled, &account)) return Fail(ERROR_LOGON_FAILURE);
  *phToken = win32::detail::NewHandle(new LogonToken(std::move(account)));
  return TRUE;
}

}  // namespace

BOOL LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
                DWORD dwLogonProvider, PHANDLE phToken) {
  if (phToken) *phToken = nullptr;
  try {
    return Logon(lpszUsername, lpszDomain, lpszPassword, dwLogonType, dwLogonProvider, phToken);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

namespace logon {

bool QueryTokenUser(HANDLE hToken, TokenUser* out) {
  win32::detail::Ref<win32::detail::KernelObject> object = win32::detail::ResolveHandle(hToken);
  if (!object) return false;
  if (object->Kind() != kTokenKind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *out = static_cast<LogonToken*>(object.get())->User();
  return true;
}

}  // namespace logon
