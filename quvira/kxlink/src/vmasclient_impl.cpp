#include "kxlink/vmasclient_impl.h"

#include <string>
#include <utility>

#include "host/tracelog.h"
#include "kxlink/greeting_check.h"
#include "kxlink/kxc_unit.h"
#include "kxlink/unit_container.h"
#include "kxlink/voice_data.h"
#include "xrpc/xrpc_server.h"

using namespace IPC_MSExchange;

namespace {

// The peer address of the connection the calling thread serves (family 0 when there is none).
t_ip_address PeerAddress() {
  t_ip_address address{};
  t_xrpc_upcall_context* pContext = xrpc_current_upcall_context();
  if (pContext && pContext->peer) address = pContext->peer->address;
  return address;
}

}  // namespace

XRPC_Interface* CreateVMAsClientServant() { return new VMAsClient_impl(); }

VMAsClient_impl::VMAsClient_impl() = default;
VMAsClient_impl::~VMAsClient_impl() = default;

bool VMAsClient_impl::AllowPeerLine() {
  DWORD nLeftOut = 0;
  if (!m_peerLines.Allow(&nLeftOut)) return false;
  if (nLeftOut) g_TraceLog.WriteA(0, "VMAsClient_impl %u similar lines left out", nLeftOut);
  return true;
}

KXC_UnitPtr VMAsClient_impl::UnitForRequest(WORD nId) {
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(nId);
  if (!spUnit) return spUnit;
  const t_ip_address address = PeerAddress();
  if (spUnit->IsUnitHost(address)) return spUnit;
  if (AllowPeerLine())
    g_TraceLog.WriteA(0, "VMAsClient_impl request for unit %d from %s ignored", static_cast<LONG>(nId),
                      IpAddressText(address));
  return KXC_UnitPtr();
}

void VMAsClient_impl::release() {
  if (DWORD nLeftOut = m_peerLines.TakeLeftOut())
    g_TraceLog.WriteA(0, "VMAsClient_impl %u similar lines left out", nLeftOut);
  t_xrpc_upcall_context* pContext = xrpc_current_upcall_context();
  if (pContext && pContext->peer) {
    t_ip_endpoint none{};
    KXC_UnitPtr spUnit = UnitContainer::Instance()->FindByEndpoints(*pContext->peer, none);
    if (spUnit) spUnit->ResetConnections();
  }
  delete this;
}

void VMAsClient_impl::sendGreeting(KX_Unit* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendGreeting\n");
  CCsLock lock(m_cs);
  UnitContainer* pContainer = UnitContainer::Instance();
  // The new unit enters the container only once its greeting has passed: until then it lives
  // outside (its id reserved), so a refused greeting ends it with all its threads and connections
  // and, when it came from the endpoints of a greeted unit, leaves that unit as it was. A unit that
  // greets again from the same endpoints replaces the old one under the same id.
  KXC_UnitPtr spOld = pContainer->FindByEndpoints(pArg->endpoints[0], pArg->endpoints[1]);
  KXC_UnitPtr spUnit;
  try {
    if (spOld)
      spUnit = KXC_UnitPtr::Adopt(new KXC_Unit(pArg, spOld->m_nUnitId));
    else
      spUnit = pContainer->replace(pArg, KXC_Unit::kNoUnitId);
  } catch (...) {
    WipeNarrow(pArg->adminPassword);
    throw;
  }
  if (!spUnit) {
    // No unit id is free: the greeting is refused without a unit to answer on.
    WipeNarrow(pArg->adminPassword);
    return;
  }
  spUnit->SetGreetingAddress(PeerAddress());
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendGreeting unit->name=%s, unit->adminDomain=%s, unit->adminLogin=%s",
                    pArg->name ? pArg->name : "", pArg->adminDomain ? pArg->adminDomain : "",
                    pArg->adminLogin ? pArg->adminLogin : "");
  spUnit->Greeting(pArg->name, pArg->adminDomain, pArg->adminLogin, pArg->adminPassword);
  WipeNarrow(pArg->adminPassword);
  if (spUnit->IsGreeted()) {
    // The old unit, if any, ends (its users are reported disconnected).
    UnitContainer::EndUnit(pContainer->Exchange(spUnit));
    return;
  }
  // Refused: the answer has gone out on the unit's own connection; the unit ends with its greeting.
  if (!spOld) pContainer->Unreserve(spUnit->m_nUnitId);
  UnitContainer::EndUnit(std::move(spUnit));
}

void VMAsClient_impl::registerUser(KX_DomainUser* pArg) {
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitForRequest(pArg->user.unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::registerUser domainUser->user.name=%s domainUser->domain_name=%s \n",
                    pArg->user.name ? pArg->user.name : "", pArg->domain_name ? pArg->domain_name : "");
  spUnit->RegisterUser(pArg->user.name, pArg->domain_name);
}

void VMAsClient_impl::updateVoiceMailInfo(KX_UserMailInfo* pArg) {
  const LONG nCount = static_cast<LONG>(pArg->vm_info.len);
  g_TraceLog.WriteA(2, "VMAsClient_impl::updateVoiceMailInfo userInfo->vm_info.len=%d", nCount);
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitForRequest(pArg->user.unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::updateVoiceMailInfo ready to start receive notifications");
  for (LONG i = 0; i < nCount; ++i) {
    const KX_UserMailInfo_vm_info_entry& entry = pArg->vm_info.val[i];
    spUnit->VoiceMailInfo(pArg->user.name, static_cast<LONG>(entry.mail_id), static_cast<LONG>(entry.sequence),
                          entry.state, entry.user_data ? "exists" : nullptr);
  }
}

void VMAsClient_impl::noMoreVoiceMails(KX_User* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::noMoreVoiceMails received");
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitForRequest(pArg->unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::noMoreVoiceMails send notify");
  spUnit->NoMoreVoiceMails(pArg->name);
}

void VMAsClient_impl::sendVoiceData(KX_VoiceData* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendVoiceData received");
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitForRequest(pArg->user.unit_id);
  if (!spUnit) return;
  // Nothing is read from a unit whose greeting has not passed: the request would be dropped.
  if (!spUnit->IsGreeted()) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendVoiceData start processing");
  ULONG cbData = 0;
  BYTE* pData = nullptr;
  if (!spUnit->FetchVoiceFile(pArg->file_path, &cbData, &pData)) return;  // a mute unit
  const VoiceDataFlags flags = SplitVoiceDataFlags(pArg->flags);
  // The wire time is a signed 32-bit count of seconds.
  const LONGLONG nReceived = static_cast<int32_t>(pArg->received_time);
  spUnit->VoiceDataUnixTime(pArg->user.name, static_cast<LONG>(pArg->mail_id), pArg->subject, nReceived, pArg->text,
                            flags.nImportance, flags.nSensitivity, flags.nMsgType, cbData, pData);
}

void VMAsClient_impl::userUnavailable(KX_UnavailableUser* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::userUnavailable received");
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitForRequest(pArg->user.unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::userUnavailable send notify");
  spUnit->UserUnavailable(pArg->user.name, pArg->reason);
}

void VMAsClient_impl::ping(KX_Unit* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::ping\n");
  KXC_UnitPtr spUnit = UnitContainer::Instance()->FindByEndpoints(pArg->endpoints[0], pArg->endpoints[1]);
  if (!spUnit) {
    if (AllowPeerLine()) g_TraceLog.Write(0, u"VMAsClient_impl::ping kxcUnit is NULL");
    return;
  }
  spUnit->Ping();
}
