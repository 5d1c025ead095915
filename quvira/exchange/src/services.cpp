// The watch of the home server's two services through its service control manager. The query
// runs on a helper thread so that a manager that does not answer keeps the connector's worker
// waiting no longer than a short time-out; a late answer is dropped. The services are checked
// before every event: helpers are kept for the next query rather than started for each one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

// Threads that run queries: an idle one takes the next query, and ends after a minute without
// one; a query that finds none idle (every helper busy, perhaps with a manager that hangs) gets a
// new thread.
class ProbeHelpers {
 public:
  static ProbeHelpers& Get() {
    static ProbeHelpers* pHelpers = new ProbeHelpers;  // never destroyed: idle helpers outlive main
    return *pHelpers;
  }
  void Run(std::function<void()> fnJob) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_nIdle > m_jobs.size()) {
        m_jobs.push_back(std::move(fnJob));
        m_wake.notify_one();
        return;
      }
    }
    std::thread([this, fnJob = std::move(fnJob)]() mutable { Serve(std::move(fnJob)); }).detach();
  }

 private:
  void Serve(std::function<void()> fnJob) {
    for (;;) {
      fnJob();
      fnJob = nullptr;
      std::unique_lock<std::mutex> guard(m_lock);
      ++m_nIdle;
      bool bJob = m_wake.wait_for(guard, std::chrono::seconds(60), [&] { return !m_jobs.empty(); });
      --m_nIdle;
      if (!bJob) return;
      fnJob = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  size_t m_nIdle = 0;
};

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
    ProbeHelpers::Get().Run([spProbe, strServer = m_strHomeServer] { RunProbe(spProbe, strServer); });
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
