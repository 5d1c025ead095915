// A KX unit that speaks XRPC: a KX link that connects back to the two endpoints of the unit's
// greeting, one where the unit serves VMAsServer (the send operations become one-way calls
// there) and one where it serves IFileRW (its voice files). A unit whose connections have
// failed is mute: its sends do nothing and no voice file can be read from it until it greets
// again, which replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "kxlink/kxlink.h"
#include "registry/registry.h"
#include "win32/sync.h"
#include "xrpc/xrpc_client.h"

// Milliseconds a unit waits for each of its connects back to the KX unit (-1: without limit).
extern std::atomic<int> g_nKxConnectTimeout;
inline constexpr int kDefaultKxConnectTimeout = 10000;
// Reads the KX link's settings from the instance key: "ConnectTimeout" (REG_DWORD, milliseconds
// for each connect back to a unit; 0 for no limit). A missing or mistyped value keeps the default.
void LoadKxLinkSettings(HKEY hInstanceKey);

class KXC_Unit : public CKxLink {
 public:
  static constexpr WORD kNoUnitId = 0xFFFF;

  // Connects to both endpoints of the unit (the exception of a failed connection leaves the
  // constructor) and starts the link. Each connect gives up after g_nKxConnectTimeout; later
  // sends and receives wait without limit.
  KXC_Unit(const IPC_MSExchange::KX_Unit* pUnit, WORD nId);
  ~KXC_Unit() override;

  HRESULT OnGreeting(LONG nResponse) override;
  HRESULT OnUserAvailable(const char* szUserName, const char* szDisplayName, const char* szAccount) override;
  HRESULT OnUserUnavailable(const char* szUserName, LONG nReason) override;
  HRESULT OnVoiceMailInfo(const char* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                          const char* szUserData) override;
  HRESULT OnProvideVoiceData(const char* szUserName, LONG nMailId) override;
  HRESULT OnSendLogMessage(LONG nLogEventId, const char* szText) override;
  HRESULT Ping();

  // Drops both connections and stubs: the unit is mute from now on (a file connection in use
  // goes when its reader is done).
  void ResetConnections();
  bool IsMute();

  // Reads a voice file of the unit through IFileRW. False for a mute unit (no event is to be
  // made); otherwise true with the data, or with none (size 0) when the path is empty or the
  // file cannot be opened, measured or read whole. The block is allocated with operator new.
  bool FetchVoiceFile(const char* szPath, ULONG* pcbData, BYTE** ppData);

  WORD m_nUnitId;
  t_ip_endpoint m_epServer;
  t_ip_endpoint m_epFile;
  // The peer address of the connection whose greeting built the unit; requests by unit id are
  // taken from that host and from the hosts of the unit's two endpoints.
  void SetGreetingAddress(const t_ip_address& address);
  bool IsUnitHost(const t_ip_address& address);

 private:
  // Runs one VMAsServer call under the server lock; an XRPC_Error makes the unit mute.
  template <class Call>
  HRESULT CallServer(Call call);

  // Under m_csFile; the reader or the next reader drops the file connection.
  void ResetFileConnection();

  // Lock order: server before file. Sends hold the server lock for the call, a voice file is
  // read under the file lock, and a reset drops each connection only under its lock, so no call
  // meets a deleted stub. A reset that finds a file being read leaves that connection to the
  // reader (m_bFileResetPending, under m_csFile).
  CRITICAL_SECTION m_csServer;
  CRITICAL_SECTION m_csFile;
  CRITICAL_SECTION m_csHost;
  t_ip_address m_addrGreeting;  // under m_csHost
  std::atomic<bool> m_bFileResetPending;
  std::unique_ptr<XRPC_LX_TCP_Client_Connection> m_pServerConnection;
  std::unique_ptr<XRPC_LX_TCP_Client_Connection> m_pFileConnection;
  std::unique_ptr<IPC_File_Transfer_io::IFileRW_client_stub> m_pFileStub;
  std::unique_ptr<IPC_MSExchange::VMAsServer_client_stub> m_pServerStub;
};

// Holds one reference to a unit.
class KXC_UnitPtr {
 public:
  KXC_UnitPtr() = default;
  // Takes over a reference the caller already holds.
  static KXC_UnitPtr Adopt(KXC_Unit* p) {
    KXC_UnitPtr sp;
    sp.m_p = p;
    return sp;
  }
  KXC_UnitPtr(const KXC_UnitPtr& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  KXC_UnitPtr(KXC_UnitPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  KXC_UnitPtr& operator=(KXC_UnitPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~KXC_UnitPtr() {
    if (m_p) m_p->Release();
  }
  KXC_Unit* Get() const { return m_p; }
  KXC_Unit* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Gives up the reference to the caller.
  KXC_Unit* Detach() {
    KXC_Unit* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  KXC_Unit* m_p = nullptr;
};
