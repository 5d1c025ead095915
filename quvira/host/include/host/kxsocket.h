// The KX link as far as the host's units use it: an outgoing event queue to one KX peer with a
// reference count, and the six operations that send to the KX system. The link's inbound side
// and the peers that implement the send operations derive from here.
#pragma once

#include <atomic>
#include <string>

#include "host/eventqueue.h"
#include "win32/sync.h"
#include "win32/types.h"

class CKxSocket : public CEventQueue {
 public:
  CKxSocket();
  virtual ~CKxSocket();

  LONG AddRef() { return InterlockedIncrement(&m_nRefCount); }
  LONG Release();

  std::u16string GetName() override;

  // Texts are narrow, in the ANSI code page of the sending thread; results are not looked at.
  virtual HRESULT OnGreeting(LONG nResponse) = 0;
  virtual HRESULT OnUserAvailable(const char* szUserName, const char* szDisplayName, const char* szAccount) = 0;
  virtual HRESULT OnUserUnavailable(const char* szUserName, LONG nReason) = 0;
  virtual HRESULT OnVoiceMailInfo(const char* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                                  const char* szUserData) = 0;
  virtual HRESULT OnProvideVoiceData(const char* szUserName, LONG nMailId) = 0;
  virtual HRESULT OnSendLogMessage(LONG nLogEventId, const char* szText) = 0;

  std::atomic<bool> m_bGreeted;
  LONG volatile m_nRefCount;
  std::u16string m_strUnitName;
};

// Holds one reference to a link; assigning another releases the held one first.
class CKxSocketPtr {
 public:
  CKxSocketPtr() = default;
  CKxSocketPtr(CKxSocket* p) { *this = p; }  // NOLINT: adds a reference, as assignment does
  CKxSocketPtr(const CKxSocketPtr& o) { *this = o.m_p; }
  ~CKxSocketPtr() { *this = nullptr; }
  CKxSocketPtr& operator=(const CKxSocketPtr& o) { return *this = o.m_p; }
  CKxSocketPtr& operator=(CKxSocket* p) {
    if (p == m_p) return *this;
    CKxSocket* old = m_p;
    m_p = p;
    if (m_p) m_p->AddRef();
    if (old) old->Release();
    return *this;
  }
  CKxSocket* Get() const { return m_p; }
  CKxSocket* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  CKxSocket* m_p = nullptr;
};
