// The Exchange connector: one per MAPI profile, an event queue whose worker makes every MAPI call
// of the profile (logon, the watch of the mail server's services, access checks, the mailboxes
// of the users it serves). The user directory and the KX link use only what is defined in the
// host (reference count, profile name, marks, state text, access check); construction, the
// worker's operations and the MAPI work are built in quvira/exchange.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "com/ptr.h"
#include "exchange/entryid.h"
#include "host/eventqueue.h"
#include "mapi/interfaces.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/types.h"

class CMailbox;
struct VoiceMailRecord;
struct IqProcessing;

// The ordering of the connector's user maps and of the directory's: A-Z compare equal to a-z.
inline bool LessNoCase(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
struct CLessNoCase {
  bool operator()(const std::u16string& a, const std::u16string& b) const { return LessNoCase(a, b); }
};
// E-mail address to mailbox; each value holds one reference.
using CMailboxMap = std::map<std::u16string, CMailbox*, CLessNoCase>;

// The reply-to list of the voice-mail messages, a block from operator new.
struct CReplyToDelete {
  void operator()(FLATENTRYLIST* p) const { ::operator delete(p); }
};
using CReplyToList = std::unique_ptr<FLATENTRYLIST, CReplyToDelete>;

// The virtual operations are inline and hand over to the connector's library: the class has no
// key function, so its type information is emitted wherever it is used and the directory links
// without that library. Whatever constructs a connector links quvira_exchange.
class CExConnector : public CEventQueue {
 public:
  explicit CExConnector(const WCHAR* szProfileName);
  // Stops the queue (its threads call this class), then releases what is still held.
  virtual ~CExConnector() {
    Stop();
    Finalize();
  }

  LONG AddRef() { return InterlockedIncrement(&m_nRefCount); }
  LONG Release();

  DWORD OnWait(HANDLE hSemaphore) override { return WatchServices(hSemaphore); }
  void OnStart() override { StartWorker(); }
  void OnStop() override { EndWorker(); }
  void OnEvent(CEvent* pEvent) override { Dispatch(pEvent); }
  std::u16string GetName() override { return u"CExConnector"; }
  virtual bool IsLoggedOn() { return m_bLoggedOn.load(); }

  // ---- worker operations (quvira/exchange)
  // The services watch between events.
  DWORD WatchServices(HANDLE hSemaphore);
  // MAPI start of the worker thread.
  void StartWorker();
  // Logoff and MAPI end of the worker thread.
  void EndWorker();
  // The request dispatch.
  void Dispatch(CEvent* pEvent);
  // Releases what the worker did not (a connector whose queue never ran); deletes the lock.
  void Finalize();

  // ---- life cycle, worker thread only
  // Logs on with the profile; answers the request (a waitable VLBE_INITIALIZE) with the result.
  void Logon(CEvent* pRequest);
  // Uninitialises every served mailbox and sets it aside (reported unavailable when bNotify),
  // then ends the session.
  void Logoff(bool bNotify);
  HRESULT BuildServerDN();
  HRESULT ResolveAddr();
  // True when both services of the home server run; bounded in time.
  bool CheckExchangeServices();
  void OnExchangeLoss();
  bool OnExchangeBack();
  void CleanupMapi();
  // Unadvises the auto-delete sink, ends the session and releases every object of it.
  void ReleaseMapiObjects();
  // Resolves the profile's user to the address that no served user may have.
  void ResolveOwnAddress();

  // The services watch: the wait after a failed return, and between checks while they are down.
  static constexpr DWORD kLogonRetryWait = 120000;
  static constexpr DWORD kServicesRetryWait = 5000;

  // ---- requests (quvira/exchange; HasAccessToUser in the host)
  // Starts the queue and logs on; registers the connector with the directory whenever the logon
  // request could be made.
  bool Initialize();
  // Asks the connector's worker whether it serves the user; blocks until it answers. On success
  // the domain user becomes the resolved address and display name and account are filled; on a
  // refusal of a logged-on connector only the reason is set.
  bool HasAccessToUser(const WCHAR* szUserName, std::u16string& strDomainUserName, LONG& nReason,
                       std::u16string& strDisplayName, std::u16string& strAccount);
  void HasAccess(CEvent* pEvent);
  void ReconnectUsers();

  // ---- state and job, any thread
  // A copy of the state text, taken under the processing lock.
  std::u16string GetState();
  HRESULT GetProcessing(VARIANT_BOOL* pbInProcess, LONG* pnHowLong, BSTR* pbstrJob);
  HRESULT GetLastProcessing(IqProcessing** ppProcessing);
  // One copy of the job record: in process, how long (ms), the job text.
  void CopyJob(bool& bInProcess, LONG& nHowLong, std::u16string& strJob);
  // Sets the state text under the processing lock.
  void SetState(const std::u16string& strText);

  // ---- voice mails (quvira/exchange, the voice-mail side)
  // Builds, saves and submits the voice-mail message of a record in the Outbox.
  HRESULT BuildVoiceMailMessage(CMailbox* pMailbox, VoiceMailRecord* pRecord, CEvent* pEvent);
  // Queues the notifications a mailbox sink copied (the block passes to the event).
  void OnNotify(const WCHAR* szUserName, const WCHAR* szKxUserName, ULONG nCntNotify, NOTIFICATION* pNotifications);
  // The delivery check; nothing in the system invokes it.
  bool CheckEmails();

  LONG volatile m_nRefCount;
  const std::u16string m_strProfile;
  std::u16string m_strHomeServer;
  std::u16string m_strServerDN;
  std::u16string m_strState;  // guarded by m_csProcessing
  CEntryId m_eidOutbox;
  com::ComPtr<IMAPIFolder> m_pOutbox;
  com::ComPtr<IMAPISession> m_pSession;
  com::ComPtr<IMsgStore> m_pDefaultStore;
  com::ComPtr<IAddrBook> m_pAddrBook;
  com::ComPtr<IMsgStore> m_pAdviseStore;
  CEntryId m_eidOneOff;
  std::u16string m_strSenderName;
  CReplyToList m_pReplyTo;
  CMailboxMap m_availusers;
  CMailboxMap m_unavailusers;
  bool m_bServicesUnavailable;
  std::u16string m_strLastChecked;
  std::atomic<bool> m_bLoggedOn;
  ULONG m_ulAutoDeleteCnx;
  std::atomic<bool> m_bRemoving;  // set by the user directory when the profile is removed
  CRITICAL_SECTION m_csProcessing;
  // The job record, guarded by m_csProcessing.
  LONG m_nJobType;
  std::u16string m_strJobSubject;
  ULONG m_nJobMailId;
  DWORD m_dwJobTicks;
  bool m_bInProcess;

  // The profile's user and the e-mail address it resolves to (empty until known): a user with
  // this address is refused, since every new message of that mailbox is deleted.
  std::u16string m_strProfileUser;
  std::u16string m_strOwnAddress;
  // What OnStart set up, so that the worker's end undoes only that.
  bool m_bComInitialized;
  bool m_bMapiInitialized;
  // A logon has been attempted: until then the services watch only waits (worker thread only).
  bool m_bLogonTried;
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
