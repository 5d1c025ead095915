// The system's message texts of the Win32 codes and HRESULTs that this system meets, worded as
// the system words them.
#include "catalog_module.h"

#include "win32/codepage.h"

namespace {

// Turns a Win32 code or an HRESULT into its English text from two constant tables. SystemText is
// the way in: it asks Find for the whole id among the HRESULTs, then for the low half of a
// 0x8007xxxx id among the Win32 codes, then for the whole id among the Win32 codes. The first hit
// wins and is copied out with a line end added. The tables never change, so calls share no mutable
// state.
struct SystemMessage {
  DWORD id;
  const char16_t* text;
};

// Ids here all fit in 16 bits, which lets a 0x8007xxxx id find its row by its low half. Inserts
// such as %1 stay in the text unfilled, and the line end is left off because SystemText adds it.
constexpr SystemMessage kWin32[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {50, u"The request is not supported."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {112, u"There is not enough space on the disk."},
    {122, u"The data area passed to a system call is too small."},
    {126, u"The specified module could not be found."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"%1 is not a valid Win32 application."},
    {234, u"More data is available."},
    {259, u"No more data is available."},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {1053, u"The service did not respond to the start or control request in a timely fashion."},
    {1055, u"The service database is locked."},
    {1056, u"An instance of the service is already running."},
    {1057, u"The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, u"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1059, u"Circular service dependency was specified."},
    {1060, u"The specified service does not exist as an installed service."},
    {1061, u"The service cannot accept control messages at this time."},
    {1062, u"The service has not been started."},
    {1063, u"The service process could not connect to the service controller."},
    {1064, u"An exception occurred in the service when handling the control request."},
    {1066, u"The service has returned a service-specific error code."},
    {1067, u"The process terminated unexpectedly."},
    {1068, u"The dependency service or group failed to start."},
    {1069, u"The service did not start due to a logon failure."},
    {1072, u"The specified service has been marked for deletion."},
    {1073, u"The specified service already exists."},
    {1326, u"The user name or password is incorrect."},
    {1330, u"The password for this account has expired."},
    {1385, u"Logon failure: the user has not been granted the requested logon type at this computer."},
    {1460, u"This operation returned because the timeout period expired."},
    {1722, u"The RPC server is unavailable."},
    {1726, u"The remote procedure call failed."},
    {1727, u"The remote procedure call failed and did not execute."},
    {1793, u"The user's account has expired."},
    {1812, u"The specified image file did not contain a resource section."},
    {1813, u"The specified resource type cannot be found in the image file."},
    {1814, u"The specified resource name cannot be found in the image file."},
};

// Keyed by the full 32-bit value. No row lies in the 0x8007xxxx range: those ids are answered from
// kWin32, so a Win32 text is kept in one place.
constexpr SystemMessage kHresults[] = {
    {0x8000FFFFu, u"Catastrophic failure"},
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x80010106u, u"Cannot change thread mode after it is set."},
    {0x80010108u, u"The object invoked has disconnected from its clients."},
    {0x80020003u, u"Member not found."},
    {0x80020005u, u"Type mismatch."},
    {0x80020009u, u"Exception occurred."},
    {0x8002000Eu, u"Invalid number of parameters."},
    {0x80030070u, u"There is insufficient disk space to complete operation."},
    {0x80040110u, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111u, u"ClassFactory cannot supply requested class"},
    {0x80040154u, u"Class not registered"},
    {0x800401F0u, u"CoInitialize has not been called."},
    {0x80080005u, u"Server execution failed"},
};

// A linear scan, so the rows need no order; with a repeated id the first row would win. The result
// points at a literal with static lifetime, and null means that no row has the id.
const char16_t* Find(const SystemMessage* table, size_t n, DWORD id) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].id == id) return table[i].text;
  return nullptr;
}

}  // namespace

namespace eventlog {

// On a hit *text is replaced, not appended to; on a miss it is left as it was and the result is
// false.
bool SystemText(DWORD id, std::u16string* text) {
  const char16_t* t = Find(kHresults, std::size(kHresults), id);
  // 0x80070005 has the upper half 0x8007, so its low half 5 is looked up and gives "Access is
  // denied."
  if (!t && (id & 0xFFFF0000u) == 0x80070000u) t = Find(kWin32, std::size(kWin32), id & 0xFFFFu);
  // Catches plain codes such as 5. A 0x8007xxxx id that missed above misses here too, since no
  // Win32 row is that large.
  if (!t) t = Find(kWin32, std::size(kWin32), id);
  if (!t) return false;
  *text = t;
  *text += u"\r\n";
  return true;
}

}  // namespace eventlog
