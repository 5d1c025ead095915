// The advise sink of a served user's store: on MAPI's notification thread it copies the
// notifications that can matter to the user's voice mails into one MAPI block and hands them to
// the owning connector, which queues them for its worker. It keeps its mailbox alive.
#pragma once

#include <atomic>
#include <string>

#include "exchange/mailbox.h"
#include "mapi/interfaces.h"

class CAdviseSink final : public IMAPIAdviseSink {
 public:
  explicit CAdviseSink(CMailbox* pMailbox);

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

 private:
  virtual ~CAdviseSink();

  std::atomic<LONG> m_nRefCount;
  CMailboxPtr m_pMailbox;
};

// Copies an entry identifier into a block linked to pParent; an empty source (size 0 or no
// bytes) gives size 0 and null. False when the allocation fails.
bool CopyEntryId(LPVOID pParent, ULONG cb, const ENTRYID* pSource, ULONG* pcbOut, LPENTRYID* ppOut);
// The MAPI constant's name of an object type or notification type; "Unknown" for any other.
std::u16string GetMapiObjectTypeName(ULONG ulObjType);
std::u16string GetNotificationTypeName(const ULONG& ulEventType);
