// The synchronisation of a mailbox with the KX system's list: every marked message of the IPM
// subtree is bound to its record, moved to Deleted Items when no record wants it, or unmarked
// when it is a surplus copy; then each record is requested, reported deleted or settled. Every
// MAPI call counts as done only when it answers S_OK exactly.
#include <list>

#include "exchange/mailbox.h"
#include "exchange/mapiptr.h"
#include "exchange/voicemail.h"
#include "host/exconnector.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"
#include "win32/strings.h"

namespace {

// With deferred errors an open may answer S_OK for an object that cannot be reached, and the
// failure then shows in a later call on it.
constexpr ULONG kOpenFlags = MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS;
constexpr ULONG kTableFlags = MAPI_UNICODE | MAPI_DEFERRED_ERRORS;
// How deep below the IPM subtree folders are scanned; a deeper folder is not entered.
constexpr int kMaxScanDepth = 64;

// These names are matched whole, ignoring case, and only for folders directly under the IPM
// subtree; ScanSubfolders does not look at the class.
const WCHAR* const kSkippedClasses[] = {u"IPF.Appointment", u"IPF.Contact", u"IPF.Journal", u"IPF.StickyNote",
                                        u"IPF.Task"};

// One synchronisation's walk of the folders: the depth reached and whether the bound cut it.
struct ScanWalk {
  // The depth falls back as each folder is left, while the cut flag stays set for the rest of the
  // walk.
  int nDepth = 0;
  bool bCut = false;
};

bool IsType(const SPropValue& v, ULONG type) { return PROP_TYPE(v.ulPropTag) == type; }

// Joins both halves into one number so that two times can be compared with a plain less-than.
ULONGLONG TimeOf(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A missing creation time counts as the latest possible one.
FILETIME RowTime(const SPropValue& v) {
  // A column the row has no value for comes back with the type PT_ERROR, so the type has to be
  // tested before the value is read.
  if (IsType(v, PT_SYSTIME)) return v.Value.ft;
  return FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu};
}

// Opens an entry of a container; S_OK only when it opened.
template <class C>
HRESULT OpenIn(C* pContainer, const SBinary& eid, LPCIID piid, LPUNKNOWN* ppUnk, ULONG* pulType) {
  *ppUnk = nullptr;
  // The opened object comes back as a raw reference the caller owns, which is why callers attach
  // it to a ComPtr before they test the result.
  return pContainer->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), piid, kOpenFlags, pulType, ppUnk);
}

// The object's own PR_ENTRYID, read with GetProps; S_OK only with a binary value.
HRESULT OwnEntryId(IMAPIProp* pObject, MapiBufferPtr<SPropValue>& pValue) {
  // Table rows may carry short-term entry ids. The id read from the opened object is the long-term
  // one, fit to be kept after the table is gone.
  SizedSPropTagArray(1, tags) = {1, {PR_ENTRYID}};
  ULONG cValues = 0;
  HRESULT hr = pObject->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &cValues, &pValue);
  // An unreadable property gives the warning MAPI_W_ERRORS_RETURNED, which is not a failure code,
  // so callers must compare with S_OK and not use FAILED.
  if (hr != S_OK) return hr;
  if (cValues != 1 || !pValue || !IsType(*pValue.get(), PT_BINARY)) return MAPI_E_CALL_FAILED;
  return S_OK;
}

// Rows of a table, ten at a time, until a call fails or gives none.
template <class F>
void EachRow(IMAPITable* pTable, F&& f) {
  for (;;) {
    RowSetPtr pRows;
    // Fewer than ten rows does not mean the end of the table; only an empty set does. Each set
    // lives for one pass, so f must not keep pointers into a row.
    if (pTable->QueryRows(10, 0, &pRows) != S_OK || !pRows || pRows->cRows == 0) return;
    for (ULONG i = 0; i < pRows->cRows; ++i) f(pRows->aRow[i]);
  }
}

// Declared ahead because ScanFolderAt and ScanSubfolders call each other.
bool ScanFolderAt(CMailbox& box, IMAPIFolder* pFolder, const SBinary& eidFolder, std::list<CEntryIdPair>& lstToMove,
                  std::list<CEntryIdPair>& lstToUnmark, ScanWalk& walk);

void ScanSubfolders(CMailbox& box, IMAPIFolder* pFolder, std::list<CEntryIdPair>& lstToMove,
                    std::list<CEntryIdPair>& lstToUnmark, ScanWalk& walk) {
  com::ComPtr<IMAPITable> pTable;
  if (pFolder->GetHierarchyTable(kTableFlags, &pTable) != S_OK) return;
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_FOLDER_TYPE}};
  if (pTable->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0) != S_OK) return;
  // SetColumns fixes the order of the values, so index 0 is the entry id and index 1 the folder
  // type. A return inside the lambda only moves on to the next row.
  EachRow(pTable.Get(), [&](const SRow& row) {
    // Search folders are left out by the type test; they show messages that live in other folders,
    // which would then be met twice.
    if (row.cValues < 2 || !IsType(row.lpProps[0], PT_BINARY) || !IsType(row.lpProps[1], PT_LONG) ||
        static_cast<ULONG>(row.lpProps[1].Value.l) != FOLDER_GENERIC)
      return;
    LPUNKNOWN pUnk = nullptr;
    ULONG ulType = 0;
    HRESULT hr = OpenIn(pFolder, row.lpProps[0].Value.bin, &IID_IMAPIFolder, &pUnk, &ulType);
    com::ComPtr<IMAPIFolder> pSub = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(pUnk));
    if (hr != S_OK || !pSub) return;
    MapiBufferPtr<SPropValue> pEid;
    if (OwnEntryId(pSub.Get(), pEid) != S_OK) return;
    ScanFolderAt(box, pSub.Get(), pEid->Value.bin, lstToMove, lstToUnmark, walk);
  });
}

bool ScanFolderAt(CMailbox& box, IMAPIFolder* pFolder, const SBinary& eidFolder, std::list<CEntryIdPair>& lstToMove,
                  std::list<CEntryIdPair>& lstToUnmark, ScanWalk& walk) {
  // A folder directly under the IPM subtree arrives with depth 0, so 64 levels are scanned and a
  // folder on the 65th sets bCut. Synchronize needs that flag to tell a missing message from one
  // never looked for.
  if (walk.nDepth >= kMaxScanDepth) {
    walk.bCut = true;
    return true;
  }
  ++walk.nDepth;
  struct DepthGuard {
    ScanWalk& w;
    // Runs on every way out, the early returns included, so sibling folders start from the same
    // depth.
    ~DepthGuard() { --w.nDepth; }
  } guard{walk};

  com::ComPtr<IMAPITable> pTable;
  if (pFolder->GetContentsTable(kTableFlags, &pTable) != S_OK) return false;
  SizedSPropTagArray(4, cols) = {4, {PR_ENTRYID, PR_VOICE_MAIL_ID, PR_MESSAGE_FLAGS, PR_CREATION_TIME}};
  if (pTable->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0) != S_OK) return false;
  SPropValue marker = {};
  marker.ulPropTag = PR_VOICE_MARKER_W;
  marker.Value.lpszW = const_cast<LPWSTR>(kVoiceMarker);
  SRestriction res = {};
  res.rt = RES_CONTENT;
  // The whole marker text must match, not merely a part of it.
  res.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  res.res.resContent.ulPropTag = PR_VOICE_MARKER_W;
  res.res.resContent.lpProp = &marker;
  // Without the restriction the rows would include unmarked messages, and one whose mail id has no
  // record would be moved away, so the folder is given up here.
  if (pTable->Restrict(&res, 0) != S_OK) return false;

  EachRow(pTable.Get(), [&](const SRow& row) {
    // A row without its mail id names no voice mail: it is neither bound nor moved.
    if (row.cValues < 4 || !IsType(row.lpProps[0], PT_BINARY) || !IsType(row.lpProps[1], PT_LONG)) return;
    LPUNKNOWN pUnk = nullptr;
    ULONG ulType = 0;
    HRESULT hr = OpenIn(pFolder, row.lpProps[0].Value.bin, &IID_IMessage, &pUnk, &ulType);
    com::ComPtr<IMessage> pMessage = com::ComPtr<IMessage>::Attach(static_cast<IMessage*>(pUnk));
    if (hr != S_OK || !pMessage) return;
    MapiBufferPtr<SPropValue> pEid;
    if (OwnEntryId(pMessage.Get(), pEid) != S_OK) return;
    const SBinary& eidMessage = pEid->Value.bin;

    ULONG nMailId = static_cast<ULONG>(row.lpProps[1].Value.l);
    auto it = box.m_mapAll.find(nMailId);
    // The message is only listed here. Moving it at once would change the table that is still
    // being read.
    if (it == box.m_mapAll.end()) {
      g_TraceLog.Write(2, u"Mail %d is about to delete\n", static_cast<LONG>(nMailId));
      lstToMove.emplace_back(eidFolder, eidMessage);
      return;
    }
    VoiceMailRecord* pRecord = it->second;
    // A record in any other state is still being worked on, so its message is neither bound nor
    // moved.
    if (pRecord->m_nState != VRS_LISTED && pRecord->m_nState != VRS_DELIVERED) return;
    FILETIME ftRow = RowTime(row.lpProps[3]);
    if (pRecord->m_bFound) {
      // Of two copies the earlier keeps the record; of equal ones the one met last.
      if (TimeOf(pRecord->m_ftTime) < TimeOf(ftRow)) {
        lstToUnmark.emplace_back(eidFolder, eidMessage);
        return;
      }
      // The ids of the copy bound so far must be listed before the lines below overwrite them.
      lstToUnmark.emplace_back(*pRecord->m_eidFolder.AsSBinary(), *pRecord->m_eidMessage.AsSBinary());
    }
    pRecord->m_eidMessage = eidMessage;
    pRecord->m_eidFolder = eidFolder;
    // The time of the bound copy replaces the record's own, so a third copy is compared with the
    // winner of the first two.
    pRecord->m_ftTime = ftRow;
    // A row without message flags counts as unread.
    pRecord->m_bReadInExchange =
        IsType(row.lpProps[2], PT_LONG) && (static_cast<ULONG>(row.lpProps[2].Value.l) & MSGFLAG_READ) != 0;
    pRecord->m_bFound = true;
  });

  ScanSubfolders(box, pFolder, lstToMove, lstToUnmark, walk);
  return true;
}

bool IsSkippedClass(const SPropValue& v) {
  // A folder without a class, or with one not in the list, is scanned.
  if (!IsType(v, PT_UNICODE) || !v.Value.lpszW) return false;
  for (const WCHAR* szClass : kSkippedClasses)
    if (_wcsicmp(v.Value.lpszW, szClass) == 0) return true;
  return false;
}

}  // namespace

// Each call starts a walk of its own, so the depth bound counts from pFolder.
bool CMailbox::ScanFolder(IMAPIFolder* pFolder, const SBinary& eidFolder, std::list<CEntryIdPair>& lstToMove,
                          std::list<CEntryIdPair>& lstToUnmark) {
  ScanWalk walk;
  return ScanFolderAt(*this, pFolder, eidFolder, lstToMove, lstToUnmark, walk);
}

// The order matters: the scan binds messages to records and fills both lists, the lists are worked
// off, and only then is each record judged by what the scan found. False means the store, its
// special folder ids or the subtree could not be had, and no record has been touched by then.
bool CMailbox::Synchronize() {
  if (!m_pStore) return false;
  SizedSPropTagArray(4, storeTags) = {
      4, {PR_IPM_SUBTREE_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID}};
  ULONG cValues = 0;
  MapiBufferPtr<SPropValue> pSpecial;
  if (m_pStore->GetProps(reinterpret_cast<LPSPropTagArray>(&storeTags), MAPI_UNICODE, &cValues, &pSpecial) != S_OK ||
      cValues != 4 || !pSpecial)
    return false;
  // GetProps answers in the order of the tags, so index 0 is the subtree and 1 to 3 are the
  // folders to leave out.
  for (ULONG i = 0; i < 4; ++i)
    if (!IsType(pSpecial.get()[i], PT_BINARY)) return false;
  const SBinary& eidSubtree = pSpecial.get()[0].Value.bin;

  LPUNKNOWN pUnk = nullptr;
  ULONG ulType = 0;
  HRESULT hr = OpenIn(m_pStore.Get(), eidSubtree, nullptr, &pUnk, &ulType);
  com::ComPtr<IMAPIFolder> pSubtree = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(pUnk));
  // No interface was asked for by name, so the returned object type has to confirm that this is a
  // folder.
  if (hr != S_OK || !pSubtree || ulType != MAPI_FOLDER) return false;

  com::ComPtr<IMAPITable> pTable;
  // Leaving before the record loop is essential: with nothing scanned, every record would look as
  // if its message were gone.
  if (pSubtree->GetHierarchyTable(kTableFlags, &pTable) != S_OK) return true;
  SizedSPropTagArray(4, folderCols) = {4, {PR_ENTRYID, PR_FOLDER_TYPE, PR_CONTAINER_CLASS_W, PR_DISPLAY_NAME_W}};
  if (pTable->SetColumns(reinterpret_cast<LPSPropTagArray>(&folderCols), 0) != S_OK) return true;

  // Clears the finds of the previous run; a stale flag would make the first copy look like a
  // duplicate and hide a message that has vanished.
  for (VoiceMailRecord* pRecord : m_records) pRecord->m_bFound = false;

  std::list<CEntryIdPair> lstToMove;
  std::list<CEntryIdPair> lstToUnmark;
  // One walk serves all top folders, so a cut below any of them holds back the deletion reports
  // for the whole run.
  ScanWalk walk;
  EachRow(pTable.Get(), [&](const SRow& row) {
    if (row.cValues < 4 || !IsType(row.lpProps[0], PT_BINARY) || !IsType(row.lpProps[1], PT_LONG) ||
        static_cast<ULONG>(row.lpProps[1].Value.l) != FOLDER_GENERIC)
      return;
    if (IsSkippedClass(row.lpProps[2])) return;
    const SBinary& eidRow = row.lpProps[0].Value.bin;
    for (ULONG i = 1; i < 4; ++i) {  // Sent Items, Outbox, Deleted Items
      const SBinary& eidSpecial = pSpecial.get()[i].Value.bin;
      ULONG ulResult = FALSE;
      // Two entry ids of one folder may differ in their bytes, so the store has to compare them.
      // Leaving out Deleted Items makes a message the user threw away count as gone in the record
      // loop.
      if (m_pStore->CompareEntryIDs(eidRow.cb, reinterpret_cast<LPENTRYID>(eidRow.lpb), eidSpecial.cb,
                                    reinterpret_cast<LPENTRYID>(eidSpecial.lpb), 0, &ulResult) != S_OK ||
          ulResult)
        return;
    }
    LPUNKNOWN pFolderUnk = nullptr;
    ULONG ulFolderType = 0;
    HRESULT hrOpen = OpenIn(pSubtree.Get(), eidRow, &IID_IMAPIFolder, &pFolderUnk, &ulFolderType);
    com::ComPtr<IMAPIFolder> pFolder = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(pFolderUnk));
    if (hrOpen != S_OK || !pFolder) return;
    MapiBufferPtr<SPropValue> pEid;
    if (OwnEntryId(pFolder.Get(), pEid) != S_OK) return;
    ScanFolderAt(*this, pFolder.Get(), pEid->Value.bin, lstToMove, lstToUnmark, walk);
  });

  // Strays go to Deleted Items, one CopyMessages per run of entries from one folder.
  while (!lstToMove.empty()) {
    // Entries from folders A, A, B, A give three calls: two messages from A, one from B, one from
    // A.
    auto itEnd = std::next(lstToMove.begin());
    while (itEnd != lstToMove.end() && !(itEnd->m_eidFolder != lstToMove.front().m_eidFolder)) ++itEnd;
    std::vector<SBinary> bins;
    // The copied SBinary structures still point at bytes held by the list entries, so the run is
    // erased only after CopyMessages has returned.
    for (auto it = lstToMove.begin(); it != itEnd; ++it) bins.push_back(*it->m_eidMessage.AsSBinary());
    LPUNKNOWN pFolderUnk = nullptr;
    ULONG ulFolderType = 0;
    HRESULT hrOpen =
        OpenIn(m_pStore.Get(), *lstToMove.front().m_eidFolder.AsSBinary(), nullptr, &pFolderUnk, &ulFolderType);
    com::ComPtr<IMAPIFolder> pFolder = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(pFolderUnk));
    // When the source folder does not open, its run is dropped from the list and the messages stay
    // where they are.
    if (hrOpen == S_OK && pFolder && ulFolderType == MAPI_FOLDER) {
      ENTRYLIST list = {static_cast<ULONG>(bins.size()), bins.data()};
      pFolder->CopyMessages(&list, nullptr, m_pDeletedItems.Get(), 0, nullptr, MESSAGE_MOVE);
    }
    lstToMove.erase(lstToMove.begin(), itEnd);
  }

  // Surplus copies stay where they are as ordinary messages.
  for (const CEntryIdPair& pair : lstToUnmark) {
    LPUNKNOWN pMsgUnk = nullptr;
    ULONG ulMsgType = 0;
    HRESULT hrOpen = OpenIn(m_pStore.Get(), *pair.m_eidMessage.AsSBinary(), nullptr, &pMsgUnk, &ulMsgType);
    com::ComPtr<IMessage> pMessage = com::ComPtr<IMessage>::Attach(static_cast<IMessage*>(pMsgUnk));
    // A copy that cannot be opened is passed over, so it does not hold up the others.
    if (hrOpen != S_OK || !pMessage || ulMsgType != MAPI_MESSAGE) continue;
    SPropValue unmark = {};
    unmark.ulPropTag = PR_VOICE_MARKER_W;
    unmark.Value.lpszW = const_cast<LPWSTR>(u"");
    // A property set on a message is not stored until SaveChanges is called.
    if (HrSetOneProp(pMessage.Get(), &unmark) == S_OK) pMessage->SaveChanges(0);
  }

  for (auto it = m_records.begin(); it != m_records.end();) {
    // The iterator steps on first, so it no longer stands on the record when DropRecord is called
    // for it.
    VoiceMailRecord* pRecord = *it++;
    if (pRecord->m_nState != VRS_LISTED && pRecord->m_nState != VRS_DELIVERED) continue;
    if (!pRecord->m_bFound) {
      if (pRecord->m_strUserData.empty()) {
        // No message was ever made for it.
        m_mapRequested[pRecord->m_nMailId] = pRecord;
        // CreateVoiceMail accepts data only for a mail id in m_mapRequested, so the map entry and
        // the state are set before the request goes out.
        pRecord->m_nState = VRS_DATA_REQUESTED;
        SendProvideVoiceData(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId));
      } else if (!walk.bCut) {
        // Its message existed and is gone. When the scan was cut short the message may lie
        // below the bound, so nothing is reported deleted then.
        SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence,
                          VMS_DELETED, u"");
        m_setDeleted.insert(pRecord->m_nMailId);
        // Dropped last, because the report and m_setDeleted still read the mail id from the
        // record.
        DropRecord(pRecord);
      }
      continue;
    }
    if (pRecord->m_bRead != pRecord->m_bReadInExchange) {
      // The KX system's read state wins.
      LPUNKNOWN pMsgUnk = nullptr;
      ULONG ulMsgType = 0;
      HRESULT hrOpen = OpenIn(m_pStore.Get(), *pRecord->m_eidMessage.AsSBinary(), nullptr, &pMsgUnk, &ulMsgType);
      com::ComPtr<IMessage> pMessage = com::ComPtr<IMessage>::Attach(static_cast<IMessage*>(pMsgUnk));
      if (hrOpen == S_OK && pMessage && ulMsgType == MAPI_MESSAGE)
        pMessage->SetReadFlag(pRecord->m_bRead ? 0 : CLEAR_READ_FLAG);
    }
    // The message is there but the record has no user data yet. The text set here makes a later
    // disappearance count as a deletion and not as a mail still to be requested.
    if (pRecord->m_strUserData.empty()) {
      pRecord->m_strUserData = u"exists";
      SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence,
                        VMS_UNDEFINED, u"exists");
    }
    // The mailbox total includes this record's share, which must be taken off before it is
    // cleared: a total of 5 with 2 from this record becomes 3.
    m_nReadCheckFailures -= pRecord->m_nReadCheckFailures;
    pRecord->m_nReadCheckFailures = 0;
  }
  return true;
}
