// The user directory: records filed by both names, by link and by connector, the bulk removals
// and the outbound operations. Every wait and every queue stop happens with m_cs released.
#include "host/userdatastg.h"

#include <vector>

#include "host/critsec.h"
#include "host/module.h"
#include "host/tracelog.h"

namespace {
// Keeps an in-memory index from users to their link and connector, and turns outbound notices into
// events on a link's queue. A record remembers its place in each map and list that files it, so it
// can leave them without a search; the record methods take no lock themselves and rely on the
// caller holding the directory's. The link and connector maps hold a reference of their own on
// each key, even one with no users. The Send functions copy a counted link pointer under the lock
// and queue the event after the lock is released.
const size_t kLogTextChars = 256;  // including the terminator

// Null becomes the empty string, which the records treat as "no name".
std::u16string Text(const WCHAR* sz) { return sz ? std::u16string(sz) : std::u16string(); }
}  // namespace

// ---- CUserRecord

CUserRecord::CUserRecord() : m_pStg(nullptr), m_pSocketList(nullptr), m_pConnectorList(nullptr) {}

// Deleting a record is enough to unfile it; the removal loops below depend on this to make
// progress.
CUserRecord::~CUserRecord() { Detach(); }

// Changes one name and its map entry together. Names that differ only in case count as equal, so
// setting "Anna" over "anna" succeeds but keeps the old spelling. A name that is already filed is
// refused and the old one stays. Without a map, for a record not yet attached, the name is just
// stored.
bool CUserRecord::SetName(std::u16string& strMember, CUserNameMap* pMap, CUserNameMap::iterator& it,
                          const std::u16string& strName) {
  if (win32::EqualsNoCase(strMember, strName)) return true;
  if (!pMap) {
    strMember = strName;
    return true;
  }
  if (!strName.empty() && pMap->count(strName)) return false;
  // The iterator is valid only while the name is non-empty, so the old name must be tested before
  // it is overwritten.
  if (!strMember.empty()) pMap->erase(it);
  strMember = strName;
  // Empty names are not filed, so several records may lack the same name without a clash.
  if (!strMember.empty()) it = pMap->emplace(strMember, this).first;
  return true;
}

bool CUserRecord::SetUserName(const std::u16string& strName) {
  return SetName(m_strUserName, m_pStg ? &m_pStg->m_mapByUserName : nullptr, m_itUserName, strName);
}

bool CUserRecord::SetDomainUserName(const std::u16string& strName) {
  return SetName(m_strDomainUserName, m_pStg ? &m_pStg->m_mapByDomainUserName : nullptr, m_itDomainUserName,
                 strName);
}

// Needs m_pStg to be set if there is a link. A null list pointer marks the record as not filed
// under a link, and then m_itSocketList must not be used.
void CUserRecord::FileSocket() {
  if (!m_spSocket) {
    m_pSocketList = nullptr;
    return;
  }
  m_pSocketList = &m_pStg->SocketKey(m_spSocket.Get());
  m_itSocketList = m_pSocketList->insert(m_pSocketList->end(), this);
}

void CUserRecord::FileConnector() {
  if (!m_spConnector) {
    m_pConnectorList = nullptr;
    return;
  }
  m_pConnectorList = &m_pStg->ConnectorKey(m_spConnector.Get());
  m_itConnectorList = m_pConnectorList->insert(m_pConnectorList->end(), this);
}

void CUserRecord::SetSocket(CKxSocket* pSocket) {
  if (pSocket == m_spSocket.Get()) return;
  if (!m_pStg) {
    m_spSocket = pSocket;
    return;
  }
  // The record leaves the old link's list before the pointer changes. The old link keeps its key
  // in the map even if that list is now empty.
  if (m_pSocketList) m_pSocketList->erase(m_itSocketList);
  m_spSocket = pSocket;
  FileSocket();
}

// Works like SetSocket: an unattached record only stores the pointer, an attached one moves
// between the connectors' lists.
void CUserRecord::SetConnector(CExConnector* pConnector) {
  if (pConnector == m_spConnector.Get()) return;
  if (!m_pStg) {
    m_spConnector = pConnector;
    return;
  }
  if (m_pConnectorList) m_pConnectorList->erase(m_itConnectorList);
  m_spConnector = pConnector;
  FileConnector();
}

// The returned pointer carries no reference of its own; callers that keep it store it in a counted
// pointer while they still hold the directory's lock.
CKxSocket* CUserRecord::GetSocket() {
  g_TraceLog.Write(2, u"Get socket");
  return m_spSocket.Get();
}

bool CUserRecord::Attach(CUserDataStg* pStg) {
  if (!pStg) return false;
  if (m_pStg == pStg) return true;
  // Both names are checked before anything changes, so a refused record stays filed where it was.
  if (!m_strUserName.empty() && pStg->m_mapByUserName.count(m_strUserName)) return false;
  if (!m_strDomainUserName.empty() && pStg->m_mapByDomainUserName.count(m_strDomainUserName)) return false;
  Detach();
  // FileSocket and FileConnector reach the maps through m_pStg, so it has to be set first.
  m_pStg = pStg;
  m_itRecord = pStg->m_lstRecords.insert(pStg->m_lstRecords.end(), this);
  if (!m_strUserName.empty()) m_itUserName = pStg->m_mapByUserName.emplace(m_strUserName, this).first;
  if (!m_strDomainUserName.empty())
    m_itDomainUserName = pStg->m_mapByDomainUserName.emplace(m_strDomainUserName, this).first;
  FileSocket();
  FileConnector();
  return true;
}

// Each erase is guarded by the condition under which its iterator was set. The names, link and
// connector stay in the record, so it can be attached again.
void CUserRecord::Detach() {
  if (!m_pStg) return;
  if (!m_strUserName.empty()) m_pStg->m_mapByUserName.erase(m_itUserName);
  if (!m_strDomainUserName.empty()) m_pStg->m_mapByDomainUserName.erase(m_itDomainUserName);
  if (m_pSocketList) m_pSocketList->erase(m_itSocketList);
  if (m_pConnectorList) m_pConnectorList->erase(m_itConnectorList);
  m_pStg->m_lstRecords.erase(m_itRecord);
  m_pSocketList = nullptr;
  m_pConnectorList = nullptr;
  // Makes a second call do nothing, such as the one from the destructor.
  m_pStg = nullptr;
}

// ---- CUserDataStg

CUserDataStg::CUserDataStg() { InitializeCriticalSection(&m_cs); }

CUserDataStg::~CUserDataStg() {
  // Records forget the directory first, so none looks itself up in maps being destroyed.
  for (CUserRecord* pRecord : m_lstRecords) {
    // With no directory set, the destructor's Detach returns at once and leaves the list alone
    // while this loop walks it.
    pRecord->m_pStg = nullptr;
    delete pRecord;
  }
  m_lstRecords.clear();
  DeleteCriticalSection(&m_cs);
}

// Finds or creates the link's list. The map takes its reference once, when the key is created, and
// RemoveSocket gives it back.
CRecordList& CUserDataStg::SocketKey(CKxSocket* pSocket) {
  auto it = m_mapBySocket.find(pSocket);
  if (it == m_mapBySocket.end()) {
    pSocket->AddRef();
    it = m_mapBySocket.emplace(pSocket, CRecordList()).first;
  }
  return it->second;
}

CRecordList& CUserDataStg::ConnectorKey(CExConnector* pConnector) {
  auto it = m_mapByConnector.find(pConnector);
  if (it == m_mapByConnector.end()) {
    pConnector->AddRef();
    it = m_mapByConnector.emplace(pConnector, CRecordList()).first;
  }
  return it->second;
}

// The caller must hold m_cs, and iterators to this record's entries are invalid afterwards.
void CUserDataStg::DeleteRecord(CUserRecord* pRecord) { delete pRecord; }

// The new association replaces any record that holds either name. With (A, x) and (B, y) filed,
// setting (A, y) deletes both and leaves only (A, y). The record is built before the lock is
// taken, which is possible because an unattached record touches no map.
void CUserDataStg::SetAssoc(const WCHAR* szUserName, const WCHAR* szDomainUserName, CKxSocket* pSocket,
                            CExConnector* pConnector) {
  CUserRecord* pRecord = new CUserRecord;
  pRecord->SetUserName(Text(szUserName));
  pRecord->SetDomainUserName(Text(szDomainUserName));
  pRecord->SetSocket(pSocket);
  pRecord->SetConnector(pConnector);
  g_TraceLog.Write(2, u"CUserDataStg::SetAssoc before lock");
  CCsLock lock(m_cs);
  g_TraceLog.Write(2, u"CUserDataStg::SetAssoc after lock");
  if (!pRecord->m_strUserName.empty()) {
    auto it = m_mapByUserName.find(pRecord->m_strUserName);
    if (it != m_mapByUserName.end()) DeleteRecord(it->second);
  }
  if (!pRecord->m_strDomainUserName.empty()) {
    // Looked up only after the first deletion, since one old record may have held both names and
    // is then already gone.
    auto it = m_mapByDomainUserName.find(pRecord->m_strDomainUserName);
    if (it != m_mapByDomainUserName.end()) DeleteRecord(it->second);
  }
  if (!pRecord->Attach(this)) DeleteRecord(pRecord);
}

// Output pointers may be null when a value is not wanted. If the user is not found, the outputs
// are left unchanged.
bool CUserDataStg::GetByUserName(const WCHAR* szUserName, std::u16string* pDomainUserName, CKxSocketPtr* pSocket,
                                 CExConnectorPtr* pConnector) {
  CCsLock lock(m_cs);
  g_TraceLog.Write(2, u"CUserDataStg::GetByUserName users size=%d \n", static_cast<LONG>(m_mapByUserName.size()));
  g_TraceLog.Write(2, u"CUserDataStg::GetByUserName szUserName=%s \n", szUserName ? szUserName : u"");
  auto it = m_mapByUserName.find(Text(szUserName));
  if (it == m_mapByUserName.end()) {
    g_TraceLog.Write(0, u"CUserDataStg::GetByUserName can not find \n");
    return false;
  }
  CUserRecord* pRecord = it->second;
  if (pDomainUserName) *pDomainUserName = pRecord->m_strDomainUserName;
  // The counted pointer is filled under the lock, so the link outlives a removal of the record
  // right after this call.
  if (pSocket) *pSocket = pRecord->GetSocket();
  if (pConnector) *pConnector = pRecord->m_spConnector;
  return true;
}

bool CUserDataStg::GetByDomainUserName(const WCHAR* szDomainUserName, std::u16string* pUserName,
                                       CKxSocketPtr* pSocket, CExConnectorPtr* pConnector) {
  CCsLock lock(m_cs);
  auto it = m_mapByDomainUserName.find(Text(szDomainUserName));
  if (it == m_mapByDomainUserName.end()) return false;
  CUserRecord* pRecord = it->second;
  if (pUserName) *pUserName = pRecord->m_strUserName;
  if (pSocket) *pSocket = pRecord->GetSocket();
  if (pConnector) *pConnector = pRecord->m_spConnector;
  return true;
}

// Drops the record without telling the link or the connector, whose keys both stay in the maps.
void CUserDataStg::RemoveByDomainUserName(const WCHAR* szDomainUserName) {
  CCsLock lock(m_cs);
  auto it = m_mapByDomainUserName.find(Text(szDomainUserName));
  if (it != m_mapByDomainUserName.end()) DeleteRecord(it->second);
}

// Steps through the links in key order, starting with the first when pKey is null. The lock is
// held for one step only, so links may come and go in between; upper_bound finds the next key even
// if pKey itself has been removed.
bool CUserDataStg::GetNextSocket(CKxSocketPtr& spSocket, CKxSocket* pKey) {
  CCsLock lock(m_cs);
  auto it = pKey ? m_mapBySocket.upper_bound(pKey) : m_mapBySocket.begin();
  spSocket = it == m_mapBySocket.end() ? nullptr : it->first;
  return static_cast<bool>(spSocket);
}

bool CUserDataStg::GetNextConnector(CExConnectorPtr& spConnector, CExConnector* pKey) {
  CCsLock lock(m_cs);
  auto it = pKey ? m_mapByConnector.upper_bound(pKey) : m_mapByConnector.begin();
  spConnector = it == m_mapByConnector.end() ? nullptr : it->first;
  return static_cast<bool>(spConnector);
}

// Files a link that has no users yet, so that GetNextSocket already finds it. Adding it again
// changes nothing.
void CUserDataStg::AddSocket(CKxSocket* pSocket) {
  if (!pSocket) return;
  CCsLock lock(m_cs);
  SocketKey(pSocket);
}

// From here on HasProfile, RemoveProfile and Shutdown find the connector, even before a user is
// filed under it.
void CUserDataStg::AddConnector(CExConnector* pConnector) {
  if (!pConnector) return;
  CCsLock lock(m_cs);
  ConnectorKey(pConnector);
}

bool CUserDataStg::HasProfile(const WCHAR* szProfileName) {
  CCsLock lock(m_cs);
  for (const auto& key : m_mapByConnector)
    if (_wcsicmp(key.first->m_strProfile.c_str(), szProfileName) == 0) return true;
  return false;
}

// Tells the connector of each user on the link that the user is gone, drops the records, then
// gives up the map's reference. A null or unknown link is ignored.
void CUserDataStg::RemoveSocket(CKxSocket* pSocket) {
  CCsLock lock(m_cs);
  auto it = m_mapBySocket.find(pSocket);
  if (it == m_mapBySocket.end()) return;
  CRecordList& records = it->second;
  // Deleting a record takes it out of this list, so the loop always takes the front instead of
  // keeping an iterator.
  while (!records.empty()) {
    CUserRecord* pRecord = records.front();
    if (pRecord->m_spConnector) {
      CEvent* pEvent = new CUserUnavailableEvent(pRecord->m_strUserName.c_str(), UUR_KX_DISCONNECTED);
      pEvent->m_strDomainUserName = pRecord->m_strDomainUserName;
      g_TraceLog.Write(2, u"RemoveSocket\n");
      pRecord->m_spConnector->Put(pEvent, false, false);
    }
    DeleteRecord(pRecord);
  }
  m_mapBySocket.erase(it);
  // The Release below may be the last one and run the link's destructor, which calls Stop; that
  // must not happen under the lock.
  lock.Unlock();
  pSocket->Release();
}

void CUserDataStg::RemoveProfile(const WCHAR* szProfileName) {
  CCsLock lock(m_cs);
  auto it = m_mapByConnector.begin();
  while (it != m_mapByConnector.end() && _wcsicmp(it->first->m_strProfile.c_str(), szProfileName) != 0) ++it;
  if (it == m_mapByConnector.end()) return;
  CExConnector* pConnector = it->first;
  pConnector->m_bRemoving = true;
  CRecordList& records = it->second;
  while (!records.empty()) {
    CUserRecord* pRecord = records.front();
    // A user without a link is dropped with no event.
    if (CKxSocket* pSocket = pRecord->GetSocket()) {
      CEvent* pEvent = new CUserUnavailableEvent(pRecord->m_strUserName.c_str(), UUR_PROFILE_REMOVED);
      g_TraceLog.Write(2, u"RemoveProfile\n");
      pSocket->Put(pEvent, false, false);
    }
    DeleteRecord(pRecord);
  }
  // The map's reference on the connector now belongs to this call.
  m_mapByConnector.erase(it);
  // Waiting with the lock held would stall every lookup, and would deadlock if answering a queued
  // event needed the directory.
  lock.Unlock();

  // Every event queued before this one has been answered once it is answered.
  CEvent* pEvent = new CEvent(VLBE_REMOVE_PROFILE, true);
  g_TraceLog.Write(2, u"VLBE_REMOVE_PROFILE\n");
  pConnector->Put(pEvent, true, false);
  pEvent->Wait(INFINITE);
  pEvent->Release();
  // Stop comes before Release, because Release may delete the connector.
  pConnector->Stop();
  pConnector->Release();
}

// Works in two phases: connectors are unfiled under the lock, then stopped without it. Users get
// no event. A second call finds no connectors left and does nothing.
void CUserDataStg::Shutdown() {
  std::vector<CExConnector*> connectors;
  {
    CCsLock lock(m_cs);
    for (auto it = m_mapByConnector.begin(); it != m_mapByConnector.end();) {
      while (!it->second.empty()) DeleteRecord(it->second.front());
      // The map's reference passes to the vector and is given back by the Release in the second
      // loop.
      connectors.push_back(it->first);
      it = m_mapByConnector.erase(it);
    }
  }
  for (CExConnector* pConnector : connectors) {
    pConnector->Stop();
    pConnector->Release();
  }
}

// ---- outbound operations

namespace {

// The user's KX user name and link; false when either is missing.
bool FindUser(const WCHAR* szDomainUserName, std::u16string& strUserName, CKxSocketPtr& spSocket) {
  return g_UserDataStg.GetByDomainUserName(szDomainUserName, &strUserName, &spSocket, nullptr) && spSocket &&
         !strUserName.empty();
}

}  // namespace

// True means that the event was queued on the user's link, not that it was delivered. The other
// Send functions report the same way.
bool SendUserAvailable(const WCHAR* szDomainUserName, const WCHAR* szDisplayName, const WCHAR* szAccount) {
  std::u16string strUserName;
  CKxSocketPtr spSocket;
  if (!FindUser(szDomainUserName, strUserName, spSocket)) return false;
  g_TraceLog.Write(2, u"Send user available\n");
  spSocket->Put(new CUserAvailableEvent(strUserName.c_str(), szDisplayName, szAccount), false, false);
  return true;
}

bool SendUserUnavailable(const WCHAR* szDomainUserName, LONG nReason) {
  std::u16string strUserName;
  CKxSocketPtr spSocket;
  if (!FindUser(szDomainUserName, strUserName, spSocket)) return false;
  g_TraceLog.Write(2, u"Send user unavailable strUserName=%s, szDomainUserName=%s, reason=%d\n", strUserName,
                   szDomainUserName, nReason);
  spSocket->Put(new CUserUnavailableEvent(strUserName.c_str(), nReason), false, false);
  return true;
}

bool SendVoiceMailInfo(const WCHAR* szDomainUserName, LONG nMailId, LONG nSequence, LONG nState,
                       const WCHAR* szUserData) {
  std::u16string strUserName;
  CKxSocketPtr spSocket;
  if (!FindUser(szDomainUserName, strUserName, spSocket)) return false;
  spSocket->Put(new CVoiceMailInfoEvent(strUserName.c_str(), nMailId, nSequence, nState, szUserData), false, false);
  return true;
}

bool SendProvideVoiceData(const WCHAR* szDomainUserName, LONG nMailId) {
  std::u16string strUserName;
  CKxSocketPtr spSocket;
  if (!FindUser(szDomainUserName, strUserName, spSocket)) return false;
  g_TraceLog.Write(2, u"Send provide voice data\n");
  spSocket->Put(new CProvideVoiceDataEvent(strUserName.c_str(), nMailId), false, false);
  return true;
}

// Sends to one user's link, or to all links when the user name is null. An empty name is not null:
// it is looked up like any other.
bool SendLogMessageV(const WCHAR* szDomainUserName, LONG nLogEventId, const WCHAR* szFormat,
                     std::span<const win32::FmtArg> args) {
  WCHAR szText[kLogTextChars];
  win32::VFormatW(szText, kLogTextChars, szFormat ? szFormat : u"", args);
  if (szDomainUserName) {
    CKxSocketPtr spSocket;
    if (!g_UserDataStg.GetByDomainUserName(szDomainUserName, nullptr, &spSocket, nullptr) || !spSocket) return false;
    spSocket->Put(new CLogMessageEvent(nLogEventId, szText), false, false);
    return true;
  }
  bool bSent = false;
  CKxSocketPtr spSocket;
  // A null key starts the walk at the first link.
  CKxSocket* pKey = nullptr;
  while (g_UserDataStg.GetNextSocket(spSocket, pKey)) {
    g_TraceLog.Write(2, u"Send log message\n");
    // Each link gets an event of its own with the same text.
    spSocket->Put(new CLogMessageEvent(nLogEventId, szText), false, false);
    bSent = true;
    // The raw pointer stays good because spSocket holds the link until the next step replaces it,
    // after the key has been compared.
    pKey = spSocket.Get();
  }
  // False when no link is filed.
  return bSent;
}

// Takes the format from the string table and fails for an unknown number. For example, 104 with 7
// and "anna" gives "Voice message 7 for anna has been sent but not delivered to user mailbox".
bool SendLogMessageTable(const WCHAR* szDomainUserName, LONG nLogEventId, UINT nStringId,
                         std::span<const win32::FmtArg> args) {
  std::u16string strFormat;
  if (!LoadResourceString(strFormat, nStringId)) return false;
  return SendLogMessageV(szDomainUserName, nLogEventId, strFormat.c_str(), args);
}
