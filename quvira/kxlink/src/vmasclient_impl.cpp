#include "kxlink/vmasclient_impl.h"

#include <atomic>
#include <utility>

#include "host/tracelog.h"
#include "kxlink/greeting_check.h"
#include "kxlink/kxc_unit.h"
#include "kxlink/unit_container.h"
#include "kxlink/voice_data.h"
#include "xrpc/xrpc_server.h"

using namespace IPC_MSExchange;

namespace {

std::atomic<uint64_t> g_nLastConnection{0};

}  // namespace

XRPC_Interface* CreateVMAsClientServant() { return new VMAsClient_impl(); }

VMAsClient_impl::VMAsClient_impl() : m_nConnection(++g_nLastConnection) {}
VMAsClient_impl::~VMAsClient_impl() = default;

KXC_UnitPtr VMAsClient_impl::UnitOfThisConnection(WORD nId) const {
  KXC_UnitPtr spUnit = UnitContainer::Instance()->Get(nId);
  if (!spUnit || spUnit->m_nGreetingConnection.load() != m_nConnection) return KXC_UnitPtr();
  return spUnit;
}

void VMAsClient_impl::release() {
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
  // A unit that greets again from the same endpoints is replaced by the new one under the same id,
  // but only once the new greeting has passed: until then the new unit lives outside the
  // container, and a refused greeting (or one whose endpoints cannot be reached) leaves the old
  // unit as it was.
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
  spUnit->m_nGreetingConnection = m_nConnection;
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendGreeting unit->name=%s, unit->adminDomain=%s, unit->adminLogin=%s",
                    pArg->name ? pArg->name : "", pArg->adminDomain ? pArg->adminDomain : "",
                    pArg->adminLogin ? pArg->adminLogin : "");
  spUnit->Greeting(pArg->name, pArg->adminDomain, pArg->adminLogin, pArg->adminPassword);
  WipeNarrow(pArg->adminPassword);
  if (!spOld) return;
  // The old unit ends (its users are reported disconnected); a refused new one ends instead.
  if (spUnit->IsGreeted())
    UnitContainer::EndUnit(pContainer->Exchange(spUnit));
  else
    UnitContainer::EndUnit(std::move(spUnit));
}

void VMAsClient_impl::registerUser(KX_DomainUser* pArg) {
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitOfThisConnection(pArg->user.unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::registerUser domainUser->user.name=%s domainUser->domain_name=%s \n",
                    pArg->user.name ? pArg->user.name : "", pArg->domain_name ? pArg->domain_name : "");
  spUnit->RegisterUser(pArg->user.name, pArg->domain_name);
}

void VMAsClient_impl::updateVoiceMailInfo(KX_UserMailInfo* pArg) {
  const LONG nCount = static_cast<LONG>(pArg->vm_info.len);
  g_TraceLog.WriteA(2, "VMAsClient_impl::updateVoiceMailInfo userInfo->vm_info.len=%d", nCount);
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitOfThisConnection(pArg->user.unit_id);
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
  KXC_UnitPtr spUnit = UnitOfThisConnection(pArg->unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::noMoreVoiceMails send notify");
  spUnit->NoMoreVoiceMails(pArg->name);
}

void VMAsClient_impl::sendVoiceData(KX_VoiceData* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::sendVoiceData received");
  CCsLock lock(m_cs);
  KXC_UnitPtr spUnit = UnitOfThisConnection(pArg->user.unit_id);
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
  KXC_UnitPtr spUnit = UnitOfThisConnection(pArg->user.unit_id);
  if (!spUnit) return;
  g_TraceLog.WriteA(2, "VMAsClient_impl::userUnavailable send notify");
  spUnit->UserUnavailable(pArg->user.name, pArg->reason);
}

void VMAsClient_impl::ping(KX_Unit* pArg) {
  g_TraceLog.WriteA(2, "VMAsClient_impl::ping\n");
  KXC_UnitPtr spUnit = UnitContainer::Instance()->FindByEndpoints(pArg->endpoints[0], pArg->endpoints[1]);
  if (!spUnit) {
    g_TraceLog.Write(0, u"VMAsClient_impl::ping kxcUnit is NULL");
    return;
  }
  spUnit->Ping();
}
