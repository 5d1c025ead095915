// The XRPC unit: its connections back to the KX unit and the six send operations as one-way
// VMAsServer calls.
#include "kxlink/kxc_unit.h"

#include <string>

#include "host/critsec.h"
#include "host/tracelog.h"
#include "kxlink/remote_file.h"
#include "xrpc/ip_endpoint.h"
#include "xrpc/xrpc_error.h"

using namespace IPC_MSExchange;

namespace {

// A writable copy of a narrow text for a wire argument, freed after the call.
class CArgText {
 public:
  explicit CArgText(const char* sz) : m_str(sz ? sz : "") {}
  char* get() { return m_str.data(); }

 private:
  std::string m_str;
};

}  // namespace

std::atomic<int> g_nKxConnectTimeout{kDefaultKxConnectTimeout};

void LoadKxLinkSettings(HKEY hInstanceKey) {
  DWORD dwValue = 0;
  DWORD cb = sizeof dwValue;
  DWORD dwType = 0;
  if (RegQueryValueExW(hInstanceKey, u"ConnectTimeout", nullptr, &dwType, reinterpret_cast<LPBYTE>(&dwValue), &cb) !=
          ERROR_SUCCESS ||
      dwType != REG_DWORD || cb != sizeof dwValue)
    return;
  // -1 is the connect's "no limit". 0 maps to it, and so does a value that would turn negative as
  // an int: 0x80000000 gives -1, while 5000 stays 5000.
  g_nKxConnectTimeout = dwValue == 0 || dwValue > 0x7FFFFFFF ? -1 : static_cast<int>(dwValue);
}

KXC_Unit::KXC_Unit(const KX_Unit* pUnit, WORD nId)
    : m_nUnitId(kNoUnitId), m_epServer{}, m_epFile{}, m_addrGreeting{}, m_bFileResetPending(false) {
  InitializeCriticalSection(&m_csServer);
  InitializeCriticalSection(&m_csFile);
  InitializeCriticalSection(&m_csHost);
  t_ip_endpoint_assign(m_epServer, pUnit->endpoints[0]);
  t_ip_endpoint_assign(m_epFile, pUnit->endpoints[1]);
  m_epServer.port = pUnit->endpoints[0].port;
  m_epFile.port = pUnit->endpoints[1].port;
  const int nConnectTimeout = g_nKxConnectTimeout.load();
  // The destructor does not run when a constructor throws, so whatever was connected and the three
  // critical sections are released here before the exception goes on.
  try {
    m_pServerConnection = std::make_unique<XRPC_LX_TCP_Client_Connection>(m_epServer, 0, 0, -1, nConnectTimeout);
    m_pFileConnection = std::make_unique<XRPC_LX_TCP_Client_Connection>(m_epFile, 0, 0, -1, nConnectTimeout);
  } catch (...) {
    m_pFileConnection.reset();
    m_pServerConnection.reset();
    DeleteCriticalSection(&m_csHost);
    DeleteCriticalSection(&m_csFile);
    DeleteCriticalSection(&m_csServer);
    throw;
  }
  // The stubs hold plain pointers to the connections, so they are made after them and must be
  // dropped before them.
  m_pFileStub = std::make_unique<IPC_File_Transfer_io::IFileRW_client_stub>(m_pFileConnection.get());
  m_pServerStub = std::make_unique<VMAsServer_client_stub>(m_pServerConnection.get());
  g_TraceLog.WriteA(2, "KXC_Unit\n");
  // The id is set before Start, because the sends that run on the worker put it into their calls.
  m_nUnitId = nId;
  Start();
}

KXC_Unit::~KXC_Unit() {
  // Close has to run while this is still a KXC_Unit: once this destructor is over, the worker's
  // virtual calls would no longer reach the sends below.
  Close();
  ResetConnections();
  // Drops a file connection that ResetConnections had to leave to a reader.
  ResetFileConnection();
  DeleteCriticalSection(&m_csHost);
  DeleteCriticalSection(&m_csFile);
  DeleteCriticalSection(&m_csServer);
}

void KXC_Unit::SetGreetingAddress(const t_ip_address& address) {
  CCsLock lock(m_csHost);
  t_ip_address_assign(m_addrGreeting, address);
}

bool KXC_Unit::IsUnitHost(const t_ip_address& address) {
  // An address without a family matches nothing; otherwise it could equal m_addrGreeting, which
  // starts zeroed until SetGreetingAddress is called.
  if (address.family == 0) return false;
  if (t_ip_address_equal(address, m_epServer.address) || t_ip_address_equal(address, m_epFile.address)) return true;
  CCsLock lock(m_csHost);
  return t_ip_address_equal(address, m_addrGreeting);
}

void KXC_Unit::ResetConnections() {
  // CallServer gets here with this lock already held, which works because a critical section can
  // be entered again by its owner.
  CCsLock server(m_csServer);
  m_pServerStub.reset();
  // A voice file being read keeps the file connection until its reader lets go: the reader
  // waits for replies without a time-out, and a send must not wait behind it.
  if (TryEnterCriticalSection(&m_csFile)) {
    ResetFileConnection();
    LeaveCriticalSection(&m_csFile);
  } else {
    // When the reader has already made its last check, the flag stays set until the next
    // FetchVoiceFile or the destructor acts on it.
    m_bFileResetPending = true;
  }
  m_pServerConnection.reset();
}

void KXC_Unit::ResetFileConnection() {
  m_bFileResetPending = false;
  m_pFileStub.reset();
  m_pFileConnection.reset();
}

// Waits for the server lock, so it can block for as long as a send is under way.
bool KXC_Unit::IsMute() {
  CCsLock server(m_csServer);
  return !m_pServerStub;
}

// The result is 0 in every case that returns: a mute unit and a failed call look like success to
// the caller, who learns of them through IsMute. Calls of one unit run one at a time. Exceptions
// other than XRPC_Error pass through and leave the connections as they are.
template <class Call>
HRESULT KXC_Unit::CallServer(Call call) {
  CCsLock server(m_csServer);
  if (!m_pServerStub) return 0;
  try {
    call(m_pServerStub.get());
  } catch (const XRPC_Error&) {
    ResetConnections();
  }
  return 0;
}

HRESULT KXC_Unit::OnGreeting(LONG nResponse) {
  return CallServer([&](VMAsServer* p) {
    KX_GreetingResponse arg{m_nUnitId, nResponse};
    p->respondToGreeting(&arg);
  });
}

// The wire call has room for the user name only; display name and account are not sent.
HRESULT KXC_Unit::OnUserAvailable(const char* szUserName, const char*, const char*) {
  return CallServer([&](VMAsServer* p) {
    CArgText user(szUserName);
    KX_User arg{m_nUnitId, user.get()};
    p->userRegistered(&arg);
  });
}

HRESULT KXC_Unit::OnUserUnavailable(const char* szUserName, LONG nReason) {
  return CallServer([&](VMAsServer* p) {
    CArgText user(szUserName);
    KX_UnavailableUser arg{{m_nUnitId, user.get()}, nReason};
    p->userUnavailable(&arg);
  });
}

HRESULT KXC_Unit::OnVoiceMailInfo(const char* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                                  const char* szUserData) {
  return CallServer([&](VMAsServer* p) {
    CArgText user(szUserName);
    // The user data itself is not sent, only whether it was given: null gives false, an empty text
    // gives true. The ids keep their bits as unsigned numbers, so -1 travels as 0xFFFFFFFF.
    KX_UserMailInfo_vm_info_entry entry{static_cast<uint32_t>(nMailId), static_cast<uint32_t>(nSequence), nState,
                                        szUserData != nullptr};
    KX_UserMailInfo arg{};
    arg.user = KX_User{m_nUnitId, user.get()};
    arg.vm_info.len = 1;
    // The one-element list points at the local entry, which has to live until the call returns.
    arg.vm_info.val = &entry;
    p->updateVoiceMailInfo(&arg);
  });
}

HRESULT KXC_Unit::OnProvideVoiceData(const char* szUserName, LONG nMailId) {
  return CallServer([&](VMAsServer* p) {
    CArgText user(szUserName);
    KX_VoiceDataRequest arg{{m_nUnitId, user.get()}, static_cast<uint32_t>(nMailId)};
    p->requestVoiceData(&arg);
  });
}

HRESULT KXC_Unit::OnSendLogMessage(LONG nLogEventId, const char* szText) {
  return CallServer([&](VMAsServer* p) {
    CArgText text(szText);
    // Unlike the user calls, this one carries no unit id.
    KX_LogMessage arg{nLogEventId, text.get()};
    p->logMessage(&arg);
  });
}

HRESULT KXC_Unit::Ping() {
  // Going through CallServer makes a ping more than a sign of life: if it fails with an
  // XRPC_Error, the unit becomes mute.
  return CallServer([](VMAsServer* p) { p->ping(); });
}

bool KXC_Unit::FetchVoiceFile(const char* szPath, ULONG* pcbData, BYTE** ppData) {
  *pcbData = 0;
  *ppData = nullptr;
  CCsLock file(m_csFile);
  // The flag is checked twice: here for a reset that came after the last reader's final check, and
  // below for one that came during this read. In the second case the result is still true, with
  // whatever was read. The lock is held for the whole read, so a second reader waits, while sends
  // need only the server lock.
  if (m_bFileResetPending) ResetFileConnection();
  if (!m_pFileStub) return false;
  ReadRemoteFile(m_pFileStub.get(), szPath, pcbData, ppData);
  if (m_bFileResetPending) ResetFileConnection();
  return true;
}
