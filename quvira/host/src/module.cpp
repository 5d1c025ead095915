// Process state, LoadResourceString and the string table of the mailbox program.
#include "host/module.h"

#include "win32/module.h"

namespace {

// Registers a table of numbered texts during static initialization and copies single entries out
// on request. Many entries are format strings, so the arguments a caller passes must match the
// placeholders in order and type. A doubled percent sign survives formatting as a single one: "KX
// = %%ls" comes out as "KX = %ls", which leaves a placeholder for a second pass. The module
// object's constructor only sets the starting process state.
const win32::StringTableEntry kStrings[] = {
    {100, u"quvira"},
    {101, u"TARVIX Veltrane"},
    {102, u"TARVIX Veltrane Pellucor"},
    {103, u"Do not reply on this message"},
    {104, u"Voice message %u for %ls has been sent but not delivered to user mailbox"},
    {105, u"Voice message %u for %ls has been sent but not delivered to user mailbox for more than %u minutes"},
    {106, u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u"},
    {107, u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u; Retry count = %d; Action = Retry"},
    {108,
     u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u; Retry count = %d; Action = Failed to deliver "
     u"message"},
    {109, u"Voice message %u for %ls has not received data info for more than %u minutes. Request again."},
    {110, u"KX = %%ls; User = %ls; Message ID = %u"},
    {111,
     u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u; Reason = MS Exchange on %ls is not available"},
    {112, u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u; Reason = MAPI call error"},
    {113, u"KX = %%ls; Message type = Voicemail; User = %ls; Message ID = %u; Reason = Wrong voice format used"},
    {114, u"Profile %ls: Trying to logon"},
    {115, u"Profile name = %ls"},
    {116, u"Profile %ls: Logon failed (0x%8.8X). Will retry in 2 minutes."},
    {117, u"Profile %ls: Failed to communicate with MS Exchange. Logging off."},
    {118, u"Not logged in due to an administrative maintenance"},
    {119, u"MAPILogonEx failed: 0x%8.8X"},
    {120, u"Getting Server DN failed: 0x%8.8X"},
    {121, u"Unable to get MS Exchange service state on %ls or it is not running"},
    {122, u"OpenDefaultStore failed: 0x%8.8X"},
    {123, u"Opening root folder failed: 0x%8.8X"},
    {124, u"Open address book failed: 0x%8.8X"},
    {125, u"Do not reply on this message"},
    {126, u"Creating off address failed: 0x%8.8X"},
    {127, u"Resolving itself failed: 0x%8.8X"},
    {128, u"Logged on"},
    {129, u"Unregistering '%ls'"},
    {130, u"Synchronizing KX and Exchange for '%ls'"},
    {131, u"Updating voice mail #%u for '%ls'"},
    {132, u"Creating voice mail #%u for '%ls'"},
    {133, u"Logging in"},
    {134, u"Registering '%ls'"},
    {135, u"Handling exchange notification for '%ls'"},
    {136, u"Handling event #%u"},
    {137, u"Trying to find MS exchange for '"},
    {138, u"' was not successful."},
    {139, u"Profile name = "},
    {140, u"; Reason = "},
    {141, u"MS Exchange is unavailable"},
};

// In the same unit as LoadResourceString, so the table is linked wherever texts are loaded.
const win32::StringTableRegistration kRegistration(kStrings, ARRAYSIZE(kStrings));

// LoadStringW cuts a longer text to fit, so at most 383 characters of an entry reach the caller.
const int kResourceChars = 384;  // including the terminator

}  // namespace

// Everything starts as zero, null or FALSE except the port, which is 2000 until other code sets
// it.
CServiceModule::CServiceModule()
    : m_szServiceName{},
      m_nPort(2000),
      m_hServiceStatus(nullptr),
      m_status{},
      m_dwThreadID(0),
      m_bService(FALSE),
      m_bAdminMode(FALSE) {}

// On failure str keeps its old content. An entry with an empty text also counts as a failure,
// because LoadStringW then returns 0.
bool LoadResourceString(std::u16string& str, UINT nId) {
  WCHAR buf[kResourceChars];
  int n = LoadStringW(GetModuleHandleW(nullptr), nId, buf, kResourceChars);
  if (n <= 0) return false;
  // The count n leaves out the terminator, so it is the exact length of the string.
  str.assign(buf, static_cast<size_t>(n));
  return true;
}
