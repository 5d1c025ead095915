/*
 * Keeps the process-wide map from unit id to connected unit, created on first use and torn down by
 * an exit handler. The map holds one reference to each unit in it, and a null entry marks an id as
 * reserved. A new unit is built outside the map under a reserved id, then filed by Exchange or
 * given up by Unreserve. One global lock guards both the map and the instance pointer, and units
 * are closed after it is released.
 */
#include "kxlink/unit_container.h"

#include <vector>

#include "esl/esl_context.h"
#include "host/tracelog.h"
#include "xrpc/ip_endpoint.h"

CCriticalSection g_UnitContainerLock;
UnitContainer* g_pUnitContainer = nullptr;

namespace {

// Family 0 in the second endpoint means that only the server endpoint is compared.
bool Matches(const KXC_Unit* pUnit, const t_ip_endpoint& ep1, const t_ip_endpoint& ep2) {
  if (!pUnit || !t_ip_endpoint_equal(pUnit->m_epServer, ep1)) return false;
  return ep2.address.family == 0 || t_ip_endpoint_equal(pUnit->m_epFile, ep2);
}

}  // namespace

UnitContainer* UnitContainer::Instance() {
  {
    CCsLock lock(g_UnitContainerLock);
    if (g_pUnitContainer) return g_pUnitContainer;
  }
  CreateInstance();
  CCsLock lock(g_UnitContainerLock);
  return g_pUnitContainer;
}

void UnitContainer::CreateInstance() {
  CCsLock lock(g_UnitContainerLock);
  // Checked again under the lock: two threads may both have found no instance, and only one may
  // create it.
  if (g_pUnitContainer) return;
  g_pUnitContainer = new UnitContainer();
  if (esl_library_started() && esl_library()) esl_library()->add_exit_handler(DestroyUnitContainer);
}

void UnitContainer::DestroyUnitContainer() {
  UnitContainer* pContainer = nullptr;
  {
    CCsLock lock(g_UnitContainerLock);
    pContainer = g_pUnitContainer;
    g_pUnitContainer = nullptr;
  }
  // Units are ended outside the lock: ending one stops its queues.
  delete pContainer;
}

UnitContainer::~UnitContainer() {
  std::vector<KXC_Unit*> units;
  {
    CCsLock lock(g_UnitContainerLock);
    // Null entries are reservations and hold no reference, so they are skipped.
    for (auto it = m_mapUnits.rbegin(); it != m_mapUnits.rend(); ++it)
      if (it->second) units.push_back(it->second);
    m_mapUnits.clear();
  }
  for (KXC_Unit* pUnit : units) EndUnit(KXC_UnitPtr::Adopt(pUnit));
}

// The by-value pointer drops its reference on return; a unit that others still hold is closed here
// but lives on until they let go.
void UnitContainer::EndUnit(KXC_UnitPtr spUnit) {
  if (spUnit) spUnit->Close();
}

KXC_UnitPtr UnitContainer::Get(WORD nId) {
  CCsLock lock(g_UnitContainerLock);
  auto it = m_mapUnits.find(nId);
  if (it == m_mapUnits.end() || !it->second) return KXC_UnitPtr();
  // The reference is taken while the lock is held, so a concurrent Remove cannot free the unit
  // between lookup and return.
  it->second->AddRef();
  return KXC_UnitPtr::Adopt(it->second);
}

KXC_UnitPtr UnitContainer::FindByEndpoints(const t_ip_endpoint& ep1, const t_ip_endpoint& ep2) {
  CCsLock lock(g_UnitContainerLock);
  for (auto it = m_mapUnits.rbegin(); it != m_mapUnits.rend(); ++it) {
    if (Matches(it->second, ep1, ep2)) {
      it->second->AddRef();
      return KXC_UnitPtr::Adopt(it->second);
    }
  }
  return KXC_UnitPtr();
}

KXC_UnitPtr UnitContainer::TakeByEndpoints(const t_ip_endpoint& ep1, const t_ip_endpoint& ep2, WORD* pnId) {
  *pnId = KXC_Unit::kNoUnitId;
  CCsLock lock(g_UnitContainerLock);
  for (auto it = m_mapUnits.rbegin(); it != m_mapUnits.rend(); ++it) {
    if (Matches(it->second, ep1, ep2)) {
      KXC_Unit* pUnit = it->second;
      // The container's reference passes to the caller without an AddRef. The null entry stays, so
      // the id remains reserved and is not handed out as a fresh one.
      it->second = nullptr;
      *pnId = it->first;
      return KXC_UnitPtr::Adopt(pUnit);
    }
  }
  return KXC_UnitPtr();
}

// A requested id is granted if it is absent or merely reserved; if a unit holds it, another is
// chosen. With 1, 2 and 4 in the map the result is 5. Once kLast is in the map, the walk starts at
// 1 and stops at the first gap, here 3. Reserved ids count as taken in both cases. The caller must
// hold the lock.
bool UnitContainer::ChooseId(const UnitMap& units, WORD nRequested, WORD* pnId) {
  constexpr WORD kLast = KXC_Unit::kNoUnitId - 1;
  if (nRequested != KXC_Unit::kNoUnitId) {
    auto it = units.find(nRequested);
    if (it == units.end() || !it->second) {
      *pnId = nRequested;
      return true;
    }
  }
  if (units.empty()) {
    *pnId = 1;
    return true;
  }
  const WORD nLargest = units.rbegin()->first;
  if (nLargest < kLast) {
    *pnId = static_cast<WORD>(nLargest + 1);
    return true;
  }
  // The top of the range is taken: the lowest free id.
  WORD nCandidate = 1;
  for (const auto& entry : units) {
    if (entry.first < nCandidate) continue;
    if (entry.first > nCandidate) break;
    ++nCandidate;
  }
  if (nCandidate > kLast) return false;
  *pnId = nCandidate;
  return true;
}

KXC_UnitPtr UnitContainer::replace(const IPC_MSExchange::KX_Unit* pUnit, WORD nId) {
  g_TraceLog.WriteA(2, "UnitContainer::replace\n");
  WORD nNewId = KXC_Unit::kNoUnitId;
  {
    CCsLock lock(g_UnitContainerLock);
    if (!ChooseId(m_mapUnits, nId, &nNewId)) {
      g_TraceLog.Write(0, u"UnitContainer::replace no free unit id");
      return KXC_UnitPtr();
    }
    m_mapUnits[nNewId] = nullptr;  // reserved while the unit connects
  }
  KXC_Unit* pNew = nullptr;
  try {
    pNew = new KXC_Unit(pUnit, nNewId);
  } catch (...) {
    CCsLock lock(g_UnitContainerLock);
    auto it = m_mapUnits.find(nNewId);
    // The reservation is undone only while the entry is still null, so a unit filed under this id
    // in the meantime is kept.
    if (it != m_mapUnits.end() && !it->second) m_mapUnits.erase(it);
    throw;
  }
  return KXC_UnitPtr::Adopt(pNew);
}

void UnitContainer::Unreserve(WORD nId) {
  CCsLock lock(g_UnitContainerLock);
  auto it = m_mapUnits.find(nId);
  if (it != m_mapUnits.end() && !it->second) m_mapUnits.erase(it);
}

// The returned pointer takes over the map's reference to the previous unit, and is empty if the id
// was only reserved. The caller has to end that unit, which happens after the lock is gone.
KXC_UnitPtr UnitContainer::Exchange(const KXC_UnitPtr& spUnit) {
  spUnit->AddRef();  // the container's reference
  CCsLock lock(g_UnitContainerLock);
  KXC_Unit*& pSlot = m_mapUnits[spUnit->m_nUnitId];
  KXC_Unit* pOld = pSlot;
  pSlot = spUnit.Get();
  return KXC_UnitPtr::Adopt(pOld);
}

// A unit that is not in the map is left alone, so a second call for the same unit does not release
// the map's reference twice.
void UnitContainer::Remove(KXC_Unit* pUnit) {
  KXC_Unit* pFound = nullptr;
  {
    CCsLock lock(g_UnitContainerLock);
    for (auto it = m_mapUnits.begin(); it != m_mapUnits.end(); ++it) {
      if (it->second == pUnit) {
        pFound = pUnit;
        m_mapUnits.erase(it);
        break;
      }
    }
  }
  if (pFound) EndUnit(KXC_UnitPtr::Adopt(pFound));
}
