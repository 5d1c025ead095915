// State in step: the store's notifications, copied by the mailbox's sink and handled here on the
// connector's worker, bind arriving voice mails and report the user's read and delete changes;
// the KX system's state changes are carried out on the messages. A message that leaves the
// service's care has its marker emptied.
#include <vector>

#include "exchange/mailbox.h"
#include "exchange/voicemail.h"
#include "host/exconnector.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"

namespace {

// The five properties by which a message is known as the service's own, read in this order.
struct MessageCheck {
  // Three outcomes have to be told apart: a failed hr means the properties could not be read, a
  // good hr with bOwn false means an ordinary message, and bOwn true means that nMailId and the
  // values can be used.
  HRESULT hr = S_OK;
  bool bOwn = false;
  ULONG nMailId = 0;
  MapiBufferPtr<SPropValue> pValues;

  // The index follows the tag array in CheckMessage: 0 flags, 1 marker, 2 mail id, 3 message
  // identifier, 4 parent folder. Changing that order means changing every index used here and in
  // Rebind.
  const SPropValue& Value(ULONG i) const { return pValues.get()[i]; }
  // bOwn is tested first because it guarantees that all five values are present. A value the store
  // could not give has type PT_ERROR and so does not match.
  bool Has(ULONG i, ULONG type) const { return bOwn && PROP_TYPE(Value(i).ulPropTag) == type; }
  bool IsRead() const { return Has(0, PT_LONG) && (static_cast<ULONG>(Value(0).Value.l) & MSGFLAG_READ) != 0; }
};

MessageCheck CheckMessage(IMessage* pMessage) {
  MessageCheck c;
  SizedSPropTagArray(5, tags) = {
      5, {PR_MESSAGE_FLAGS, PR_VOICE_MARKER_W, PR_VOICE_MAIL_ID, PR_ENTRYID, PR_PARENT_ENTRYID}};
  ULONG cValues = 0;
  c.hr = pMessage->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &cValues, &c.pValues);
  if (FAILED(c.hr)) return c;
  // hr stays a success here, so callers treat the message as not the service's own rather than as
  // an error.
  if (cValues != 5 || !c.pValues) return c;
  const SPropValue& marker = c.pValues.get()[1];
  const SPropValue& id = c.pValues.get()[2];
  // The types are tested before the contents, since an error value holds a code where the string
  // pointer or the number would be.
  if (PROP_TYPE(marker.ulPropTag) != PT_UNICODE || !marker.Value.lpszW ||
      std::u16string_view(marker.Value.lpszW) != kVoiceMarker || PROP_TYPE(id.ulPropTag) != PT_LONG)
    return c;
  c.bOwn = true;
  c.nMailId = static_cast<ULONG>(id.Value.l);
  return c;
}

// The message's own identifiers replace the record's; values the store could not give are kept.
void Rebind(VoiceMailRecord* pRecord, const MessageCheck& c) {
  // The assignment copies the bytes, so the record does not depend on the property buffer held by
  // c.
  if (c.Has(3, PT_BINARY)) pRecord->m_eidMessage = c.Value(3).Value.bin;
  if (c.Has(4, PT_BINARY)) pRecord->m_eidFolder = c.Value(4).Value.bin;
}

bool IsEmpty(ULONG cb, const void* p) { return cb == 0 || !p; }

// Opens a message named by a notification through the user's store.
com::ComPtr<IMessage> OpenNotified(IMsgStore* pStore, ULONG cb, LPENTRYID pEid, HRESULT* phr = nullptr) {
  LPUNKNOWN pUnk = nullptr;
  ULONG ulType = 0;
  // OpenEntry with an empty identifier opens the store's root folder, which must not be cast to a
  // message. Such identifiers are refused before the call.
  HRESULT hr = IsEmpty(cb, pEid) || !pStore ? MAPI_E_INVALID_ENTRYID
                                             : pStore->OpenEntry(cb, pEid, &IID_IMessage, MAPI_BEST_ACCESS, &ulType,
                                                                 &pUnk);
  if (phr) *phr = hr;
  com::ComPtr<IMessage> p = com::ComPtr<IMessage>::Attach(static_cast<IMessage*>(pUnk));
  if (FAILED(hr)) p.Reset();
  return p;
}

// Opens a message or folder through the connector's session to change it.
com::ComPtr<IUnknown> OpenToChange(IMAPISession* pSession, const CEntryId& eid, ULONG* pulType) {
  *pulType = 0;
  // An empty identifier would open a root container instead of the intended object. Callers get
  // null and must also check the type before casting, because the object may be of another kind.
  if (!pSession || !eid.bytes || eid.cb == 0) return {};
  LPUNKNOWN pUnk = nullptr;
  HRESULT hr = pSession->OpenEntry(eid.cb, eid.EntryId(), nullptr, MAPI_MODIFY, pulType, &pUnk);
  com::ComPtr<IUnknown> p = com::ComPtr<IUnknown>::Attach(pUnk);
  if (FAILED(hr)) p.Reset();
  return p;
}

// Entry identifiers name one object when the user's store says so; a failure says they do not.
bool SameEntry(IMsgStore* pStore, ULONG cb1, const void* p1, ULONG cb2, const void* p2) {
  // Two empty identifiers do not match, so a record not yet bound to a message is not picked up by
  // a notification that lacks an identifier.
  if (!pStore || IsEmpty(cb1, p1) || IsEmpty(cb2, p2)) return false;
  ULONG ulResult = FALSE;
  // The store is asked because different byte strings can name the same object; comparing bytes
  // would miss those matches.
  if (FAILED(pStore->CompareEntryIDs(cb1, static_cast<LPENTRYID>(const_cast<void*>(p1)), cb2,
                                     static_cast<LPENTRYID>(const_cast<void*>(p2)), 0, &ulResult)))
    return false;
  return ulResult != FALSE;
}

}  // namespace

void CMailbox::OnNotify(ULONG nNotifications, NOTIFICATION* pNotifications) {
  g_TraceLog.Write(2, u"CMailBox::OnNotify notification count= %d", static_cast<LONG>(nNotifications));
  for (ULONG i = 0; pNotifications && i < nNotifications; ++i) {
    NOTIFICATION* p = &pNotifications[i];
    switch (p->ulEventType) {
      case fnevNewMail:
        OnNewMail(p);
        break;
      case fnevObjectCreated:
      // Both are subscribed to but need no action here. Arrivals are taken from new mail, and
      // deletions from moves into Deleted Items.
      case fnevObjectDeleted:
        break;
      case fnevObjectModified:
        OnObjectModified(p);
        break;
      case fnevObjectMoved:
        OnObjectMoved(p);
        break;
      case fnevObjectCopied:
        OnObjectCopied(p);
        break;
      default:
        g_TraceLog.Write(2, u"CMailbox::OnNotify no action applied for =%d", static_cast<LONG>(p->ulEventType));
        break;
    }
  }
}

// First binds the message to its awaited record through OnNewVoiceMail. If it arrived in Deleted
// Items, it is then released from the service's care and reported as deleted.
void CMailbox::OnNewMail(NOTIFICATION* pNotification) {
  if (m_mapSubmitted.empty()) return;  // new mail matters only while a submitted message is awaited
  const NEWMAIL_NOTIFICATION& n = pNotification->info.newmail;
  HRESULT hr = S_OK;
  com::ComPtr<IMessage> pMessage = OpenNotified(m_pStore.Get(), n.cbEntryID, n.lpEntryID, &hr);
  if (!pMessage) {
    g_TraceLog.Write(0, u"Unable to open mail message entry hr=0x%8.8X", static_cast<ULONG>(hr));
    return;
  }
  hr = OnNewVoiceMail(pMessage.Get(), nullptr);
  // The result 1, for a message that is not the service's own or has no record, is not a failure,
  // so the folder check below still runs.
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"OnNewVoiceMail failed hr=0x%8.8X", static_cast<ULONG>(hr));
    return;
  }
  if (!SameEntry(m_pStore.Get(), n.cbParentID, n.lpParentID, m_eidDeletedItems.cb, m_eidDeletedItems.bytes)) return;
  // It arrived in Deleted Items.
  if (SUCCEEDED(ClearOwnMarker(pMessage.Get(), true))) return;
  // Reached only when the message's properties could not be read, so the record is sought by
  // identifier. Ids are collected first because ReportDeleted removes entries from m_records,
  // which would break the loop.
  std::vector<ULONG> ids;
  for (VoiceMailRecord* pRecord : m_records)
    if (SameEntry(m_pStore.Get(), pRecord->m_eidMessage.cb, pRecord->m_eidMessage.bytes, n.cbEntryID, n.lpEntryID))
      ids.push_back(pRecord->m_nMailId);
  for (ULONG id : ids)
    if (VoiceMailRecord* pRecord = FindRecord(id)) ReportDeleted(pRecord);
}

// Returns 0 when a record was bound, 1 when the message is not the service's own or has no record,
// and a failure code when its properties could not be read.
HRESULT CMailbox::OnNewVoiceMail(IMessage* pMessage, VoiceMailRecord** ppRecord) {
  if (ppRecord) *ppRecord = nullptr;
  MessageCheck c = CheckMessage(pMessage);
  if (FAILED(c.hr)) return c.hr;
  if (!c.bOwn) return 1;
  auto itSubmitted = m_mapSubmitted.find(c.nMailId);
  if (itSubmitted != m_mapSubmitted.end()) {
    // The awaited message has arrived.
    VoiceMailRecord* pRecord = itSubmitted->second;
    pRecord->m_strUserData = u"exists";
    // The identifiers must be in the record before MoveToDeletedItems runs below, since it opens
    // the folder and names the message by them.
    Rebind(pRecord, c);
    pRecord->m_nState = VRS_DELIVERED;
    SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence, VMS_UNDEFINED,
                      u"exists");
    // From here on UpdateVoiceMail treats the record as delivered and applies changes to the
    // message itself. The iterator is not used again.
    m_mapSubmitted.erase(itSubmitted);
    SPropValue submitTime = {};
    submitTime.ulPropTag = PR_CLIENT_SUBMIT_TIME;
    // The message gets the voice mail's own time in place of the time at which it was submitted.
    submitTime.Value.ft = pRecord->m_ftTime;
    pMessage->SetProps(1, &submitTime, nullptr);
    // Keeping the message open for writing lets the read flag be set below and lets OnNewMail
    // empty the marker on the same object.
    pMessage->SaveChanges(KEEP_OPEN_READWRITE);
    // UpdateVoiceMail only noted read changes in m_bRead while the message was on its way. They
    // are applied here; 0 marks it read, CLEAR_READ_FLAG unread.
    pMessage->SetReadFlag(pRecord->m_bRead ? 0 : CLEAR_READ_FLAG);
    // A deletion that came before the message did is carried out now. The record is kept after the
    // move, so the later move notification can still find it.
    if (pRecord->m_bDeletePending) MoveToDeletedItems(pRecord);
    if (ppRecord) *ppRecord = pRecord;
    return 0;
  }
  VoiceMailRecord* pRecord = FindRecord(c.nMailId);
  if (!pRecord) return 1;
  // A known message that was not awaited only has its identifiers renewed and a noted deletion
  // carried out; nothing is sent to the KX system.
  Rebind(pRecord, c);
  if (pRecord->m_bDeletePending) MoveToDeletedItems(pRecord);
  if (ppRecord) *ppRecord = pRecord;
  return 0;
}

// Takes a message out of the service's care. Once its marker differs from kVoiceMarker,
// CheckMessage no longer takes it for the service's own. Returns 1 for a message without the
// marker, which callers testing SUCCEEDED count as handled.
HRESULT CMailbox::ClearOwnMarker(IMessage* pMessage, bool bReport) {
  MessageCheck c = CheckMessage(pMessage);
  if (FAILED(c.hr)) return c.hr;
  if (!c.bOwn) return 1;
  SPropValue unmark = {};
  unmark.ulPropTag = PR_VOICE_MARKER_W;
  unmark.Value.lpszW = const_cast<LPWSTR>(u"");
  pMessage->SetProps(1, &unmark, nullptr);
  pMessage->SaveChanges(0);
  // The mail id comes from c, read before the marker was changed. Copies pass false because they
  // carry the id of an original that is still bound.
  if (bReport)
    if (VoiceMailRecord* pRecord = FindRecord(c.nMailId)) ReportDeleted(pRecord);
  return 0;
}

// The record is deleted on return, so callers must not use pRecord afterwards or go on with a loop
// over m_records.
void CMailbox::ReportDeleted(VoiceMailRecord* pRecord) {
  SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence, VMS_DELETED,
                    u"");
  // OnEventInStep ignores events for this id until the KX system confirms the deletion, which
  // removes it from the set.
  m_setDeleted.insert(pRecord->m_nMailId);  // never requested again
  DropRecord(pRecord);
}

void CMailbox::OnObjectModified(NOTIFICATION* pNotification) {
  const OBJECT_NOTIFICATION& n = pNotification->info.obj;
  size_t nMatches = 0;
  // The scan keeps changes to unrelated messages from being opened. It only counts, because
  // handling a match calls Rebind, which replaces the identifiers being compared.
  for (VoiceMailRecord* pRecord : m_records)
    if (SameEntry(m_pStore.Get(), pRecord->m_eidMessage.cb, pRecord->m_eidMessage.bytes, n.cbEntryID, n.lpEntryID))
      ++nMatches;
  for (size_t i = 0; i < nMatches; ++i) {
    com::ComPtr<IMessage> pMessage = OpenNotified(m_pStore.Get(), n.cbEntryID, n.lpEntryID);
    if (pMessage) OnMessageModified(pMessage.Get());
  }
}

// Reports a read change made by the user. A change UpdateVoiceMail made itself is already in
// m_bRead by the time its notification is handled, so it is not sent back.
HRESULT CMailbox::OnMessageModified(IMessage* pMessage) {
  MessageCheck c = CheckMessage(pMessage);
  if (FAILED(c.hr)) return c.hr;
  if (!c.bOwn) return 1;
  VoiceMailRecord* pRecord = FindRecord(c.nMailId);
  if (!pRecord) return 1;
  Rebind(pRecord, c);
  LONG nState = c.IsRead() ? VMS_READ : VMS_UNREAD;
  // For an unread record whose message is now read, VMS_READ is sent once. A second notification
  // finds both sides equal and sends nothing.
  if ((nState == VMS_READ) != pRecord->m_bRead) {
    pRecord->m_bRead = nState == VMS_READ;
    SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence, nState,
                      pRecord->m_strUserData.c_str());
  }
  return 0;
}

void CMailbox::OnObjectMoved(NOTIFICATION* pNotification) {
  if (pNotification->info.obj.ulObjType == MAPI_FOLDER)
    OnFolderMoved(pNotification);
  else
    OnMessageMoved(pNotification);
}

// A move into Deleted Items counts as a deletion by the user: the marker is emptied and the record
// reported and dropped.
void CMailbox::OnMessageMoved(NOTIFICATION* pNotification) {
  const OBJECT_NOTIFICATION& n = pNotification->info.obj;
  if (!SameEntry(m_pStore.Get(), n.cbParentID, n.lpParentID, m_eidDeletedItems.cb, m_eidDeletedItems.bytes))
    return;  // a move to any other folder changes nothing
  com::ComPtr<IMessage> pMessage = OpenNotified(m_pStore.Get(), n.cbEntryID, n.lpEntryID);
  if (pMessage && SUCCEEDED(ClearOwnMarker(pMessage.Get(), true))) return;
  // When the message cannot be opened or read, the record is found by the identifier from before
  // the move, which it may still hold.
  for (VoiceMailRecord* pRecord : m_records)
    if (SameEntry(m_pStore.Get(), pRecord->m_eidMessage.cb, pRecord->m_eidMessage.bytes, n.cbOldID, n.lpOldID)) {
      ReportDeleted(pRecord);
      // ReportDeleted has removed the entry the loop stands on, so the loop must end here.
      return;
    }
}

void CMailbox::OnFolderMoved(NOTIFICATION* pNotification) {
  const OBJECT_NOTIFICATION& n = pNotification->info.obj;
  bool bIntoDeleted =
      SameEntry(m_pStore.Get(), n.cbParentID, n.lpParentID, m_eidDeletedItems.cb, m_eidDeletedItems.bytes);
  // The records of the moved folder itself, not of its subfolders. Handled by mail id, since
  // handling one may drop others.
  std::vector<ULONG> ids;
  for (VoiceMailRecord* pRecord : m_records)
    if (SameEntry(m_pStore.Get(), pRecord->m_eidFolder.cb, pRecord->m_eidFolder.bytes, n.cbOldID, n.lpOldID))
      ids.push_back(pRecord->m_nMailId);
  for (ULONG id : ids) {
    // Each id is looked up again because its record may have been dropped while an earlier one was
    // handled.
    VoiceMailRecord* pRecord = FindRecord(id);
    if (!pRecord) continue;
    if (!bIntoDeleted) {
      // MoveToDeletedItems opens the source folder by this identifier, so it has to follow the
      // folder to its new place.
      pRecord->m_eidFolder.Set(reinterpret_cast<const BYTE*>(n.lpEntryID), n.cbEntryID);
      continue;
    }
    com::ComPtr<IMessage> pMessage =
        OpenNotified(m_pStore.Get(), pRecord->m_eidMessage.cb, pRecord->m_eidMessage.EntryId());
    if (pMessage && SUCCEEDED(ClearOwnMarker(pMessage.Get(), true))) continue;
    // Reached when the message could not be opened or its properties read. The deletion is still
    // reported, from the record alone.
    if ((pRecord = FindRecord(id))) ReportDeleted(pRecord);
  }
}

void CMailbox::OnObjectCopied(NOTIFICATION* pNotification) {
  const OBJECT_NOTIFICATION& n = pNotification->info.obj;
  // A copy of a voice mail becomes an ordinary message; the original stays bound.
  com::ComPtr<IMessage> pCopy = OpenNotified(m_pStore.Get(), n.cbEntryID, n.lpEntryID);
  // The notification's identifier names the copy. With false no deletion is reported, although the
  // copy carries the same mail id as the original.
  if (pCopy) ClearOwnMarker(pCopy.Get(), false);
}

// Carries out a state change from the KX system according to how far the voice mail has come:
// requested, submitted or delivered. Only a delivered one has a message that can be changed.
void CMailbox::UpdateVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent) {
  const LONG s = pEvent->m_nState;
  const LONG q = pEvent->m_nSequence;
  if (m_mapRequested.count(pRecord->m_nMailId)) {
    if (s == VMS_DELETED) {
      // No message exists yet, so dropping the record is enough. Voice data that still arrives
      // finds no record and is ignored.
      DropRecord(pRecord);
      return;
    }
    if (s == VMS_READ) pRecord->m_bRead = true;
    if (s == VMS_UNREAD) pRecord->m_bRead = false;
    pRecord->m_nSequence = q;
    return;
  }
  if (m_mapSubmitted.count(pRecord->m_nMailId)) {
    // The message is on its way and has no known identifier yet. The wish is only noted, and
    // OnNewVoiceMail acts on it when the message arrives.
    if (s == VMS_DELETED) pRecord->m_bDeletePending = true;
    if (s == VMS_READ) pRecord->m_bRead = true;
    if (s == VMS_UNREAD) pRecord->m_bRead = false;
    pRecord->m_nSequence = q;
    return;
  }
  // Delivered (or bound by the synchronisation).
  switch (s) {
    case VMS_DELETED:
      // The record goes only after a successful move. The move notification then finds no record,
      // so the deletion is not reported back to the KX system that asked for it.
      if (MoveToDeletedItems(pRecord)) DropRecord(pRecord);
      break;
    case VMS_READ:
    case VMS_UNREAD:
      // m_bRead changes only if the message was changed, so a failed attempt is tried again by the
      // next event with the same state. The sequence is taken over either way.
      if ((s == VMS_READ) != pRecord->m_bRead && SetReadFlag(pRecord, pEvent)) pRecord->m_bRead = s == VMS_READ;
      pRecord->m_nSequence = q;
      break;
    default:
      break;
  }
}

bool CMailbox::SetReadFlag(VoiceMailRecord* pRecord, CEvent* pEvent) {
  ULONG ulType = 0;
  com::ComPtr<IUnknown> pObject = OpenToChange(m_pConnector->m_pSession.Get(), pRecord->m_eidMessage, &ulType);
  if (!pObject) {
    // The change is queued when the message cannot be opened or refuses the flag. An object of
    // another type is not queued.
    m_lstPending.emplace_back(*pRecord, PENDING_READ_FLAG);
    return false;
  }
  if (ulType != MAPI_MESSAGE) return false;
  auto* pMessage = static_cast<IMessage*>(pObject.Get());
  if (pMessage->SetReadFlag(pEvent->m_nState == VMS_READ ? 0 : CLEAR_READ_FLAG) != S_OK) {
    m_lstPending.emplace_back(*pRecord, PENDING_READ_FLAG);
    return false;
  }
  return true;
}

bool CMailbox::MoveToDeletedItems(VoiceMailRecord* pRecord) {
  // Set before anything can fail, so the wish to delete stays with the record and OnNewVoiceMail
  // can try the move again.
  pRecord->m_bDeletePending = true;
  ULONG ulType = 0;
  com::ComPtr<IUnknown> pObject = OpenToChange(m_pConnector->m_pSession.Get(), pRecord->m_eidFolder, &ulType);
  if (!pObject || ulType != MAPI_FOLDER) return false;
  auto* pFolder = static_cast<IMAPIFolder*>(pObject.Get());
  // Only the length and pointer are copied here. The bytes still belong to the record, which must
  // live until CopyMessages returns.
  SBinary bin = *pRecord->m_eidMessage.AsSBinary();
  ENTRYLIST list = {1, &bin};
  // The test is for S_OK because a partial completion is a success code too, yet can mean that the
  // message was not moved. Initialize must have opened m_pDeletedItems before this.
  if (pFolder->CopyMessages(&list, nullptr, m_pDeletedItems.Get(), 0, nullptr, MESSAGE_MOVE) != S_OK) {
    m_lstPending.emplace_back(*pRecord, PENDING_MOVE);
    return false;
  }
  return true;
}
