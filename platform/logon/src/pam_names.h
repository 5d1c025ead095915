// How LogonUserW's arguments become a PAM service, a PAM user name and a Win32 error.
// Internal to the logon library (and its tests).
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace logon::detail {

// The PAM service of a logon type, or null for a type that is not supported.
const char* PamServiceFor(DWORD logonType);

// The name PAM is asked about: the user alone for a local account, "DOMAIN\user" for another
// domain, the whole user name when it holds "@". Returns false for text that is not valid UTF-16
// or holds a zero. hostName and localDomain are compared without regard to ASCII case.
bool PamUserName(std::u16string_view user, std::u16string_view domain, bool domainGiven, std::string_view hostName,
                 std::string_view localDomain, std::string* out);

// Win32 errors of failed PAM steps.
DWORD ErrorFromPamAuthenticate(int pamResult);
DWORD ErrorFromPamAccount(int pamResult);

// UTF-16 to UTF-8 into out (resized to the exact length); false for unpaired surrogates or a zero.
// The buffer is sized once, so no copy of the text is left behind in freed memory.
bool WideToUtf8(std::u16string_view in, std::string* out);

}  // namespace logon::detail
