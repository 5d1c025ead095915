// The servant of VMAsClient, one per XRPC connection of a KX unit. Its members run on the
// connection's thread and pass each request to the unit named by its id (or, for ping, by its
// endpoints); a greeting builds the unit. A request by id reaches only a unit that a greeting on
// this same connection built; any other is ignored like a request before the greeting. The lock
// serialises the members of one servant except ping and release.
#pragma once

#include <cstdint>

#include "host/critsec.h"
#include "ipc/IPC_MSExchange.h"
#include "kxlink/kxc_unit.h"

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
  // The unit under the id when a greeting on this connection built it; otherwise none.
  KXC_UnitPtr UnitOfThisConnection(WORD nId) const;

  CCriticalSection m_cs;
  const uint64_t m_nConnection;  // this connection's serial, unique in the process, never 0
};

// The servant factory of the IPC_MSExchange module table.
XRPC_Interface* CreateVMAsClientServant();
