// The user directory: binds each KX user to the link of the user's KX unit and to the Exchange
// connector that serves the user's mailbox, holds a reference on every link and connector of
// the process, and closes users down in bulk when a link closes, a profile goes or the service
// stops. Names are compared without regard to case. The Send operations route texts from the
// Exchange side to the user's link as events on its outgoing queue.
#pragma once

#include <list>
#include <map>
#include <span>
#include <string>

#include "host/exconnector.h"
#include "host/kxsocket.h"
#include "win32/format.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/types.h"

class CUserDataStg;

using CUserNameMap = std::map<std::u16string, class CUserRecord*, win32::LessNoCaseW>;
using CRecordList = std::list<class CUserRecord*>;

// One association; it remembers every place it is filed so it leaves all of them without a search.
class CUserRecord {
 public:
  CUserRecord();
  ~CUserRecord();
  CUserRecord(const CUserRecord&) = delete;
  CUserRecord& operator=(const CUserRecord&) = delete;

  bool SetUserName(const std::u16string& strName);
  bool SetDomainUserName(const std::u16string& strName);
  void SetSocket(CKxSocket* pSocket);
  void SetConnector(CExConnector* pConnector);
  CKxSocket* GetSocket();
  bool Attach(CUserDataStg* pStg);
  void Detach();

  std::u16string m_strUserName;
  std::u16string m_strDomainUserName;
  CExConnectorPtr m_spConnector;
  CKxSocketPtr m_spSocket;
  CUserDataStg* m_pStg;
  CUserNameMap::iterator m_itUserName;
  CUserNameMap::iterator m_itDomainUserName;
  CRecordList* m_pSocketList;
  CRecordList::iterator m_itSocketList;
  CRecordList* m_pConnectorList;
  CRecordList::iterator m_itConnectorList;
  CRecordList::iterator m_itRecord;

 private:
  bool SetName(std::u16string& strMember, CUserNameMap* pMap, CUserNameMap::iterator& it, const std::u16string& strName);
  void FileSocket();
  void FileConnector();
};

class CUserDataStg {
 public:
  CUserDataStg();
  ~CUserDataStg();
  CUserDataStg(const CUserDataStg&) = delete;
  CUserDataStg& operator=(const CUserDataStg&) = delete;

  void SetAssoc(const WCHAR* szUserName, const WCHAR* szDomainUserName, CKxSocket* pSocket, CExConnector* pConnector);
  // Out-parameters are optional; the link and connector come with a reference in the holders.
  bool GetByUserName(const WCHAR* szUserName, std::u16string* pDomainUserName, CKxSocketPtr* pSocket,
                     CExConnectorPtr* pConnector);
  bool GetByDomainUserName(const WCHAR* szDomainUserName, std::u16string* pUserName, CKxSocketPtr* pSocket,
                           CExConnectorPtr* pConnector);
  void RemoveByDomainUserName(const WCHAR* szDomainUserName);
  // The first key above pKey in address order (none: from the start); false and none at the end.
  bool GetNextSocket(CKxSocketPtr& spSocket, CKxSocket* pKey);
  bool GetNextConnector(CExConnectorPtr& spConnector, CExConnector* pKey);
  void AddSocket(CKxSocket* pSocket);
  void AddConnector(CExConnector* pConnector);
  bool HasProfile(const WCHAR* szProfileName);
  void RemoveSocket(CKxSocket* pSocket);
  void RemoveProfile(const WCHAR* szProfileName);
  void Shutdown();
  // A new collection of COM views of the connectors, asked for riid, made under the lock in the
  // connectors' address order. Built in quvira_host_collection (it needs the COM collection).
  HRESULT CreateCollection(REFIID riid, void** ppv);

  CRecordList m_lstRecords;
  CRITICAL_SECTION m_cs;
  CUserNameMap m_mapByUserName;
  CUserNameMap m_mapByDomainUserName;
  std::map<CKxSocket*, CRecordList> m_mapBySocket;
  std::map<CExConnector*, CRecordList> m_mapByConnector;

 private:
  // Adds a key with an empty list and the map's reference, unless it is one already; under m_cs.
  CRecordList& SocketKey(CKxSocket* pSocket);
  CRecordList& ConnectorKey(CExConnector* pConnector);
  void DeleteRecord(CUserRecord* pRecord);
  friend class CUserRecord;
};

extern CUserDataStg g_UserDataStg;

// Outbound operations: each finds the user by domain user name and puts one event on the user's
// link; false when nothing was queued.
bool SendUserAvailable(const WCHAR* szDomainUserName, const WCHAR* szDisplayName, const WCHAR* szAccount);
bool SendUserUnavailable(const WCHAR* szDomainUserName, LONG nReason);
bool SendVoiceMailInfo(const WCHAR* szDomainUserName, LONG nMailId, LONG nSequence, LONG nState,
                       const WCHAR* szUserData);
bool SendProvideVoiceData(const WCHAR* szDomainUserName, LONG nMailId);
// A log text (at most 255 characters) to the user's link, or to every link when the user is null.
bool SendLogMessageV(const WCHAR* szDomainUserName, LONG nLogEventId, const WCHAR* szFormat,
                     std::span<const win32::FmtArg> args);
// The same with a string-table text as the format; nothing is sent when the id has no text.
bool SendLogMessageTable(const WCHAR* szDomainUserName, LONG nLogEventId, UINT nStringId,
                         std::span<const win32::FmtArg> args);
template <class... A>
bool SendLogMessage(const WCHAR* szDomainUserName, LONG nLogEventId, UINT nStringId, const A&... a) {
  const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
  return SendLogMessageTable(szDomainUserName, nLogEventId, nStringId,
                             std::span<const win32::FmtArg>(args, sizeof...(A)));
}
