// The mailbox of one served user: its folders, its voice-mail records and their collections,
// and the handling of the KX system's list before the mailbox is synchronised.
#include "exchange/mailbox.h"

#include <new>

#include "exchange/connector.h"
#include "host/tracelog.h"
#include "mapi/mapi.h"
#include "win32/time.h"

// Stamps the current tick and reads the identifiers from the record at construction, so
// SetReadFlag and MoveToDeletedItems can queue work for a record that DropRecord may delete later.
CPendingOperation::CPendingOperation(const VoiceMailRecord& record, ULONG nOperation)
    : m_eidMessage(record.m_eidMessage),
      m_eidFolder(record.m_eidFolder),
      m_dwTick(GetTickCount()),
      m_nMailId(record.m_nMailId),
      m_nOperation(nOperation) {}

// The reference count starts at 1 for the creator, who gives it up through Release. Null strings
// become empty ones, and 0xFFFFFFFF in m_ulCnxNum means that no advise sink is registered.
CMailbox::CMailbox(const WCHAR* szEmail, const WCHAR* szDisplayName, const WCHAR* szAddrType, const WCHAR* szAccount,
                   const SBinary& eidUser, IMsgStore* pStore, CExConnector* pOwner)
    : m_nRefCount(1),
      m_pConnector(pOwner),
      m_strEmail(szEmail ? szEmail : u""),
      m_strDisplayName(szDisplayName ? szDisplayName : u""),
      m_strAddrType(szAddrType ? szAddrType : u""),
      m_strAccount(szAccount ? szAccount : u""),
      m_pStore(pStore),
      m_eidUser(eidUser),
      m_bSynchronized(false),
      m_ulCnxNum(0xFFFFFFFF),
      m_nReadCheckFailures(0),
      m_nReadCheckRounds(0) {}

// The order matters: the sink is unregistered and the store logged off while m_pStore is still
// held, and the folders are released before the store they came from.
CMailbox::~CMailbox() {
  Unadvise();
  g_TraceLog.Write(2, u"Before mailbox logoff");
  LogoffStore(m_pStore.Get());
  g_TraceLog.Write(2, u"After mailbox logoff");
  DeleteRecords();
  g_TraceLog.Write(2, u"Before mailbox clean up");
  m_lstPending.clear();
  m_pInbox.Reset();
  m_pDeletedItems.Reset();
  m_pSubtree.Reset();
  m_pStore.Reset();
}

LONG CMailbox::AddRef() { return InterlockedIncrement(&m_nRefCount); }

LONG CMailbox::Release() {
  LONG n = InterlockedDecrement(&m_nRefCount);
  // The count is returned from the local n because the object no longer exists after this line.
  if (n == 0) delete this;
  return n;
}

namespace {

// Opens a folder through the connector's session for modification.
HRESULT OpenFolder(IMAPISession* pSession, const CEntryId& eid, com::ComPtr<IMAPIFolder>& spFolder) {
  if (!pSession) return MAPI_E_NOT_INITIALIZED;
  ULONG ulType = 0;
  com::ComPtr<IUnknown> spUnk;
  // No interface is named, so the kind of pointer returned depends on the object opened. The cast
  // below is valid only once ulType has been checked.
  HRESULT hr = pSession->OpenEntry(eid.cb, eid.EntryId(), nullptr, MAPI_MODIFY, &ulType, &spUnk);
  if (FAILED(hr)) return hr;
  if (ulType != MAPI_FOLDER) return MAPI_E_INVALID_OBJECT;
  // Detach and Attach hand over the one reference from OpenEntry without touching the count. On
  // the earlier returns spUnk releases it instead.
  spFolder = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(spUnk.Detach()));
  return hr;
}

// An entry identifier among the values of GetProps: a PT_ERROR value gives its error.
HRESULT EntryIdValue(const SPropValue& value, CEntryId& eid) {
  // An error value whose code is not a failure still has to stop the caller, so it is replaced by
  // MAPI_E_NOT_FOUND.
  if (PROP_TYPE(value.ulPropTag) == PT_ERROR) return FAILED(value.Value.err) ? value.Value.err : MAPI_E_NOT_FOUND;
  if (PROP_TYPE(value.ulPropTag) != PT_BINARY) return MAPI_E_NOT_FOUND;
  // The assignment copies the bytes, so eid stays valid after the GetProps buffer is freed.
  eid = value.Value.bin;
  return S_OK;
}

}  // namespace

// Finds and opens Deleted Items, the IPM subtree and the receive folder for IPM.Note. Both store
// properties are checked before any member changes, but a later failure returns with the members
// set so far still in place.
HRESULT CMailbox::Initialize() {
  if (!m_pStore) return MAPI_E_NOT_INITIALIZED;
  SizedSPropTagArray(2, tags) = {2, {PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_SUBTREE_ENTRYID}};
  ULONG cValues = 0;
  MapiBufferPtr<SPropValue> pValues;
  // GetProps can succeed with a warning while single values carry errors. Values come back in the
  // order of the tags, so index 0 is Deleted Items and index 1 the subtree.
  HRESULT hr = m_pStore->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &cValues, &pValues);
  if (FAILED(hr)) return hr;
  if (!pValues || cValues < 2) return MAPI_E_NOT_FOUND;
  // A warning with a missing folder fails with the error it carries: no folder is skipped.
  CEntryId eidDeleted, eidSubtree;
  if (FAILED(hr = EntryIdValue(pValues.get()[0], eidDeleted))) return hr;
  if (FAILED(hr = EntryIdValue(pValues.get()[1], eidSubtree))) return hr;

  ULONG cbInbox = 0;
  MapiBufferPtr<ENTRYID> pInbox;
  hr = m_pStore->GetReceiveFolder(const_cast<LPTSTR>(u"IPM.Note"), MAPI_UNICODE, &cbInbox, &pInbox, nullptr);
  if (FAILED(hr)) return hr;
  m_eidInbox.Set(reinterpret_cast<const BYTE*>(pInbox.get()), cbInbox);

  IMAPISession* pSession = m_pConnector ? m_pConnector->m_pSession.Get() : nullptr;
  if (FAILED(hr = OpenFolder(pSession, m_eidInbox, m_pInbox))) return hr;
  m_eidDeletedItems = eidDeleted;
  m_eidSubtree = eidSubtree;
  if (FAILED(hr = OpenFolder(pSession, m_eidDeletedItems, m_pDeletedItems))) return hr;
  return OpenFolder(pSession, m_eidSubtree, m_pSubtree);
}

void CMailbox::Unadvise() {
  // Resetting the number makes repeated calls harmless, which Uninitialize and the destructor rely
  // on after ClearState.
  if (m_ulCnxNum != 0xFFFFFFFF) {
    if (m_pStore) m_pStore->Unadvise(m_ulCnxNum);
    m_ulCnxNum = 0xFFFFFFFF;
  }
}

void CMailbox::Uninitialize() {
  g_TraceLog.Write(2, u"Uninitiazlize Start");
  ClearState();
  // ClearState has already unregistered the sink, so the number is back at 0xFFFFFFFF and is
  // logged as -1.
  g_TraceLog.Write(2, u"Ready to uninitilize m_ulCnxNum = %d", static_cast<LONG>(m_ulCnxNum));
  Unadvise();
  m_pInbox.Reset();
  m_pDeletedItems.Reset();
  m_pSubtree.Reset();
  m_pStore.Reset();
  g_TraceLog.Write(2, u"Uninitiazlize Finished");
}

// Returns the mailbox to its state before the list. The sink goes first, so the store stops
// notifying before the records are deleted; clearing m_bSynchronized makes OnEvent treat the next
// voice-mail events as list entries again.
void CMailbox::ClearState() {
  g_TraceLog.Write(2, u"ClearState started");
  Unadvise();
  m_bSynchronized = false;
  // m_records owns the records. The maps hold plain pointers to the same objects, so each record
  // is deleted through the list and the maps are merely emptied.
  for (VoiceMailRecord* pRecord : m_records) delete pRecord;
  m_records.clear();
  g_TraceLog.Write(2, u"ClearState after clear memory");
  m_mapAll.clear();
  m_setDeleted.clear();
  m_mapRequested.clear();
  m_mapSubmitted.clear();
  m_nReadCheckFailures = 0;
  m_nReadCheckRounds = 0;
  g_TraceLog.Write(2, u"ClearState finished");
}

// Frees the records for the destructor, leaving the synchronised flag and the read-check counters
// as they are.
void CMailbox::DeleteRecords() {
  for (VoiceMailRecord* pRecord : m_records) delete pRecord;
  m_records.clear();
  m_mapAll.clear();
  m_setDeleted.clear();
  m_mapRequested.clear();
  m_mapSubmitted.clear();
}

// ---- records

VoiceMailRecord* CMailbox::AddRecord(ULONG nMailId, LONG nSequence, bool bRead, const WCHAR* szUserData) {
  // A null result means either a duplicate mail id or no memory. Callers look the id up first, so
  // they can report null as a memory failure.
  if (m_mapAll.count(nMailId)) return nullptr;
  VoiceMailRecord* pRecord = new (std::nothrow) VoiceMailRecord;
  if (!pRecord) return nullptr;
  pRecord->m_nMailId = nMailId;
  pRecord->m_nSequence = nSequence;
  pRecord->m_bRead = bRead;
  pRecord->m_bReadInExchange = bRead;
  pRecord->m_strUserData = szUserData ? szUserData : u"";
  pRecord->m_nState = VRS_LISTED;
  // The record keeps its own positions in the list and the map, which lets DropRecord erase it
  // from both without a search.
  pRecord->m_itList = m_records.insert(m_records.end(), pRecord);
  pRecord->m_itMap = m_mapAll.emplace(nMailId, pRecord).first;
  return pRecord;
}

void CMailbox::DropRecord(VoiceMailRecord* pRecord) {
  if (!pRecord) return;
  // Erasing by key does nothing when the id is absent, so a record can be dropped whether it is
  // requested, submitted or delivered.
  m_mapRequested.erase(pRecord->m_nMailId);
  m_mapSubmitted.erase(pRecord->m_nMailId);
  m_mapAll.erase(pRecord->m_itMap);
  m_records.erase(pRecord->m_itList);
  // The mailbox total is the sum of the records' counts. With a total of 5 and 3 from this record,
  // 2 remain.
  m_nReadCheckFailures -= pRecord->m_nReadCheckFailures;
  delete pRecord;
}

VoiceMailRecord* CMailbox::FindRecord(ULONG nMailId) {
  auto it = m_mapAll.find(nMailId);
  return it == m_mapAll.end() ? nullptr : it->second;
}

// ---- events

void CMailbox::OnEvent(CEvent* pEvent) {
  g_TraceLog.Write(2, u"CMailbox::OnEvent for Type=%s, notification size=%d\n", GetEventTypeName(pEvent->m_nType),
                   static_cast<LONG>(pEvent->m_nNotifications));
  // Only voice-mail entries that come before the synchronisation are handled here. Everything else
  // goes to OnEventInStep, including the end-of-list event that sets m_bSynchronized.
  if (pEvent->m_nType != VLBE_VOICEMAIL_INFO || m_bSynchronized) {
    OnEventInStep(pEvent);
    return;
  }
  // The KX system's list, before the synchronisation: records are only noted.
  const ULONG nMailId = static_cast<ULONG>(pEvent->m_nMailId);
  VoiceMailRecord* pRecord = FindRecord(nMailId);
  if (!pRecord) {
    if (!AddRecord(nMailId, pEvent->m_nSequence, pEvent->m_nState == VMS_READ, pEvent->UserData()))
      g_TraceLog.Write(0, u"Not enough memory while allocation new voice mail");
    return;
  }
  // A repeated id updates the record already noted, so the last read state and sequence win. An
  // unlisted state changes neither.
  switch (pEvent->m_nState) {
    case VMS_DELETED:
      DropRecord(pRecord);
      break;
    case VMS_READ:
      pRecord->m_bRead = true;
      pRecord->m_nSequence = pEvent->m_nSequence;
      break;
    case VMS_UNREAD:
      pRecord->m_bRead = false;
      pRecord->m_nSequence = pEvent->m_nSequence;
      break;
    default:
      break;
  }
}
