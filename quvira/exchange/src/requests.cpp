// Requests to a connector: the logon at start, the access check of a telephone user, the
// dispatch of every event to the served mailboxes, the return of set-aside mailboxes, and the
// record of the job being handled.
#include <cstring>

#include "com/oleauto.h"
#include "exchange/connector.h"
#include "exchange/mailbox.h"
#include "exchange/mapiptr.h"
#include "exchange/proplog.h"
#include "host/critsec.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/time.h"

namespace {

// Takes events through a connector. Initialize queues a logon event and waits for its answer, and
// Dispatch routes an event by its type to the logon, the access check or the mailbox it names.
// HasAccess resolves a user in the address book and enters the opened mailbox in m_availusers
// under its e-mail address, the key by which later events find it; ReconnectUsers moves mailboxes
// back there from m_unavailusers. CEventLocker brackets a job, whose fields m_csProcessing guards;
// Dispatch gives that lock up before slow work, so GetProcessing and CopyJob can report a job that
// is still running.
constexpr size_t kJobChars = 256;  // including the terminator
// The largest value a LONG can hold; a DWORD above it would turn negative in the cast of HowLong.
constexpr DWORD kMaxHowLong = 0x7FFFFFFF;

// The job text of the record; called under the processing lock.
std::u16string JobText(LONG nJobType, const std::u16string& strSubject, ULONG nMailId) {
  // 136 is the text for types without one of their own; it shows the type number.
  UINT nId = 136;
  switch (nJobType) {
    case VLBE_USER_UNAVAILABLE: nId = 129; break;
    case VLBE_NO_MORE_VOICEMAILS: nId = 130; break;
    case VLBE_VOICEMAIL_INFO: nId = 131; break;
    case VLBE_VOICE_DATA: nId = 132; break;
    case VLBE_INITIALIZE: nId = 133; break;
    case VLBE_HAS_ACCESS: nId = 134; break;
    case VLBE_NOTIFY: nId = 135; break;
    default: break;
  }
  std::u16string strFormat = MakeResourceString(nId);
  WCHAR buf[kJobChars];
  win32::FormatResult r{};
  // The arguments must fit the placeholders of the chosen string: mail id, then subject for 131
  // and 132, none for 133, the type for 136, and the subject for the rest.
  if (nId == 131 || nId == 132)
    r = win32::FormatW(buf, kJobChars, strFormat.c_str(), nMailId, strSubject);
  else if (nId == 133)
    r = win32::FormatW(buf, kJobChars, strFormat.c_str());
  else if (nId == 136)
    r = win32::FormatW(buf, kJobChars, strFormat.c_str(), static_cast<ULONG>(nJobType));
  else
    r = win32::FormatW(buf, kJobChars, strFormat.c_str(), strSubject);
  return std::u16string(buf, r.length);
}

}  // namespace

// Builds a list of one unresolved entry, a display name and a recipient type, as input for
// ResolveName. pList owns the list from the Attach on, so after a later failure the caller still
// holds what was built.
HRESULT NewResolveList(const std::u16string& strEqName, AdrListPtr& pList) {
  ADRLIST* pNew = nullptr;
  HRESULT hr = MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<void**>(&pNew));
  if (FAILED(hr)) return hr;
  // With cEntries at 0, a list given up before its properties exist has no entry to free.
  std::memset(pNew, 0, CbNewADRLIST(1));
  pList.Attach(pNew);
  LPSPropValue pProps = nullptr;
  // The property array is a block of its own, not chained to the list, because ResolveName may
  // free it and put a longer one in its place.
  hr = MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&pProps));
  if (FAILED(hr)) return hr;
  std::memset(pProps, 0, 2 * sizeof(SPropValue));
  // The entry is hooked in before the text is allocated, so that a failure there leaves pProps
  // reachable from the list.
  pNew->cEntries = 1;
  pNew->aEntries[0].cValues = 2;
  pNew->aEntries[0].rgPropVals = pProps;
  void* pText = nullptr;
  // Counts bytes with the terminator: "=ann" has 4 characters and needs (4 + 1) * 2 = 10.
  ULONG cbText = static_cast<ULONG>((strEqName.size() + 1) * sizeof(WCHAR));
  // Chained to pProps: the text goes when the array is freed and must not be freed alone.
  hr = MAPIAllocateMore(cbText, pProps, &pText);
  if (FAILED(hr)) return hr;
  std::memcpy(pText, strEqName.c_str(), cbText);
  pProps[0].ulPropTag = PR_DISPLAY_NAME_W;
  pProps[0].Value.lpszW = static_cast<LPWSTR>(pText);
  pProps[1].ulPropTag = PR_RECIPIENT_TYPE;
  pProps[1].Value.l = MAPI_TO;
  return S_OK;
}

// ---- job scope

CEventLocker::CEventLocker(CExConnector* pConnector)
    : m_pcs(&pConnector->m_csProcessing), m_bLocked(true), m_pConnector(pConnector) {
  EnterCriticalSection(m_pcs);
  m_pConnector->m_bInProcess = true;
  // Holds the start tick while the job runs; the destructor replaces it with the duration.
  // m_bInProcess tells HowLong which of the two it is reading, so both change under the lock.
  m_pConnector->m_dwJobTicks = GetTickCount();
}

// Lets readers at the record while the job goes on. The job still counts as in process, and its
// fields must be written before this call. A second call does nothing.
void CEventLocker::Unlock() {
  if (m_bLocked) {
    m_bLocked = false;
    LeaveCriticalSection(m_pcs);
  }
}

// Ends the job on whichever path the scope is left, taking the lock again if Unlock gave it up. A
// job begun at tick 5000 and ended at 5750 leaves 750 in m_dwJobTicks.
CEventLocker::~CEventLocker() {
  if (!m_bLocked) EnterCriticalSection(m_pcs);
  m_pConnector->m_bInProcess = false;
  // Unsigned subtraction survives the wrap of the tick counter: 0x00000100 - 0xFFFFFF00 is 0x200,
  // or 512 ms.
  m_pConnector->m_dwJobTicks = GetTickCount() - m_pConnector->m_dwJobTicks;
  LeaveCriticalSection(m_pcs);
}

// ---- logon request

bool CExConnector::Initialize() {
  // Must succeed before the logon is queued, since the wait for the answer below has no time-out.
  if (!Start()) {
    Stop();
    return false;
  }
  CEvent* pEvent = new CEvent(VLBE_INITIALIZE, true);
  // Checked before Put: without this handle there would be nothing to wait on.
  if (!pEvent->m_hDone) {
    g_TraceLog.Write(0, u"Initialize FAIL2");
    pEvent->Release();
    Stop();
    return false;
  }
  Put(pEvent, true, false);
  HRESULT hr = pEvent->Wait(INFINITE);
  // Compared with S_OK rather than tested with SUCCEEDED, so S_FALSE counts as a failed logon.
  bool bResult = hr == S_OK;
  if (!bResult) {
    g_TraceLog.Write(0, u"Initialize FAIL3 hr=0x%8.8X", hr);
    // Unlike the two failures above, a refused logon does not stop the connector: it is still
    // entered in the directory, while the caller gets false.
    g_UserDataStg.AddConnector(this);
    SetLastError(static_cast<DWORD>(hr));
  } else {
    // Set before AddConnector, so the flag already holds when the directory receives the
    // connector.
    m_bLoggedOn = true;
    g_UserDataStg.AddConnector(this);
    g_TraceLog.Write(2, u"Initialize FINISHED");
  }
  pEvent->Release();
  return bResult;
}

// ---- dispatch

void CExConnector::Dispatch(CEvent* pEvent) {
  g_TraceLog.Write(2, u"OnEvent %d", static_cast<LONG>(pEvent->m_nType));
  // During a removal an event is answered at once, without the processing lock and without
  // becoming the job on record.
  if (m_bRemoving) {
    if (pEvent->m_nType == VLBE_HAS_ACCESS) {
      pEvent->m_nReason = UUR_PROFILE_REMOVED;
      pEvent->Signal(1);
    } else if (pEvent->m_nType == VLBE_REMOVE_PROFILE) {
      pEvent->Signal(0);
    } else {
      // 1 is S_FALSE, which SUCCEEDED would accept; a requester has to compare with S_OK to notice
      // the refusal.
      pEvent->Signal(1);
    }
    return;
  }

  CEventLocker locker(this);
  g_TraceLog.Write(2, u"After event locker created");
  m_nJobType = pEvent->m_nType;
  switch (pEvent->m_nType) {
    case VLBE_USER_UNAVAILABLE: {
      g_TraceLog.Write(2, u"VLBE_USER_UNAVAILABLE, pEvent->m_strDomainUserName=%s", pEvent->m_strDomainUserName);
      // Remembers which map the iterator belongs to, because the erase below must go to that same
      // map.
      CMailboxMap* pMap = &m_availusers;
      auto it = m_availusers.find(pEvent->m_strDomainUserName);
      if (it != m_availusers.end()) {
        g_TraceLog.WriteA(2, "found in available");
      } else {
        g_TraceLog.WriteA(2, "found in NOT available");
        pMap = &m_unavailusers;
        it = m_unavailusers.find(pEvent->m_strDomainUserName);
        if (it == m_unavailusers.end()) {
          g_TraceLog.Write(0, u"Not found in available, not available either\n");
          break;
        }
      }
      CMailbox* pMailbox = it->second;
      m_strJobSubject = pMailbox->m_strDisplayName;
      // The lock covers the job fields, not the maps; the subject is already copied, so the
      // teardown need not hold up readers of the record.
      locker.Unlock();
      // Erased first, so that no lookup finds a mailbox being torn down; the Release below then
      // gives back the reference the map held.
      pMap->erase(it);
      pMailbox->Uninitialize();
      pMailbox->Release();
      break;
    }
    case VLBE_NO_MORE_VOICEMAILS:
    case VLBE_VOICEMAIL_INFO:
    case VLBE_VOICE_DATA:
    case VLBE_NOTIFY: {
      g_TraceLog.Write(2, u"User pEvent->m_strDomainUserName=%s\n", pEvent->m_strDomainUserName);
      // Mailboxes in m_unavailusers are not searched: for these events a user set aside counts as
      // not found.
      auto it = m_availusers.find(pEvent->m_strDomainUserName);
      if (it == m_availusers.end()) {
        // The job keeps the subject and mail id of the one before.
        g_TraceLog.Write(0, u"User not found");
        break;
      }
      // For the other two types the former mail id stays in the record, but JobText does not print
      // it for them.
      if (pEvent->m_nType == VLBE_VOICEMAIL_INFO || pEvent->m_nType == VLBE_VOICE_DATA)
        m_nJobMailId = static_cast<ULONG>(pEvent->m_nMailId);
      CMailbox* pMailbox = it->second;
      m_strJobSubject = pMailbox->m_strDisplayName;
      locker.Unlock();
      pMailbox->OnEvent(pEvent);
      break;
    }
    case VLBE_INITIALIZE:
      // No subject is set, because text 133 takes no argument.
      locker.Unlock();
      g_TraceLog.Write(2, u"Before logon");
      Logon(pEvent);
      g_TraceLog.Write(2, u"After logon");
      break;
    case VLBE_HAS_ACCESS:
      // The record keeps the name as it was asked for; HasAccess replaces the one in the event
      // with the e-mail address.
      m_strJobSubject = pEvent->m_strDomainUserName;
      locker.Unlock();
      HasAccess(pEvent);
      break;
    case VLBE_REMOVE_PROFILE:
      // Only answered while the profile is removed; a stray one must not leave its requester waiting.
      pEvent->Signal(0);
      break;
    // Does no work, yet the type is on record as the latest job and shows up through text 136,
    // unless it is 0, which readers take as no job.
    default:
      break;
  }
  g_TraceLog.Write(2, u"OnEvent done");
}

// ---- access check

void CExConnector::HasAccess(CEvent* pEvent) {
  // S_OK stands unless fail replaces it, so a new failing exit must go through fail, which sets
  // the result and the reason together.
  CEventReply reply(pEvent, S_OK);
  auto fail = [&](HRESULT hr, LONG nReason) {
    reply.m_hr = hr;
    pEvent->m_nReason = nReason;
  };

  if (!m_pAddrBook) {
    g_TraceLog.Write(0, u"HasAccess FAIL UUR_NOT_FOUND");
    return fail(E_FAIL, UUR_NOT_FOUND);
  }

  // The leading "=" asks for an exact match; without it "ann" could also fit "anna" and come back
  // as ambiguous.
  std::u16string strEqUser = u"=" + pEvent->m_strDomainUserName;
  AdrListPtr pList;
  HRESULT hr = NewResolveList(strEqUser, pList);
  if (FAILED(hr)) return fail(hr, UUR_NOT_FOUND);
  g_TraceLog.Write(2, u"HasAccess strEqUser=%s", strEqUser);

  // No dialog flag is passed, so an ambiguous name comes back as an error code and not as a
  // prompt.
  hr = m_pAddrBook->ResolveName(0, MAPI_UNICODE, nullptr, pList.get());
  if (hr != S_OK) {
    LONG nReason = UUR_NOT_FOUND;
    if (hr == MAPI_E_NOT_FOUND) {
      g_TraceLog.Write(0, u"UUR_NOT_FOUND hr=0x%8.8X", hr);
    } else if (hr == MAPI_E_AMBIGUOUS_RECIP) {
      g_TraceLog.WriteA(0, "UUR_TOO_MANY_ACCOUNTS hr=0x%8.8X", hr);
      nReason = UUR_TOO_MANY_ACCOUNTS;
    } else {
      g_TraceLog.Write(0,
                       u"MSG_RESOLVEADDRESS_FAILED UUR_NOT_FOUND m_strProfile.c_str()=%s "
                       u"pEvent->m_strDomainUserName.c_str()=%s hr=0x%8.8X \n",
                       m_strProfile, pEvent->m_strDomainUserName, hr);
    }
    g_TraceLog.Write(0, u"HasAccess ret != S_OK ret = 0x%8.8X", hr);
    return fail(hr, nReason);
  }
  if (pList->cEntries < 1) {
    g_TraceLog.Write(0, u"HasAccess FAIL (lpAdrList->cEntries < 1)");
    return fail(E_FAIL, UUR_NOT_FOUND);
  }
  if (pList->cEntries > 1) {
    g_TraceLog.Write(0, u"HasAccess FAIL if(lpAdrList->cEntries > 1)");
    return fail(E_FAIL, UUR_TOO_MANY_ACCOUNTS);
  }

  std::u16string strEmail, strName, strAddrType, strAccount;
  bool bEmail = false, bName = false, bAddrType = false, bEntryId = false;
  CEntryId eidUser;
  const ADRENTRY& entry = pList->aEntries[0];
  // The resolved entry has its properties in no fixed order, so they are picked out by tag.
  for (ULONG i = 0; i < entry.cValues; ++i) {
    SPropValue* pValue = &entry.rgPropVals[i];
    switch (pValue->ulPropTag) {
      case PR_EMAIL_ADDRESS_W:
        strEmail = pValue->Value.lpszW ? pValue->Value.lpszW : u"";
        bEmail = !strEmail.empty();  // an empty address would open the public store
        g_TraceLog.Write(2, u"PR_EMAIL_ADDRESS %s", strEmail);
        break;
      case PR_DISPLAY_NAME_W:
        strName = pValue->Value.lpszW ? pValue->Value.lpszW : u"";
        bName = true;
        g_TraceLog.Write(2, u"PR_DISPLAY_NAME %s", strName);
        break;
      case PR_ADDRTYPE_W:
        strAddrType = pValue->Value.lpszW ? pValue->Value.lpszW : u"";
        bAddrType = true;
        g_TraceLog.Write(2, u"PR_ADDRTYPE %s", strAddrType);
        break;
      case PR_ENTRYID:
        eidUser = pValue->Value.bin;
        bEntryId = true;
        break;
      // A fallback for the account name; PR_ACCOUNT, read further down, replaces it when the user
      // object has one.
      case PR_7BIT_DISPLAY_NAME:
        strAccount = pValue->Value.lpszA ? win32::FromAnsi(pValue->Value.lpszA) : std::u16string();
        g_TraceLog.Write(2, u"PR_7BIT_DISPLAY_NAME %s", strAccount);
        break;
      default:
        // PT_ERROR columns land here too: they are never taken as values.
        LogPropValue(pValue);
        break;
    }
  }
  // The e-mail address must have text, since it becomes the map key and opens the store; for the
  // name and the address type it is enough that the column came, even empty.
  if (!bEmail || !bName || !bAddrType || !bEntryId) {
    g_TraceLog.Write(2, u"HasAccess profile %s, user %s misses%hs%hs%hs%hs", m_strProfile, pEvent->m_strDomainUserName,
                     bEmail ? "" : " 'email address'", bName ? "" : " 'display name'",
                     bAddrType ? "" : " 'address type'", bEntryId ? "" : " 'entry id''");
    return fail(E_FAIL, UUR_NOT_FOUND);
  }

  {
    ULONG ulType = 0;
    com::ComPtr<IUnknown> spUser;
    // A failure here does not refuse the user: strAccount keeps the fallback, which may be empty.
    if (SUCCEEDED(m_pAddrBook->OpenEntry(eidUser.cb, eidUser.EntryId(), &IID_IMailUser, 0, &ulType, &spUser)) &&
        spUser) {
      MapiBufferPtr<SPropValue> pAccount;
      if (SUCCEEDED(HrGetOneProp(reinterpret_cast<IMailUser*>(spUser.Get()), PR_ACCOUNT_W, &pAccount))) {
        // The type in the returned tag decides which member of the value union may be read.
        if (PROP_TYPE(pAccount->ulPropTag) == PT_UNICODE && pAccount->Value.lpszW)
          strAccount = pAccount->Value.lpszW;
        else if (PROP_TYPE(pAccount->ulPropTag) == PT_STRING8 && pAccount->Value.lpszA)
          strAccount = win32::FromAnsi(pAccount->Value.lpszA);
      }
    }
  }

  // The connector's own mailbox deletes every message that arrives in it.
  if (!m_strOwnAddress.empty() && _wcsicmp(strEmail.c_str(), m_strOwnAddress.c_str()) == 0) {
    g_TraceLog.Write(0, u"HasAccess UUR_MAILBOX_INIT_PROBLEM: %s is the profile's own mailbox", strEmail);
    return fail(E_FAIL, UUR_MAILBOX_INIT_PROPBLEM);
  }

  auto itAvail = m_availusers.find(strEmail);
  // A user already served keeps the open mailbox, and the method returns before another store is
  // opened.
  if (itAvail != m_availusers.end()) {
    g_TraceLog.WriteA(2, "HasAccess if(it != m_availusers.end()) \n");
    CMailbox* pMailbox = itAvail->second;
    // Hands the requester the key of m_availusers: "CORP\ann" goes in, the e-mail address comes
    // out, and later events must carry that.
    pEvent->m_strDomainUserName = strEmail;
    pEvent->SetNames(pMailbox->m_strDisplayName.c_str(), pMailbox->m_strAccount.c_str());
    pMailbox->ClearState();
    return;
  }
  auto itAside = m_unavailusers.find(strEmail);
  // The mailbox set aside is given up in favour of the new one built below, so that one address
  // does not end up in both maps.
  if (itAside != m_unavailusers.end()) {
    itAside->second->Release();
    m_unavailusers.erase(itAside);
  }

  com::ComPtr<IMsgStore> spStore;
  hr = X_HrMailboxLogon(m_pSession.Get(), m_pDefaultStore.Get(), m_strServerDN.c_str(), strEmail.c_str(), &spStore);
  g_TraceLog.Write(2, u"X_HrMailboxLogon:m_strServerDN=%s, strMailbox=%s, result code=0x%8.8X\n", m_strServerDN,
                   strEmail, hr);
  if (FAILED(hr)) {
    g_TraceLog.WriteA(0, "HasAccess UUR_LOGIN_PROBLEM  hr=0x%8.8X", hr);
    return fail(hr, UUR_LOGIN_PROBLEM);
  }

  // The reference from new passes to m_availusers at the emplace; a failure before that has to
  // release it here.
  CMailbox* pMailbox = new CMailbox(strEmail.c_str(), strName.c_str(), strAddrType.c_str(), strAccount.c_str(),
                                    *eidUser.AsSBinary(), spStore.Get(), this);
  g_TraceLog.WriteA(2, "pBox->Initialize()\n");
  hr = pMailbox->Initialize();
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"HasAccess UUR_MAILBOX_INIT_PROBLEM hr=0x%8.8X", hr);
    pMailbox->Release();
    return fail(hr, UUR_MAILBOX_INIT_PROPBLEM);
  }

  // Moves the resolved list to the mailbox, where it outlives this call; on the failing paths
  // above it is still with pList.
  pMailbox->m_pAdrList.Attach(pList.Detach());
  pMailbox->m_strUserName = pEvent->m_strUserName;
  pMailbox->m_strDomainUserName = pEvent->m_strDomainUserName;
  // Entered only after Initialize has succeeded and the names are set, so Dispatch does not find a
  // half-built mailbox.
  m_availusers.emplace(strEmail, pMailbox);
  pEvent->m_strDomainUserName = strEmail;
  pEvent->SetNames(strName.c_str(), strAccount.c_str());
  g_TraceLog.Write(2, u"HasAccess FINISHED pEvent->m_strDomainUserName=%s strName=%s strAccount=%s \n",
                   pEvent->m_strDomainUserName, strName, strAccount);
}

void CExConnector::ReconnectUsers() {
  // The loop header does not advance: an entry that stays is stepped over by hand, while erase
  // already returns the next one.
  for (auto it = m_unavailusers.begin(); it != m_unavailusers.end();) {
    CMailbox* pMailbox = it->second;
    com::ComPtr<IMsgStore> spStore;
    HRESULT hr =
        X_HrMailboxLogon(m_pSession.Get(), m_pDefaultStore.Get(), m_strServerDN.c_str(), it->first.c_str(), &spStore);
    if (FAILED(hr)) {
      ++it;
      continue;
    }
    // The new store has to be in place before Initialize runs again on the same mailbox object.
    pMailbox->m_pStore = spStore;
    if (FAILED(pMailbox->Initialize())) {
      // Initialize may have got part of the way; the mailbox stays set aside for a later call.
      pMailbox->Uninitialize();
      ++it;
      continue;
    }
    // Uses the key and names while the iterator is valid; the erase below ends that.
    SendUserAvailable(it->first.c_str(), pMailbox->m_strDisplayName.c_str(), pMailbox->m_strAccount.c_str());
    // The map's reference moves along with the pointer, so there is no AddRef. If the address is
    // already served, emplace refuses it and that reference is released.
    if (!m_availusers.emplace(it->first, pMailbox).second) pMailbox->Release();
    it = m_unavailusers.erase(it);
  }
}

// ---- job record

namespace {

// How long the job has run, or how long the last one took; never above 0x7FFFFFFF ms.
LONG HowLong(bool bInProcess, DWORD dwJobTicks) {
  // With a start tick of 9500 and a clock of 12000 a running job gives 2500; a finished one gives
  // its stored duration.
  DWORD dw = bInProcess ? GetTickCount() - dwJobTicks : dwJobTicks;
  return static_cast<LONG>(dw > kMaxHowLong ? kMaxHowLong : dw);
}

}  // namespace

HRESULT CExConnector::GetProcessing(VARIANT_BOOL* pbInProcess, LONG* pnHowLong, BSTR* pbstrJob) {
  if (!pbInProcess || !pnHowLong || !pbstrJob) return E_POINTER;
  CCsLock lock(m_csProcessing);
  *pbInProcess = m_bInProcess ? VARIANT_TRUE : VARIANT_FALSE;
  std::u16string strJob;
  // Type 0 means there is no job to report: the caller gets a time of 0 and an empty string, not a
  // null one.
  if (m_nJobType == 0) {
    *pnHowLong = 0;
  } else {
    *pnHowLong = HowLong(m_bInProcess, m_dwJobTicks);
    strJob = JobText(m_nJobType, m_strJobSubject, m_nJobMailId);
  }
  *pbstrJob = SysAllocString(strJob.c_str());
  // c_str() is never null, so a null result can only mean that memory ran out.
  return *pbstrJob ? S_OK : E_OUTOFMEMORY;
}

// The job record as one copy (for the COM view's snapshot).
void CExConnector::CopyJob(bool& bInProcess, LONG& nHowLong, std::u16string& strJob) {
  // One hold of the lock covers all three values, so they belong to the same job.
  CCsLock lock(m_csProcessing);
  bInProcess = m_bInProcess;
  if (m_nJobType == 0) {
    nHowLong = 0;
    strJob.clear();
  } else {
    nHowLong = HowLong(m_bInProcess, m_dwJobTicks);
    strJob = JobText(m_nJobType, m_strJobSubject, m_nJobMailId);
  }
}
