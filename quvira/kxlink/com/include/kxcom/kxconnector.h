// The KX link over COM: a client creates a KxConnector, calls IqKxConnector where the KX
// system would make its calls, and receives through the connection point _IqKxConnectorEvents
// what the service sends to the KX system. Each object owns one link (CKxConnectorCOM) whose
// send operations fire the events; a guard keeps the object usable while an event is being
// fired, and the object's destruction waits until no firing is in progress.
#pragma once

#include "com/connpt.h"
#include "com/dispatch.h"
#include "com/object.h"
#include "kxlink/kxlink.h"
#include "quvira.h"
#include "win32/sync.h"

class CKxConnector;

// The events of one KxConnector object: each Fire_ call invokes every advised sink in slot
// order, taking each sink under the connection point's lock and calling it without a lock.
class CProxy_IqKxConnectorEvents {
 public:
  explicit CProxy_IqKxConnectorEvents(IConnectionPointContainer* pContainer);

  void Fire_OnGreeting(LONG nResponse);
  void Fire_OnUserAvailable(BSTR szUserName, BSTR szDisplayName, BSTR szAccount);
  void Fire_OnUserUnavailable(BSTR szUserName, LONG nReason);
  void Fire_OnVoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequence, LONG nState, BSTR szUserData);
  void Fire_OnProvideVoiceData(BSTR szUserName, LONG rID);
  void Fire_OnSendLogMessage(LONG nEventID, BSTR szLogMsg);

 protected:
  com::ConnectionPoint m_cpEvents;
};

// The link of one KxConnector object; it lives as long as the object, and a little longer
// when someone who found it in the user directory still holds a reference.
class CKxConnectorCOM : public CKxLink {
 public:
  explicit CKxConnectorCOM(CKxConnector* pObject);
  ~CKxConnectorCOM() override;

  // Creates the no-users event, then starts both queues of the link.
  bool Start();
  // The calling thread is a worker of the link or is firing one of its events: the link cannot
  // be closed here (its queue would be stopped from its own worker, or a firing would wait for
  // itself).
  bool IsLinkThread() const;
  // Closes the link, forgets the object and waits until no firing is in progress.
  void Detach();

  HRESULT OnGreeting(LONG nResponse) override;
  HRESULT OnUserAvailable(const char* szUserName, const char* szDisplayName, const char* szAccount) override;
  HRESULT OnUserUnavailable(const char* szUserName, LONG nReason) override;
  HRESULT OnVoiceMailInfo(const char* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                          const char* szUserData) override;
  HRESULT OnProvideVoiceData(const char* szUserName, LONG nMailId) override;
  HRESULT OnSendLogMessage(LONG nLogEventId, const char* szText) override;

  CRITICAL_SECTION m_csLink;  // guards m_pObject and m_nUses
  CKxConnector* m_pObject;    // no reference; none after Detach
  HANDLE m_hNoUsers;          // set when the last firing ends after Detach
  LONG m_nUses;               // firings in progress
};

// One firing's use of a link: holds a reference on the link and, while the link still has its
// object, counts as a use of it.
class CKxConnectorGuard {
 public:
  explicit CKxConnectorGuard(CKxConnectorCOM* pLink);
  ~CKxConnectorGuard();
  CKxConnectorGuard(const CKxConnectorGuard&) = delete;
  CKxConnectorGuard& operator=(const CKxConnectorGuard&) = delete;

  CKxConnector* Object() const { return m_pObject; }
  // Whether a guard of the link is alive on the calling thread.
  static bool IsFiringOnThisThread(const CKxConnectorCOM* pLink);

 private:
  CKxConnectorCOM* m_pLink;
  CKxConnector* m_pObject;
  CKxConnectorGuard* m_pOuter;  // the guard that was innermost on this thread before this one
};

class CKxConnector : public com::Object<CKxConnector, com::Dispatch<IqKxConnector>, com::ConnectionPointContainer>,
                     public CProxy_IqKxConnectorEvents {
 public:
  using Base = com::Object<CKxConnector, com::Dispatch<IqKxConnector>, com::ConnectionPointContainer>;

  CKxConnector();

  HRESULT FinalConstruct();
  void FinalRelease();
  // A release on a thread of the link (a sink that drops its reference inside an event) is
  // carried out on a thread of its own: the last one closes the link, which must not happen on
  // the link's own worker nor inside a firing. The count returned is then not known (1).
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Greeting(BSTR szKxUnitName, BSTR szKxAdminDomain, BSTR szKxAdminLogin,
                        BSTR szKxAdminPassword) override;
  STDMETHODIMP RegisterUser(BSTR szUserName, BSTR szDomainUserName) override;
  STDMETHODIMP UserUnavailable(BSTR szUserName, tagUSER_UNAVAILABLE_REASON nReason) override;
  STDMETHODIMP VoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequnce, tagVM_STATE nState,
                             BSTR szUserData) override;
  STDMETHODIMP NoMoreVoiceMails(BSTR szUserName) override;
  STDMETHODIMP VoiceData(BSTR szUserName, LONG rID, BSTR szSubject, DATE dateReceived, BSTR szMsgText,
                         tagMSG_IMPORTANCE nImportance, tagMSG_SENSITIVITY nSensetivity, tagMSG_TYPE nMsgType,
                         IUnknown* pBinary) override;

  // Bytes asked of the client's stream in one Read.
  static constexpr ULONG kReadBlock = 64 * 1024;
  // The whole content of pBinary when it is a stream that can be measured, holds no more than the
  // largest voice file the KX link accepts, and gives all of its bytes in reads of at most
  // kReadBlock; otherwise no block and size 0. The block grows as the bytes arrive, so a stream
  // that claims more than it holds costs no more than it gave; it is allocated with operator new.
  static void ReadBinary(IUnknown* pBinary, BYTE** ppData, ULONG* pcbData);

  CKxConnectorCOM* m_pLink;  // one reference; none only when construction failed
};
