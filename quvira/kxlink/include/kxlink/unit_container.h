// The process-wide container of XRPC units, keyed by 16-bit unit id. It holds the creation
// reference of each unit; look-ups hand out a reference of their own, so a unit stays valid for
// the length of a call on one connection while a greeting on another ends it. Every access to
// the map is under g_UnitContainerLock.
#pragma once

#include <map>

#include "ipc/IPC_MSExchange.h"
#include "kxlink/kxc_unit.h"
#include "host/critsec.h"

class UnitContainer {
 public:
  using UnitMap = std::map<WORD, KXC_Unit*>;

  // The container, made on first use.
  static UnitContainer* Instance();
  static void CreateInstance();
  // The library's exit handler: destroys the container.
  static void DestroyUnitContainer();

  UnitContainer() = default;
  ~UnitContainer();
  UnitContainer(const UnitContainer&) = delete;
  UnitContainer& operator=(const UnitContainer&) = delete;

  KXC_UnitPtr Get(WORD nId);
  // The first unit from the highest id down whose server endpoint equals ep1 and, unless ep2's
  // family is 0, whose file endpoint equals ep2.
  KXC_UnitPtr FindByEndpoints(const t_ip_endpoint& ep1, const t_ip_endpoint& ep2);
  // FindByEndpoints, and the unit found leaves the map while its id stays reserved for the unit
  // that replaces it; the container's reference goes to the caller.
  KXC_UnitPtr TakeByEndpoints(const t_ip_endpoint& ep1, const t_ip_endpoint& ep2, WORD* pnId);
  // Builds the new unit (it connects to both endpoints) under the id, or under a new id when nId is
  // kNoUnitId, and reserves the id for it; the unit and its creation reference go to the caller,
  // who stores it with Exchange once its greeting has passed, or gives the id back with Unreserve.
  // None when no id is free; a failed connection is thrown (the id is free again).
  KXC_UnitPtr replace(const IPC_MSExchange::KX_Unit* pUnit, WORD nId);
  // Frees an id that replace reserved and whose unit was never stored.
  void Unreserve(WORD nId);
  // Stores a unit built outside the container under its own id, in place of the unit held there,
  // whose container reference goes to the caller (none when the id was free or reserved).
  KXC_UnitPtr Exchange(const KXC_UnitPtr& spUnit);
  // Erases the unit's entry and ends the unit.
  void Remove(KXC_Unit* pUnit);
  // Ends a unit taken out of the container: closes it and drops the reference.
  static void EndUnit(KXC_UnitPtr spUnit);

  // The id for a new unit: the requested one when it is below kNoUnitId and free or reserved;
  // else 1 in an empty map, else the largest id plus 1; when that is not free, the lowest free
  // id from 1 up. Ids run from 1 to 0xFFFE (0xFFFF is the no-id value). False when none is free.
  static bool ChooseId(const UnitMap& units, WORD nRequested, WORD* pnId);

 private:
  UnitMap m_mapUnits;  // a null entry is an id reserved for a unit being built
};

extern CCriticalSection g_UnitContainerLock;
extern UnitContainer* g_pUnitContainer;
