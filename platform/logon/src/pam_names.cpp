// Logon type, account name and result mapping between LogonUserW and PAM.
#include "pam_names.h"

#include <security/pam_appl.h>

#include "logon/logon.h"

namespace logon::detail {

namespace {

// Translates between Win32 logon arguments and PAM: a logon type becomes a service name, user and
// domain become one UTF-8 name, and a PAM result becomes a Win32 error. The functions keep no
// state and do not set the last error; they report through return values, which the caller acts
// on. Names pass through the UTF-16 conversion first, so domain comparisons work on UTF-8 bytes
// and fold case for A to Z alone.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const char* PamServiceFor(DWORD logonType) {
  switch (logonType) {
    case LOGON32_LOGON_SERVICE:
      return "veltrane-service";
    case LOGON32_LOGON_INTERACTIVE:
      return "veltrane-interactive";
    default:
      return nullptr;
  }
}

// Works in two passes: the first checks the text and adds up the bytes, the second writes them.
// Both must agree on the length of a character, since the second indexes into a string sized by
// the first.
bool WideToUtf8(std::u16string_view in, std::string* out) {
  size_t need = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (c == 0) return false;
    if (c < 0x80) {
      need += 1;
    } else if (c < 0x800) {
      need += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      need += 4;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    } else {
      need += 3;
    }
  }
  out->assign(need, '\0');
  size_t o = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600. The
      // first pass made sure the second half is there.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    }
    if (c < 0x80) {
      (*out)[o++] = static_cast<char>(c);
    } else if (c < 0x800) {
      (*out)[o++] = static_cast<char>(0xC0 | (c >> 6));
      (*out)[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      (*out)[o++] = static_cast<char>(0xE0 | (c >> 12));
      (*out)[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      (*out)[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      (*out)[o++] = static_cast<char>(0xF0 | (c >> 18));
      (*out)[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      (*out)[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      (*out)[o++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

bool PamUserName(std::u16string_view user, std::u16string_view domain, bool domainGiven, std::string_view hostName,
                 std::string_view localDomain, std::string* out) {
  std::string u, d;
  if (user.empty() || !WideToUtf8(user, &u) || !WideToUtf8(domain, &d)) return false;
  // The domain is converted before this, so a malformed one fails the logon even when "@" makes it
  // unused.
  if (u.find('@') != std::string::npos) {
    *out = u;
    return true;
  }
  // With no dot, find gives npos and the whole name is kept; "host1.corp" gives "host1".
  std::string_view shortHost = hostName.substr(0, hostName.find('.'));
  bool local = !domainGiven || d.empty() || d == "." || EqualsNoCaseAscii(d, hostName) ||
               EqualsNoCaseAscii(d, shortHost) || (!localDomain.empty() && EqualsNoCaseAscii(d, localDomain));
  *out = local ? u : d + "\\" + u;
  return true;
}

DWORD ErrorFromPamAuthenticate(int pamResult) {
  switch (pamResult) {
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED:
      return ERROR_LOGON_TYPE_NOT_GRANTED;
    case PAM_BUF_ERR:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      // Unknown user, wrong password, too many tries, no way to check: all look alike to the caller.
      return ERROR_LOGON_FAILURE;
  }
}

// pam_acct_mgmt reports with the same codes, and they mean the same to the caller.
DWORD ErrorFromPamAccount(int pamResult) { return ErrorFromPamAuthenticate(pamResult); }

}  // namespace logon::detail
