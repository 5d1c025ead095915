// Test helpers of the COM peer: a sink that records every event it receives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"
#include "win32/sync.h"

namespace kxcomtest {

struct SeenEvent {
  std::string name;
  std::vector<LONG> numbers;
  std::vector<std::u16string> texts;
  std::vector<bool> nullTexts;
};

class CRecordingSink : public com::Object<CRecordingSink, com::DispatchSink<_IqKxConnectorEvents>> {
 public:
  ~CRecordingSink() override {
    if (m_pDestroyed) *m_pDestroyed = true;
  }

  HRESULT OnGreeting(tagVL_VL_GREETING_RESPONSE nResponse) override { return Record("OnGreeting", {nResponse}, {}); }
  HRESULT OnUserAvailable(BSTR szUserName, BSTR szDisplayName, BSTR szAccount) override {
    return Record("OnUserAvailable", {}, {szUserName, szDisplayName, szAccount});
  }
  HRESULT OnUserUnavailable(BSTR szUserName, tagUSER_UNAVAILABLE_REASON nReason) override {
    return Record("OnUserUnavailable", {nReason}, {szUserName});
  }
  HRESULT OnVoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequence, tagVM_STATE nState,
                          BSTR szUserData) override {
    return Record("OnVoiceMailInfo", {rMailID, nSequence, nState}, {szUserName, szUserData});
  }
  HRESULT OnProvideVoiceData(BSTR szUserName, LONG rID) override {
    return Record("OnProvideVoiceData", {rID}, {szUserName});
  }
  HRESULT OnSendLogMessage(LONG nEventID, BSTR szLogMsg) override {
    return Record("OnSendLogMessage", {nEventID}, {szLogMsg});
  }

  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  bool WaitEvents(size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_events.size() >= n; });
  }

  // Set by a test to order sinks: each event also goes to this shared list.
  std::vector<std::pair<CRecordingSink*, std::string>>* m_pOrder = nullptr;
  std::mutex* m_pOrderLock = nullptr;

  // When set, each event sets m_hEntered and then waits for m_hProceed.
  HANDLE m_hEntered = nullptr;
  HANDLE m_hProceed = nullptr;

  // When set, becomes true as the sink is destroyed.
  std::atomic<bool>* m_pDestroyed = nullptr;

  // When set, the first event releases this reference (a sink that lets go of its connector).
  std::atomic<IUnknown*> m_pReleaseInEvent{nullptr};

 private:
  HRESULT Record(const char* name, std::vector<LONG> numbers, std::vector<BSTR> texts) {
    SeenEvent e{name, std::move(numbers), {}, {}};
    for (BSTR b : texts) {
      e.texts.emplace_back(b ? std::u16string(b, SysStringLen(b)) : std::u16string());
      e.nullTexts.push_back(b == nullptr);
    }
    if (m_pOrder) {
      std::lock_guard<std::mutex> g(*m_pOrderLock);
      m_pOrder->emplace_back(this, name);
    }
    if (IUnknown* p = m_pReleaseInEvent.exchange(nullptr)) p->Release();
    if (m_hEntered) {
      SetEvent(m_hEntered);
      WaitForSingleObject(m_hProceed, INFINITE);
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(std::move(e));
    m_changed.notify_all();
    return S_OK;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<SeenEvent> m_events;
};

}  // namespace kxcomtest
