// The watch of the home server's two services through its service control manager. The query
// runs on a thread of its own so that a manager that does not answer keeps the connector's worker
// waiting no longer than a short time-out; a late answer is dropped.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "exchange/connector.h"
#include "host/tracelog.h"
#include "scm/winsvc.h"
#include "win32/file.h"

namespace {

struct ServicesProbe {
  std::mutex lock;
  std::condition_variable done;
  bool bFinished = false;
  bool bManager = false;  // the manager could be opened
  bool bSA = false;
  bool bIS = false;
};

bool ServiceRunning(SC_HANDLE hManager, const WCHAR* szService) {
  SC_HANDLE hService = OpenServiceW(hManager, szService, GENERIC_READ);
  if (!hService) return false;
  SERVICE_STATUS status{};
  BOOL bOk = QueryServiceStatus(hService, &status);
  CloseServiceHandle(hService);
  return bOk && status.dwCurrentState == SERVICE_RUNNING;
}

void RunProbe(const std::shared_ptr<ServicesProbe>& spProbe, const std::u16string& strServer) {
  bool bManager = false, bSA = false, bIS = false;
  if (SC_HANDLE hManager = OpenSCManagerW(strServer.c_str(), nullptr, GENERIC_READ)) {
    bManager = true;
    bSA = ServiceRunning(hManager, u"MSExchangeSA");
    bIS = ServiceRunning(hManager, u"MSExchangeIS");
    CloseServiceHandle(hManager);
  }
  std::lock_guard<std::mutex> guard(spProbe->lock);
  spProbe->bManager = bManager;
  spProbe->bSA = bSA;
  spProbe->bIS = bIS;
  spProbe->bFinished = true;
  spProbe->done.notify_all();
}

}  // namespace

bool CExConnector::CheckExchangeServices() {
  auto spProbe = std::make_shared<ServicesProbe>();
  bool bAnswered = false;
  try {
    std::thread(RunProbe, spProbe, m_strHomeServer).detach();
    std::unique_lock<std::mutex> guard(spProbe->lock);
    // A safeguard against a manager that hangs, on the real clock: not one of the service's rules.
    bAnswered = spProbe->done.wait_for(guard, std::chrono::milliseconds(kServicesProbeTimeout),
                                       [&] { return spProbe->bFinished; });
  } catch (...) {
    bAnswered = false;
  }

  if (!bAnswered || !spProbe->bManager) {
    g_TraceLog.Write(0, u" MSG_MSEX_ACCESS_FAILED %ls", m_strHomeServer);
    m_bServicesUnavailable = true;
    return false;
  }
  if (spProbe->bSA && spProbe->bIS) {
    m_bServicesUnavailable = false;
    return true;
  }
  std::u16string strList;
  if (!spProbe->bIS) strList = u"MSExchangeIS";
  if (!spProbe->bSA) {
    if (!strList.empty()) strList += u", ";
    strList += u"MSExchangeSA";
  }
  g_TraceLog.Write(0, u"MSG_MSEX_SERVICES_UNAVAILABLE server=%s, svcs = %s", m_strHomeServer, strList);
  m_bServicesUnavailable = true;
  return false;
}
