// The mailbox from the end of the KX system's list on: the synchronisation and the advise sink,
// new mail ids turned into data requests, voice data into messages, notifications into reports;
// and the delivery check, which nothing in the system invokes.
#include "exchange/advisesink.h"
#include "exchange/mailbox.h"
#include "exchange/voicemail.h"
#include "host/exconnector.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

// The tick counter wraps to 0 after about 49.7 days of uptime. That one value is turned into 1, so
// a stored tick is nonzero.
DWORD NonZeroTick() {
  DWORD dw = GetTickCount();
  return dw ? dw : 1;
}

// Milliseconds, so two minutes. CheckDelivery compares with greater-than, and a record exactly
// 120000 ms old is not yet due.
constexpr DWORD kDeliveryCheckPeriod = 120000;

}  // namespace

void CMailbox::OnEventInStep(CEvent* pEvent) {
  switch (pEvent->m_nType) {
    case VLBE_NO_MORE_VOICEMAILS: {
      // The result decides only whether a sink is installed. m_bSynchronized is set below in
      // either case, so later voice-mail events are handled in step even if the synchronisation or
      // the registration failed.
      bool bSynchronized = Synchronize();
      if (bSynchronized && m_pStore) {
        if (m_ulCnxNum != 0xFFFFFFFF) {  // a list ended again without a new registration
          // Without this the old registration would stay active beside the new one, and its number
          // would be lost.
          m_pStore->Unadvise(m_ulCnxNum);
          m_ulCnxNum = 0xFFFFFFFF;
        }
        CAdviseSink* pSink = new CAdviseSink(this);
        ULONG ulCnx = 0;
        // With no entry identifier the registration covers the whole store, so changes in all its
        // folders are reported.
        HRESULT hr = m_pStore->Advise(0, nullptr,
                                      fnevNewMail | fnevObjectCreated | fnevObjectDeleted | fnevObjectModified |
                                          fnevObjectMoved | fnevObjectCopied,
                                      pSink, &ulCnx);
        pSink->Release();  // the store keeps its own reference
        if (hr == S_OK) {
          m_ulCnxNum = ulCnx;
          MapiBufferPtr<SPropValue> pSpeed;
          // The value is discarded. The read is made for its call to the server, which lets the
          // Exchange provider send the new registration along.
          HrGetOneProp(m_pStore.Get(), PR_TEST_LINE_SPEED, &pSpeed);
        } else {
          g_TraceLog.Write(0, u"Unable install advise sink for '%ls'", m_strEmail);
        }
      }
      m_bSynchronized = true;
      break;
    }
    case VLBE_VOICEMAIL_INFO: {
      const ULONG nMailId = static_cast<ULONG>(pEvent->m_nMailId);
      // Suppose the user deletes mail 7: ReportDeleted puts 7 into m_setDeleted. A late unread
      // event for 7 is then ignored, the VMS_DELETED event removes 7 from the set, and only after
      // that would another event for 7 count as new.
      if (VoiceMailRecord* pRecord = FindRecord(nMailId)) {
        UpdateVoiceMail(pRecord, pEvent);
      } else if (m_setDeleted.count(nMailId)) {
        if (pEvent->m_nState == VMS_DELETED) m_setDeleted.erase(nMailId);  // the KX system confirmed it
      } else if (pEvent->m_nState != VMS_DELETED) {
        // A deleted voice mail the mailbox does not know is not asked for: that would bring it back.
        NewVoiceMail(pEvent);
      }
      break;
    }
    case VLBE_VOICE_DATA:
      // Data for a record dropped since the request finds nothing here and is ignored.
      if (VoiceMailRecord* pRecord = FindRecord(static_cast<ULONG>(pEvent->m_nMailId)))
        CreateVoiceMail(pRecord, pEvent);
      break;
    case VLBE_NOTIFY:
      OnNotify(pEvent->m_nNotifications, pEvent->m_pNotifications);
      break;
    default:
      break;
  }
}

void CMailbox::NewVoiceMail(CEvent* pEvent) {
  const ULONG nMailId = static_cast<ULONG>(pEvent->m_nMailId);
  if (m_mapRequested.count(nMailId)) return;
  VoiceMailRecord* pRecord =
      AddRecord(nMailId, pEvent->m_nSequence, pEvent->m_nState == VMS_READ, pEvent->UserData());
  if (!pRecord) {
    g_TraceLog.Write(0, u"Not enough memory while allocation new voice mail\n");
    return;
  }
  // The record is entered and marked before the request goes out, so the answering VLBE_VOICE_DATA
  // event can find it and UpdateVoiceMail sees it as requested.
  m_mapRequested[nMailId] = pRecord;
  pRecord->m_nState = VRS_DATA_REQUESTED;
  pRecord->m_nRequestCount = 0;
  pRecord->m_dwLastTick = NonZeroTick();
  pRecord->m_dwFirstTick = pRecord->m_dwLastTick;
  SendProvideVoiceData(m_strEmail.c_str(), static_cast<LONG>(nMailId));
}

// Compares the message's read flag in the store with m_bRead and reports a difference to the KX
// system. A failure means the state could not be read; CheckDelivery counts these.
HRESULT CMailbox::CheckReadState(VoiceMailRecord* pRecord) {
  if (!m_pStore || !pRecord->m_eidMessage.bytes || pRecord->m_eidMessage.cb == 0) return MAPI_E_INVALID_ENTRYID;
  LPUNKNOWN pUnk = nullptr;
  ULONG ulType = 0;
  // With deferred errors OpenEntry may succeed for a message that cannot be reached, and the
  // failure then appears in GetProps. Both results need checking.
  HRESULT hr = m_pStore->OpenEntry(pRecord->m_eidMessage.cb, pRecord->m_eidMessage.EntryId(), &IID_IMessage,
                                   MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &ulType, &pUnk);
  com::ComPtr<IMessage> pMessage = com::ComPtr<IMessage>::Attach(static_cast<IMessage*>(pUnk));
  if (FAILED(hr) || !pMessage) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  SizedSPropTagArray(1, tags) = {1, {PR_MESSAGE_FLAGS}};
  ULONG cValues = 0;
  MapiBufferPtr<SPropValue> pValue;
  hr = pMessage->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &cValues, &pValue);
  if (FAILED(hr)) return hr;
  if (cValues != 1 || !pValue) return MAPI_E_NOT_FOUND;
  // GetProps can succeed as a whole and still return an error in place of the flags.
  if (PROP_TYPE(pValue->ulPropTag) == PT_ERROR && FAILED(pValue->Value.err)) return pValue->Value.err;
  if (PROP_TYPE(pValue->ulPropTag) != PT_LONG) return MAPI_E_NOT_FOUND;
  LONG nState = (static_cast<ULONG>(pValue->Value.l) & MSGFLAG_READ) ? VMS_READ : VMS_UNREAD;
  if ((nState == VMS_READ) != pRecord->m_bRead) {
    pRecord->m_bRead = nState == VMS_READ;
    SendVoiceMailInfo(m_strEmail.c_str(), static_cast<LONG>(pRecord->m_nMailId), pRecord->m_nSequence, nState,
                      pRecord->m_strUserData.c_str());
  }
  return S_OK;
}

// Works in three passes: submitted messages that have not arrived, data requests without an
// answer, then the read state of delivered messages. Nothing is checked before the mailbox is
// synchronised.
void CMailbox::CheckDelivery() {
  if (!m_bSynchronized) return;
  const DWORD dwNow = GetTickCount();
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00020000
  // gives 131328 ms, which is due.
  auto due = [&](const VoiceMailRecord* p) { return static_cast<DWORD>(dwNow - p->m_dwLastTick) > kDeliveryCheckPeriod; };
  auto minutes = [&](const VoiceMailRecord* p) { return static_cast<ULONG>(static_cast<DWORD>(dwNow - p->m_dwFirstTick) / 60000); };
  const WCHAR* szEmail = m_strEmail.c_str();

  for (auto it = m_mapSubmitted.begin(); it != m_mapSubmitted.end();) {
    // The iterator moves on before the body runs, because DropRecord and the erase below remove
    // the current entry.
    VoiceMailRecord* pRecord = (it++)->second;
    if (!due(pRecord)) continue;
    const ULONG nMin = minutes(pRecord);
    const ULONG nMailId = pRecord->m_nMailId;
    const char* szType = VoiceMailTypeText(pRecord->m_nMsgType);
    // Minutes are whole: 299999 ms gives 4 and only writes a log message, 300000 ms gives 5 and
    // goes on to the branches below.
    if (nMin < 5) {
      if (pRecord->m_nSubmitCount == 1 && nMin < 3)
        SendLogMessage(szEmail, 0, 104, nMailId, m_strDomainUserName);
      else
        SendLogMessage(szEmail, 0, 105, nMailId, m_strDomainUserName, nMin);
      pRecord->m_dwLastTick = dwNow;
    } else if (pRecord->m_bDeletePending) {
      // The KX system has already deleted this voice mail, so it is given up without asking for
      // its data again.
      SendLogMessage(szEmail, 17, 106, szType, m_strDomainUserName, nMailId);
      DropRecord(pRecord);
    } else if (pRecord->m_nSubmitCount > 2) {
      // A submit count of 3 ends the attempts. Counts 1 and 2 lead to a new data request.
      SendLogMessage(szEmail, 16, 108, szType, m_strDomainUserName, nMailId, pRecord->m_nSubmitCount);
      DropRecord(pRecord);
    } else {
      // UpdateVoiceMail tells the phases apart by map membership, so the record must leave one map
      // as it enters the other, with m_nState changed to match.
      m_mapSubmitted.erase(nMailId);
      m_mapRequested[nMailId] = pRecord;
      pRecord->m_nState = VRS_DATA_REQUESTED;
      pRecord->m_nRequestCount = 0;
      pRecord->m_dwLastTick = pRecord->m_dwFirstTick = dwNow ? dwNow : 1;
      SendLogMessage(szEmail, 16, 107, szType, m_strDomainUserName, nMailId, pRecord->m_nSubmitCount);
      SendProvideVoiceData(szEmail, static_cast<LONG>(nMailId));
    }
  }

  for (auto it = m_mapRequested.begin(); it != m_mapRequested.end();) {
    VoiceMailRecord* pRecord = (it++)->second;
    if (!due(pRecord)) continue;
    const ULONG nMailId = pRecord->m_nMailId;
    // The count is compared before it is raised: 0, 1 and 2 repeat the request, and the fourth
    // time the record is due it holds 3 and is dropped.
    if (pRecord->m_nRequestCount++ < 3) {
      SendLogMessage(szEmail, 0, 109, nMailId, m_strDomainUserName, minutes(pRecord));
      pRecord->m_dwLastTick = pRecord->m_dwFirstTick = dwNow ? dwNow : 1;
      SendProvideVoiceData(szEmail, static_cast<LONG>(nMailId));
    } else {
      SendLogMessage(szEmail, 13, 110, m_strDomainUserName, nMailId);
      DropRecord(pRecord);
    }
  }

  // Two rounds in a row with failures outstanding bring the counter to 2. The next call then
  // synchronises instead of checking each message, and starts counting again.
  if (m_nReadCheckRounds >= 2) {
    Synchronize();
    m_nReadCheckRounds = 0;
    return;
  }
  for (VoiceMailRecord* pRecord : m_records) {
    if (pRecord->m_nState != VRS_DELIVERED) continue;
    if (FAILED(CheckReadState(pRecord))) {
      ++pRecord->m_nReadCheckFailures;
      ++m_nReadCheckFailures;
    } else {
      // Only this record's share leaves the total: with a total of 4 and 3 from this record, 1
      // remains for the others.
      m_nReadCheckFailures -= pRecord->m_nReadCheckFailures;
      pRecord->m_nReadCheckFailures = 0;
    }
  }
  if (m_nReadCheckFailures != 0)
    ++m_nReadCheckRounds;
  else
    m_nReadCheckRounds = 0;
}

// Checks one mailbox per call, in key order. With users a, b and c, three calls return true; the
// fourth finds no later key, reconnects users and returns false.
bool CExConnector::CheckEmails() {
  g_TraceLog.Write(2, u"CExConnector::CheckEmails()");
  // The services are probed only at the start of a round, when m_strLastChecked is empty.
  if (!m_bServicesUnavailable && (!m_strLastChecked.empty() || CheckExchangeServices())) {
    // Searching for the next greater key, rather than keeping an iterator, still works if the last
    // checked user has since been removed from the map.
    auto it = m_availusers.upper_bound(m_strLastChecked);
    if (it != m_availusers.end()) {
      m_strLastChecked = it->first;
      it->second->CheckDelivery();
      return true;
    }
    m_strLastChecked.clear();
    ReconnectUsers();
    return false;
  }
  if (m_bLoggedOn) {
    g_TraceLog.Write(2, u"CheckEmails: else if(m_bLoggedOn) ");
    SendLogMessage(nullptr, 0, 117, m_strProfile);
    SendLogMessage(nullptr, 12, 141);
    // Clearing the flag lets a later call probe the services again instead of coming straight back
    // to this branch.
    m_bServicesUnavailable = false;
    g_TraceLog.Write(2, u"Before Logoff(true);");
    Logoff(true);
    g_TraceLog.Write(2, u"After Logoff(true);");
  } else {
    g_TraceLog.Write(2, u"CheckEmails: else");
    m_bServicesUnavailable = false;
  }
  return false;
}
