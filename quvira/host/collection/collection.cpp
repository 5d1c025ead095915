// The directory's connectors as a collection of their COM views: the keys are read under the
// directory's lock, which stays held while the views are made, so the set cannot change meanwhile.
#include <exception>
#include <vector>

#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "kxcom/access.h"

HRESULT CUserDataStg::CreateCollection(REFIID riid, void** ppv) {
  g_TraceLog.Write(2, u"CUserDataStg::CreateCollection before lock");
  EnterCriticalSection(&m_cs);
  g_TraceLog.Write(2, u"CUserDataStg::CreateCollection after lock");
  HRESULT hr;
  try {
    std::vector<CExConnector*> connectors;
    connectors.reserve(m_mapByConnector.size());
    for (const auto& key : m_mapByConnector) connectors.push_back(key.first);
    hr = FillConnectorCollection(connectors, riid, ppv);
  } catch (const std::exception&) {
    // Only the key list can fail to allocate; no exception leaves a COM call.
    hr = E_OUTOFMEMORY;
  }
  LeaveCriticalSection(&m_cs);
  return hr;
}
