// One KX user served by a connector: the user's mailbox store and folders, opened through the
// connector's session, and one record per voice mail that the KX system told of. Every
// operation runs on the owning connector's worker thread; only the reference count is shared.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "com/ptr.h"
#include "exchange/entryid.h"
#include "exchange/mapiptr.h"
#include "host/event.h"
#include "mapi/interfaces.h"
#include "win32/types.h"

class CExConnector;

enum VoiceMailRecordState : LONG {
  VRS_LISTED = 0,          // from the KX list before synchronisation (bound ones count as delivered)
  VRS_DATA_REQUESTED = 1,  // voice data asked for
  VRS_SUBMITTED = 2,       // message submitted, not yet seen in the mailbox
  VRS_DELIVERED = 3,       // message arrived and bound
};

struct VoiceMailRecord;
using CVoiceMailList = std::list<VoiceMailRecord*>;
using CVoiceMailMap = std::map<ULONG, VoiceMailRecord*>;

// One voice mail of the KX system.
struct VoiceMailRecord {
  ULONG m_nMailId = 0;
  CEntryId m_eidMessage;  // empty until a message is bound
  CEntryId m_eidFolder;   // empty until bound
  LONG m_nSequence = 0;
  bool m_bFound = false;  // bound during the current synchronisation
  FILETIME m_ftTime{};    // received time while created; the message's creation time once bound
  LONG m_nMsgType = 0;
  CVoiceMailList::iterator m_itList;
  CVoiceMailMap::iterator m_itMap;
  bool m_bRead = false;
  bool m_bReadInExchange = false;
  bool m_bDeletePending = false;
  std::u16string m_strUserData;  // "exists" once a message for it exists in Exchange
  DWORD m_dwFirstTick = 0;
  DWORD m_dwLastTick = 0;
  LONG m_nSubmitCount = 0;
  LONG m_nRequestCount = 0;
  LONG m_nReadCheckFailures = 0;
  VoiceMailRecordState m_nState = VRS_LISTED;
};

enum : ULONG { PENDING_MOVE = 4, PENDING_READ_FLAG = 5 };

// A MAPI change that failed; kept as a record only, never replayed.
struct CPendingOperation {
  CPendingOperation(const VoiceMailRecord& record, ULONG nOperation);
  CEntryId m_eidMessage;
  CEntryId m_eidFolder;
  DWORD m_dwTick;
  ULONG m_nMailId;
  ULONG m_nOperation;
};

class CMailbox {
 public:
  CMailbox(const WCHAR* szEmail, const WCHAR* szDisplayName, const WCHAR* szAddrType, const WCHAR* szAccount,
           const SBinary& eidUser, IMsgStore* pStore, CExConnector* pOwner);
  CMailbox(const CMailbox&) = delete;
  CMailbox& operator=(const CMailbox&) = delete;

  LONG AddRef();
  LONG Release();

  // Opens Inbox, Deleted Items and the IPM subtree; the first failure is returned.
  HRESULT Initialize();
  // Clears the records, unadvises, releases the folders and the store; the mailbox stays.
  void Uninitialize();
  // Drops every record and the advise sink, so the mailbox starts over with a new KX list.
  void ClearState();
  // The dispatcher of the mailbox's events.
  void OnEvent(CEvent* pEvent);

  // ---- records
  // A new VRS_LISTED record (appended, put in m_mapAll); null when it cannot be allocated.
  VoiceMailRecord* AddRecord(ULONG nMailId, LONG nSequence, bool bRead, const WCHAR* szUserData);
  // Takes the record out of every collection that holds it and destroys it.
  void DropRecord(VoiceMailRecord* pRecord);
  // The record of a mail id, or null.
  VoiceMailRecord* FindRecord(ULONG nMailId);

  // ---- after the KX list (the voice-mail side)
  // Events from the end of the KX list on: VLBE_NO_MORE_VOICEMAILS, VLBE_VOICEMAIL_INFO once
  // synchronised, VLBE_VOICE_DATA and VLBE_NOTIFY.
  void OnEventInStep(CEvent* pEvent);
  void NewVoiceMail(CEvent* pEvent);
  bool Synchronize();
  bool ScanFolder(IMAPIFolder* pFolder, const SBinary& eidFolder, std::list<CEntryIdPair>& lstToMove,
                  std::list<CEntryIdPair>& lstToUnmark);
  void CreateVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent);
  bool SubmitVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent);
  HRESULT AddAttachment(IMessage* pMessage, LONG nMsgType, ULONG nMailId, ULONG cbData, BYTE* pData);
  void UpdateVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent);
  void OnNotify(ULONG nNotifications, NOTIFICATION* pNotifications);
  void OnNewMail(NOTIFICATION* pNotification);
  void OnObjectModified(NOTIFICATION* pNotification);
  void OnObjectMoved(NOTIFICATION* pNotification);
  void OnFolderMoved(NOTIFICATION* pNotification);
  void OnMessageMoved(NOTIFICATION* pNotification);
  void OnObjectCopied(NOTIFICATION* pNotification);
  HRESULT OnMessageModified(IMessage* pMessage);
  HRESULT OnNewVoiceMail(IMessage* pMessage, VoiceMailRecord** ppRecord);
  HRESULT ClearOwnMarker(IMessage* pMessage, bool bReport);
  void ReportDeleted(VoiceMailRecord* pRecord);
  bool SetReadFlag(VoiceMailRecord* pRecord, CEvent* pEvent);
  bool MoveToDeletedItems(VoiceMailRecord* pRecord);
  void CheckDelivery();
  HRESULT CheckReadState(VoiceMailRecord* pRecord);

  CVoiceMailList m_records;
  LONG volatile m_nRefCount;
  CExConnector* m_pConnector;  // no reference
  std::u16string m_strEmail;
  std::u16string m_strDisplayName;
  std::u16string m_strAddrType;
  std::u16string m_strAccount;
  std::u16string m_strUserName;
  std::u16string m_strDomainUserName;
  AdrListPtr m_pAdrList;
  com::ComPtr<IMsgStore> m_pStore;
  com::ComPtr<IMAPIFolder> m_pInbox;
  com::ComPtr<IMAPIFolder> m_pDeletedItems;
  com::ComPtr<IMAPIFolder> m_pSubtree;
  CEntryId m_eidDeletedItems;
  CEntryId m_eidInbox;
  CEntryId m_eidSubtree;
  CEntryId m_eidUser;
  CVoiceMailMap m_mapAll;
  std::set<ULONG> m_setDeleted;
  CVoiceMailMap m_mapRequested;
  CVoiceMailMap m_mapSubmitted;
  bool m_bSynchronized;
  ULONG m_ulCnxNum;  // 0xFFFFFFFF when no sink is advised
  std::list<CPendingOperation> m_lstPending;
  LONG m_nReadCheckFailures;
  LONG m_nReadCheckRounds;
  // The last attachment's voice data was refused by the conversion (reported with log 113).
  bool m_bWrongVoiceFormat = false;

 private:
  ~CMailbox();
  // Drops every record and empties the collections.
  void DeleteRecords();
  // Unadvises the mailbox's sink when there is one.
  void Unadvise();
};

// Holds one reference to a mailbox; assigning another releases the held one first.
class CMailboxPtr {
 public:
  CMailboxPtr() = default;
  CMailboxPtr(CMailbox* p) { *this = p; }  // NOLINT: adds a reference, as assignment does
  CMailboxPtr(const CMailboxPtr& o) { *this = o.m_p; }
  ~CMailboxPtr() { *this = nullptr; }
  CMailboxPtr& operator=(const CMailboxPtr& o) { return *this = o.m_p; }
  CMailboxPtr& operator=(CMailbox* p) {
    if (p == m_p) return *this;
    CMailbox* old = m_p;
    m_p = p;
    if (m_p) m_p->AddRef();
    if (old) old->Release();
    return *this;
  }
  CMailbox* Get() const { return m_p; }
  CMailbox* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  CMailbox* m_p = nullptr;
};
