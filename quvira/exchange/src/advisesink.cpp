// The mailbox's advise sink. It runs on MAPI's notification thread and touches no record: it
// copies what can matter into one block (one NOTIFICATION of this platform's size per received
// notification, every identifier and text linked to it) and queues it on the connector.
#include "exchange/advisesink.h"

#include <cstring>
#include <limits>

#include "host/exconnector.h"
#include "host/tracelog.h"
#include "mapi/mapi.h"

// Filters MAPI notifications and deep-copies the wanted ones, because the caller's memory cannot
// be kept after the callback returns. OnNotify allocates the root block, picks by event and object
// type, and lets CopyNewMail or CopyObject fill the next slot; both hang identifiers on the root
// through CopyEntryId. A slot counts only when its whole copy succeeds, so the array stays dense.
// The block is either freed in one call or handed to CExConnector::OnNotify, which puts it in a
// VLBE_NOTIFY event. The two name functions feed only the trace here.
bool CopyEntryId(LPVOID pParent, ULONG cb, const ENTRYID* pSource, ULONG* pcbOut, LPENTRYID* ppOut) {
  *pcbOut = 0;
  *ppOut = nullptr;
  // An absent identifier is a success: with a zero count or a null source the target stays 0 and
  // null as a pair, so a reader never meets a count without bytes.
  if (cb == 0 || !pSource) return true;
  LPVOID pCopy = nullptr;
  // Memory linked to pParent goes when the parent is freed, so neither this failure path nor a
  // later one has to free single copies.
  if (MAPIAllocateMore(cb, pParent, &pCopy) != S_OK || !pCopy) return false;
  std::memcpy(pCopy, pSource, cb);
  *ppOut = static_cast<LPENTRYID>(pCopy);
  *pcbOut = cb;
  return true;
}

std::u16string GetMapiObjectTypeName(ULONG ulObjType) {
  static const WCHAR* const kNames[] = {u"MAPI_STORE",  u"MAPI_ADDRBOOK", u"MAPI_FOLDER",  u"MAPI_ABCONT",
                                        u"MAPI_MESSAGE", u"MAPI_MAILUSER", u"MAPI_ATTACH",  u"MAPI_DISTLIST",
                                        u"MAPI_PROFSECT", u"MAPI_STATUS",  u"MAPI_SESSION"};
  // MAPI_STORE is 1 and the names follow the constants without a gap, so MAPI_FOLDER, 3, reads
  // index 2. The range test comes first because the value is taken from the notification.
  if (ulObjType >= MAPI_STORE && ulObjType <= MAPI_SESSION) return kNames[ulObjType - MAPI_STORE];
  return u"Unknown";
}

std::u16string GetNotificationTypeName(const ULONG& ulEventType) {
  switch (ulEventType) {
    case fnevCriticalError:
      return u"fnevCriticalError";
    case fnevNewMail:
      return u"fnevNewMail";
    case fnevObjectCreated:
      return u"fnevObjectCreated";
    case fnevObjectDeleted:
      return u"fnevObjectDeleted";
    case fnevObjectModified:
      return u"fnevObjectModified";
    case fnevObjectMoved:
      return u"fnevObjectMoved";
    case fnevObjectCopied:
      return u"fnevObjectCopied";
    case fnevSearchComplete:
      return u"fnevSearchComplete";
    case fnevTableModified:
      return u"fnevTableModified";
    case fnevStatusObjectModified:
      return u"fnevStatusObjectModified";
    case fnevReservedForMapi:
      return u"fnevReservedForMapi";
    case fnevExtended:
      return u"fnevExtended";
    default:
      return u"Unknown";
  }
}

namespace {

// The message class with its terminator, in UTF-16 units when the notification is wide.
bool CopyMessageClass(LPVOID pParent, const NEWMAIL_NOTIFICATION& src, LPWSTR* ppOut) {
  *ppOut = nullptr;
  if (!src.lpszMessageClass) return true;
  size_t cb = 0;
  // The field is typed wide, but this flag tells what it holds: "IPM.Note" takes 9 * 2 = 18 bytes
  // when it is set and 9 when it is not. The copy keeps that encoding.
  if (src.ulFlags & MAPI_UNICODE) {
    const WCHAR* p = src.lpszMessageClass;
    size_t n = 0;
    while (p[n]) ++n;
    cb = (n + 1) * sizeof(WCHAR);
  } else {
    cb = std::strlen(reinterpret_cast<const char*>(src.lpszMessageClass)) + 1;
  }
  // The allocator takes a ULONG; a larger size_t would be cut by the cast, and the memcpy would
  // then run past the allocation.
  if (cb > std::numeric_limits<ULONG>::max()) return false;
  LPVOID pCopy = nullptr;
  if (MAPIAllocateMore(static_cast<ULONG>(cb), pParent, &pCopy) != S_OK || !pCopy) return false;
  std::memcpy(pCopy, src.lpszMessageClass, cb);
  *ppOut = static_cast<LPWSTR>(pCopy);
  return true;
}

bool CopyNewMail(LPVOID pBlock, const NOTIFICATION& src, NOTIFICATION& dst) {
  // The block comes uninitialised, and the slot may hold the remains of a copy that failed
  // halfway, so it is reset before any field is set.
  dst = NOTIFICATION{};
  dst.ulEventType = src.ulEventType;
  const NEWMAIL_NOTIFICATION& s = src.info.newmail;
  NEWMAIL_NOTIFICATION& d = dst.info.newmail;
  if (!CopyEntryId(pBlock, s.cbEntryID, s.lpEntryID, &d.cbEntryID, &d.lpEntryID) ||
      !CopyEntryId(pBlock, s.cbParentID, s.lpParentID, &d.cbParentID, &d.lpParentID)) {
    g_TraceLog.Write(0, u"Notifications: CopyEntryId failed");
    return false;
  }
  // MAPI_UNICODE travels along in these flags; without it a reader of the copy could not tell the
  // width of the message class.
  d.ulFlags = s.ulFlags;
  d.ulMessageFlags = s.ulMessageFlags;
  if (!CopyMessageClass(pBlock, s, &d.lpszMessageClass)) {
    g_TraceLog.Write(2, u"Notifications: MAPIAllocateMore failed\n");
    return false;
  }
  return true;
}

// Entry and parent identifiers; with bOld also the old ones (moves and copies).
bool CopyObject(LPVOID pBlock, const NOTIFICATION& src, NOTIFICATION& dst, bool bOld) {
  dst = NOTIFICATION{};
  dst.ulEventType = src.ulEventType;
  const OBJECT_NOTIFICATION& s = src.info.obj;
  OBJECT_NOTIFICATION& d = dst.info.obj;
  d.ulObjType = s.ulObjType;
  if (!CopyEntryId(pBlock, s.cbEntryID, s.lpEntryID, &d.cbEntryID, &d.lpEntryID) ||
      !CopyEntryId(pBlock, s.cbParentID, s.lpParentID, &d.cbParentID, &d.lpParentID) ||
      (bOld && !CopyEntryId(pBlock, s.cbOldID, s.lpOldID, &d.cbOldID, &d.lpOldID))) {
    g_TraceLog.Write(0, u"Notifications: CopyEntryId failed");
    return false;
  }
  if (bOld && !CopyEntryId(pBlock, s.cbOldParentID, s.lpOldParentID, &d.cbOldParentID, &d.lpOldParentID)) {
    g_TraceLog.Write(2, u"Notifications: CopyEntryId failed");
    return false;
  }
  return true;
}

}  // namespace

CAdviseSink::CAdviseSink(CMailbox* pMailbox) : m_nRefCount(1) { m_pMailbox = pMailbox; }

CAdviseSink::~CAdviseSink() = default;

HRESULT CAdviseSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
    AddRef();
    *ppv = static_cast<IMAPIAdviseSink*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CAdviseSink::AddRef() { return static_cast<ULONG>(++m_nRefCount); }

ULONG CAdviseSink::Release() {
  LONG n = --m_nRefCount;
  if (n == 0) {
    // Set to 1, an AddRef and Release pair during destruction goes to 2 and back to 1, not to 0,
    // and so cannot start a second delete.
    m_nRefCount = 1;
    delete this;
  }
  return static_cast<ULONG>(n);
}

ULONG CAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
  g_TraceLog.Write(2, u"CAdviseSink::OnNotify size=%d", static_cast<LONG>(cNotif));
  if (cNotif == 0 || !lpNotifications || !m_pMailbox) return 0;
  LPVOID pBlock = nullptr;
  // The limit is tested by division before the size is formed, as size times count could exceed a
  // ULONG and give a block too small for the loop.
  SCODE sc = cNotif > std::numeric_limits<ULONG>::max() / sizeof(NOTIFICATION)
                 ? MAPI_E_NOT_ENOUGH_MEMORY
                 : MAPIAllocateBuffer(static_cast<ULONG>(sizeof(NOTIFICATION) * cNotif), &pBlock);
  if (sc != S_OK || !pBlock) {
    g_TraceLog.Write(0, u"Notifications: MAPIAllocateBuffer failed hr=0x%8.8X", static_cast<ULONG>(sc));
    return 0;
  }
  auto* pCopies = static_cast<NOTIFICATION*>(pBlock);
  // Write position, separate from i: if the first and third of three notifications are kept, they
  // land in slots 0 and 1 and the count is 2.
  ULONG nCopied = 0;
  for (ULONG i = 0; i < cNotif; ++i) {
    const NOTIFICATION& n = lpNotifications[i];
    g_TraceLog.Write(2, u"i=%d, eventType=%s", static_cast<LONG>(i), GetNotificationTypeName(n.ulEventType));
    NOTIFICATION& dst = pCopies[nCopied];
    bool bCopied = false;
    switch (n.ulEventType) {
      case fnevNewMail:
        g_TraceLog.WriteA(2, "MESSAGE NEW\n  MessageFlags: 0x%x\n  Flags: 0x%x\n", n.info.newmail.ulMessageFlags,
                          n.info.newmail.ulFlags);
        bCopied = CopyNewMail(pBlock, n, dst);
        break;
      case fnevObjectCreated:
      case fnevObjectDeleted:
        g_TraceLog.Write(2, n.ulEventType == fnevObjectCreated ? u"objectType=%s created\n" : u"objectType=%s deleted\n",
                         GetMapiObjectTypeName(n.info.obj.ulObjType));
        if (n.info.obj.ulObjType == MAPI_MESSAGE) bCopied = CopyObject(pBlock, n, dst, false);
        break;
      case fnevObjectModified: {
        g_TraceLog.Write(2, u"objectType=%s modified\n", GetMapiObjectTypeName(n.info.obj.ulObjType));
        const SPropTagArray* pTags = n.info.obj.lpPropTagArray;
        // Leaves the switch: a change that does not say which properties it touched is dropped.
        if (n.info.obj.ulObjType != MAPI_MESSAGE || !pTags) break;
        // Copied at the first PR_MESSAGE_FLAGS; a failed copy tries again at a later one.
        for (ULONG t = 0; t < pTags->cValues && !bCopied; ++t)
          if (pTags->aulPropTag[t] == PR_MESSAGE_FLAGS) bCopied = CopyObject(pBlock, n, dst, false);
        break;
      }
      case fnevObjectMoved:
      case fnevObjectCopied:
        g_TraceLog.Write(2, u"objectType=%s moved or copied\n", GetMapiObjectTypeName(n.info.obj.ulObjType));
        // A folder counts when it is moved but not when it is copied; messages count in both
        // cases. Both need the old identifiers, hence the true.
        if (n.info.obj.ulObjType == MAPI_MESSAGE ||
            (n.ulEventType == fnevObjectMoved && n.info.obj.ulObjType == MAPI_FOLDER))
          bCopied = CopyObject(pBlock, n, dst, true);
        break;
      case fnevExtended:
        g_TraceLog.Write(2, u"MESSAGE EXTENDED; EventType=%s \n", GetNotificationTypeName(n.ulEventType));
        break;
      default:
        break;
    }
    if (bCopied) ++nCopied;
  }
  // No event takes the block then, so it is freed here, along with whatever failed copies had
  // linked to it.
  if (nCopied == 0) {
    MAPIFreeBuffer(pBlock);
    return 0;
  }
  g_TraceLog.Write(2, u"Send notification to ExConnector");
  CMailbox* pMailbox = m_pMailbox.Get();
  // Ownership passes with this call and nothing is freed afterwards. pCopies has the address of
  // the root allocation, so MAPIFreeBuffer on it also frees the linked parts.
  pMailbox->m_pConnector->OnNotify(pMailbox->m_strEmail.c_str(), pMailbox->m_strUserName.c_str(), nCopied, pCopies);
  return 0;
}

void CExConnector::OnNotify(const WCHAR* szUserName, const WCHAR* szKxUserName, ULONG nCntNotify,
                            NOTIFICATION* pNotifications) {
  g_TraceLog.Write(2, u"CExConnector::OnNotify szUserName=%s, szKxUserName=%s, nCntNotify=%d\n",
                   szUserName ? szUserName : u"", szKxUserName ? szKxUserName : u"", static_cast<LONG>(nCntNotify));
  CEvent* pEvent = new CEvent(VLBE_NOTIFY, false);
  pEvent->m_strDomainUserName = szUserName ? szUserName : u"";
  pEvent->m_strUserName = szKxUserName ? szKxUserName : u"";
  pEvent->m_pNotifications = pNotifications;
  pEvent->m_nNotifications = nCntNotify;
  Put(pEvent, false, false);
}
