// The servant of VMAsClient, one per XRPC connection of a KX unit. Its members run on the
// connection's thread and pass each request to the unit named by its id (or, for ping, by its
// endpoints); a greeting builds the unit. A request by id reaches a unit only when its connection
// comes from the host (IP address) of the connection that greeted the unit or of one of the
// unit's two endpoints; any other is ignored with a level-0 line. The lock serialises the members
// of one servant except ping and release.
#pragma once

#include "host/critsec.h"
#include "ipc/IPC_MSExchange.h"
#include "kxlink/kxc_unit.h"
#include "kxlink/line_limiter.h"

class VMAsClient_impl : public IPC_MSExchange::VMAsClient {
 public:
  VMAsClient_impl();
  ~VMAsClient_impl() override;

  // The connection has ended: a unit whose server endpoint is the connection's peer endpoint
  // (address and port) becomes mute; then the servant deletes itself.
  void release() override;

  void sendGreeting(IPC_MSExchange::KX_Unit* pArg) override;
  void registerUser(IPC_MSExchange::KX_DomainUser* pArg) override;
  void updateVoiceMailInfo(IPC_MSExchange::KX_UserMailInfo* pArg) override;
  void noMoreVoiceMails(IPC_MSExchange::KX_User* pArg) override;
  void sendVoiceData(IPC_MSExchange::KX_VoiceData* pArg) override;
  void userUnavailable(IPC_MSExchange::KX_UnavailableUser* pArg) override;
  void ping(IPC_MSExchange::KX_Unit* pArg) override;

 private:
  // The unit under the id when this connection comes from one of its hosts; otherwise none.
  KXC_UnitPtr UnitForRequest(WORD nId);
  // Whether a level-0 line that the peer's requests triggered may be written now (at most one a
  // second); writes the count of the lines left out before it.
  bool AllowPeerLine();

  CCriticalSection m_cs;
  CLineLimiter m_peerLines;
};

// The servant factory of the IPC_MSExchange module table.
XRPC_Interface* CreateVMAsClientServant();
