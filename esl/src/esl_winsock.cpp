// Winsock error codes over errno, the symbolic names of the codes, and the start and stop of the
// socket layer.
#include "esl/esl_winsock.h"

#include <cerrno>

#include "esl/esl_socket.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {
// Gives errno-based socket code the Winsock view of errors and of library start. One table turns
// an errno value into a Winsock code, the thread's Win32 last-error value holds the current code,
// and a second table turns a code into its symbolic name. Start and stop open and close nothing
// here: they move this process-wide count, through interlocked calls so that threads may start and
// stop at the same time. A successful start is balanced by one cleanup.
LONG volatile g_startups = 0;

struct Errno_Code {
  int error;
  int code;
};

// The mapping cannot be reversed, because some errno values share a code: EPERM and EACCES both
// give WSAEACCES, and EPIPE gives WSAECONNRESET just as ECONNRESET does.
constexpr Errno_Code k_errno_codes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ECANCELED, WSAECANCELLED},
};

struct Code_Name {
  DWORD code;
  const char* name;
};

constexpr Code_Name k_code_names[] = {
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"},
    {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"},
    {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"},
    {10109, "WSATYPE_NOT_FOUND"},
    {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"},
    {10112, "WSAEREFUSED"},
};
// A row added or removed must change this number too, and the exception tests count the same 58
// names.
static_assert(sizeof k_code_names / sizeof k_code_names[0] == 58);
}  // namespace

// Socket errors share the slot of GetLastError, so read the code before another call that sets the
// last error replaces it.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  const BYTE major = LOBYTE(wVersionRequested);
  const BYTE minor = HIBYTE(wVersionRequested);
  // The low byte is the major version. A refusal is returned directly, leaves the last error alone
  // and adds nothing to the count.
  if (major < 1) return WSAVERNOTSUPPORTED;
  WORD granted = wVersionRequested;
  // Versions above 2.2 are lowered to it: 2.3 and 3.0 both become 2.2, while 1.1 and 2.0 are
  // granted as asked.
  if (major > 2 || (major == 2 && minor > 2)) granted = MAKEWORD(2, 2);
  if (lpWSAData != nullptr) {
    lpWSAData->wVersion = granted;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
  }
  InterlockedIncrement(&g_startups);
  return 0;
}

int WSACleanup() {
  for (;;) {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    const LONG count = InterlockedCompareExchange(&g_startups, 0, 0);
    if (count <= 0) {
      WSASetLastError(WSANOTINITIALISED);
      return SOCKET_ERROR;
    }
    // The decrement happens only if the count is still the one tested above. If two threads both
    // read 1, one stores 0 and returns; the other gets 0 back, loops and reports
    // WSANOTINITIALISED, so the count stays out of the negatives.
    if (InterlockedCompareExchange(&g_startups, count - 1, count) == count) return 0;
  }
}

int esl_wsa_error_from_errno(int error) {
  for (const Errno_Code& entry : k_errno_codes)
    if (entry.error == error) return entry.code;
  // An errno without a row ends here, and so does 0, so call this only after a failure.
  return WSASYSCALLFAILURE;
}

const char* esl_wsa_error_name(DWORD code) {
  for (const Code_Name& entry : k_code_names)
    if (entry.code == code) return entry.name;
  // The result is a string literal in either case, so callers can print it without a null test and
  // must not free it.
  return "UNKNOWN";
}

bool esl_wsa_startup() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return false;
  // A start with another version has still been counted, so it is undone before reporting failure.
  if (data.wVersion != MAKEWORD(2, 0)) {
    WSACleanup();
    return false;
  }
  return true;
}

// Turns the SOCKET_ERROR convention into a plain code, with 0 for success.
DWORD esl_wsa_cleanup() { return WSACleanup() == 0 ? 0 : static_cast<DWORD>(WSAGetLastError()); }
