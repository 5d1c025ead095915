// The Exchange connector as far as the host's units use it: one per MAPI profile, an event
// queue with a reference count, its profile name, its logged-on and removing marks, its state
// text and the access check of a telephone user. The connector's MAPI work derives from here.
#pragma once

#include <atomic>
#include <string>

#include "host/eventqueue.h"
#include "win32/sync.h"
#include "win32/types.h"

class CExConnector : public CEventQueue {
 public:
  explicit CExConnector(const WCHAR* szProfileName);
  virtual ~CExConnector();

  LONG AddRef() { return InterlockedIncrement(&m_nRefCount); }
  LONG Release();

  std::u16string GetName() override;
  virtual bool IsLoggedOn() { return m_bLoggedOn.load(); }

  // A copy of the state text, taken under the processing lock.
  std::u16string GetState();
  // Asks the connector's worker whether it serves the user; blocks until it answers. On success
  // the domain user becomes the resolved address and display name and account are filled; on a
  // refusal of a logged-on connector only the reason is set.
  bool HasAccessToUser(const WCHAR* szUserName, std::u16string& strDomainUserName, LONG& nReason,
                       std::u16string& strDisplayName, std::u16string& strAccount);

  LONG volatile m_nRefCount;
  const std::u16string m_strProfile;
  std::u16string m_strState;  // guarded by m_csProcessing
  std::atomic<bool> m_bLoggedOn;
  std::atomic<bool> m_bRemoving;  // set by the user directory when the profile is removed
  CRITICAL_SECTION m_csProcessing;
};

// Holds one reference to a connector; assigning another releases the held one first.
class CExConnectorPtr {
 public:
  CExConnectorPtr() = default;
  CExConnectorPtr(CExConnector* p) { *this = p; }  // NOLINT: adds a reference, as assignment does
  CExConnectorPtr(const CExConnectorPtr& o) { *this = o.m_p; }
  ~CExConnectorPtr() { *this = nullptr; }
  CExConnectorPtr& operator=(const CExConnectorPtr& o) { return *this = o.m_p; }
  CExConnectorPtr& operator=(CExConnector* p) {
    if (p == m_p) return *this;
    CExConnector* old = m_p;
    m_p = p;
    if (m_p) m_p->AddRef();
    if (old) old->Release();
    return *this;
  }
  CExConnector* Get() const { return m_p; }
  CExConnector* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  CExConnector* m_p = nullptr;
};
