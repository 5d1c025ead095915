// A voice mail's data becomes a message: the record's step from data requested to submitted,
// with what each failure reports to the KX system, and the connector's share (its Outbox, sender and
// reply-to list).
#include "exchange/mailbox.h"
#include "exchange/voicemail.h"
#include "host/exconnector.h"
#include "host/userdatastg.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {
DWORD NonZeroTick() {
  DWORD dw = GetTickCount();
  return dw ? dw : 1;
}
}  // namespace

void CMailbox::CreateVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent) {
  const ULONG nMailId = pRecord->m_nMailId;
  if (!m_mapRequested.count(nMailId)) return;  // no data was asked for, or the record has moved on
  pRecord->m_nMsgType = pEvent->m_nMsgType;
  const char* szType = VoiceMailTypeText(pRecord->m_nMsgType);
  if (!m_pConnector->CheckExchangeServices()) {
    DropRecord(pRecord);
    SendLogMessage(m_strEmail.c_str(), 15, 111, szType, m_strDomainUserName, nMailId, m_pConnector->m_strHomeServer);
    return;
  }
  if (SubmitVoiceMail(pRecord, pEvent)) {
    m_mapRequested.erase(nMailId);
    m_mapSubmitted[nMailId] = pRecord;
    pRecord->m_nState = VRS_SUBMITTED;
    ++pRecord->m_nSubmitCount;
    pRecord->m_dwLastTick = NonZeroTick();
    pRecord->m_dwFirstTick = pRecord->m_dwLastTick;
    return;
  }
  // A refused voice format has been reported on its own (log 113); every other failure is a
  // MAPI error. The record stays requested unless the services are now found down.
  if (!m_bWrongVoiceFormat) SendLogMessage(m_strEmail.c_str(), 15, 112, szType, m_strDomainUserName, nMailId);
  if (!m_pConnector->CheckExchangeServices()) DropRecord(pRecord);
}

bool CMailbox::SubmitVoiceMail(VoiceMailRecord* pRecord, CEvent* pEvent) {
  pRecord->m_ftTime = pEvent->m_ftReceived;
  m_bWrongVoiceFormat = false;
  return m_pConnector->BuildVoiceMailMessage(this, pRecord, pEvent) == S_OK;
}

HRESULT CMailbox::AddAttachment(IMessage* pMessage, LONG nMsgType, ULONG nMailId, ULONG cbData, BYTE* pData) {
  bool bConversionFailed = false;
  HRESULT hr = WriteVoiceMailAttachment(pMessage, nMsgType, nMailId, cbData, pData, &bConversionFailed);
  if (bConversionFailed) {
    m_bWrongVoiceFormat = true;
    SendLogMessage(m_strEmail.c_str(), 14, 113, m_strDomainUserName, nMailId);
  }
  return hr;
}

HRESULT CExConnector::BuildVoiceMailMessage(CMailbox* pMailbox, VoiceMailRecord* pRecord, CEvent* pEvent) {
  VoiceMailOrigin origin{m_pOutbox.Get(), m_strSenderName, m_pReplyTo.get(), pMailbox->m_pAdrList.get()};
  const ULONG nMailId = pRecord->m_nMailId;
  return MakeVoiceMailMessage(origin, nMailId, *pEvent, [&](IMessage* pMessage) {
    return pMailbox->AddAttachment(pMessage, pEvent->m_nMsgType, nMailId, pEvent->m_cbData, pEvent->m_pData);
  });
}
