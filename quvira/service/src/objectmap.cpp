// The object map of the instance.
#include "kxcom/access.h"
#include "kxcom/kxconnector.h"
#include "quvira.h"
#include "qvadmin.h"
#include "service/servicehost.h"

namespace {

// Holds the instance's class table, which ObjectMap hands out as a writable span; the entries must
// keep the order of the index constants, because ResetObjectMap and the instance settings replace
// class ids by index.
com::ObjectMapEntry g_ObjectMap[kObjectMapSize] = {
    com::ObjectEntry<CKxConnector>(CLSID_KxConnector),
    com::ObjectEntry<CManager>(CLSID_Manager),
    com::ObjectMapEntry{CLSID_qvAdminInternal, &CreateAdminObject, 0},
};

}  // namespace

std::span<com::ObjectMapEntry> ObjectMap() { return g_ObjectMap; }

void ResetObjectMap() {
  g_ObjectMap[kKxConnectorEntry].clsid = CLSID_KxConnector;
  g_ObjectMap[kManagerEntry].clsid = CLSID_Manager;
  g_ObjectMap[kAdminEntry].clsid = CLSID_qvAdminInternal;
}
