// The KX link: the service's end of its conversation with one KX peer, an XRPC unit or a COM
// client. The link itself is the outgoing queue (its worker turns each event into a send
// operation of the peer class); beside it an incoming queue takes the peer's requests, matches
// registered users to an Exchange connector, forwards voice-mail events to the user's connector
// and retries failed registrations every 120 s. The link also holds the greeting check.
// The peer classes implement the six send operations of CKxSocket and call Start once after
// construction and Close once before their destruction.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "host/kxsocket.h"
#include "win32/sync.h"
#include "win32/types.h"

class CKxLink : public CKxSocket {
 public:
  // The incoming queue: the peer's requests, handled on its own worker.
  class CInEvents : public CEventQueue {
   public:
    static constexpr DWORD kRetryPeriod = 120000;

    explicit CInEvents(CKxLink* pOwner);
    ~CInEvents();

    // Runs the retry of pending registrations when it falls due, between events.
    DWORD OnWait(HANDLE hSemaphore) override;
    void OnStart() override;
    void OnStop() override;
    void OnEvent(CEvent* pEvent) override;
    std::u16string GetName() override;

    DWORD m_dwLastCheck;
    CKxLink* m_pOwner;
  };

  CKxLink();
  ~CKxLink() override;

  // Starts the outgoing queue, then the incoming one; false (both stopped) when either fails.
  bool Start();
  // The incoming queue stops, the directory forgets the link (its users are reported unavailable
  // to their connectors with UUR_KX_DISCONNECTED), then the outgoing queue stops. Later calls do
  // nothing; a greeting that passes after it does not enter the directory.
  void Close();

  // Outgoing queue.
  void OnStart() override;
  void OnStop() override;
  void OnEvent(CEvent* pEvent) override;
  std::u16string GetName() override;

  // Inbound operations, called on the peer's threads with narrow texts in the thread's ANSI code
  // page. Until the greeting has passed they do nothing (a data block is freed).
  void Greeting(LPCSTR szUnitName, LPCSTR szDomain, LPCSTR szLogin, LPCSTR szPassword);
  void RegisterUser(LPCSTR szUserName, LPCSTR szDomainUserName);
  void UserUnavailable(LPCSTR szUserName, LONG nReason);
  void VoiceMailInfo(LPCSTR szUserName, LONG nMailId, LONG nSequence, LONG nState, LPCSTR szUserData);
  void NoMoreVoiceMails(LPCSTR szUserName);
  // The block was allocated with operator new and now belongs to the link.
  void VoiceData(LPCSTR szUserName, LONG nMailId, LPCSTR szSubject, DATE dtReceived, LPCSTR szText,
                 LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData, BYTE* pData);
  void VoiceDataUnixTime(LPCSTR szUserName, LONG nMailId, LPCSTR szSubject, LONGLONG nReceived, LPCSTR szText,
                         LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData, BYTE* pData);

  bool IsGreeted() const { return m_bGreeted.load(); }
  bool IsClosed() const { return m_bClosed.load(); }

 protected:
  // Handlers on the incoming worker.
  void OnInEvent(CEvent* pEvent);
  bool OnRegisterUser(const std::u16string& strUserName, const std::u16string& strDomainUserName, bool bNotify);
  void OnCheckReqs();

  // Pending registrations: KX user name to the domain user name as the KX system sent it.
  // Touched only by the incoming worker.
  std::map<std::u16string, std::u16string> m_mapPending;
  CInEvents m_InEvents;

 private:
  void PutIn(CEvent* pEvent);
  void Forward(CEvent* pEvent, const char* szFound, const char* szFail);

  // Orders a greeting's entry into the directory against Close; taken before the directory's lock.
  CRITICAL_SECTION m_csLife;
  std::atomic<bool> m_bClosed;
};
