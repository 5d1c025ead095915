// The advise sink of a connector's own store: every new message of that store is deleted at
// once, on MAPI's notification thread, so mail to the connector's mailbox is never kept.
#pragma once

#include <atomic>

#include "mapi/interfaces.h"

class CAutoDeleteSink final : public IMAPIAdviseSink {
 public:
  explicit CAutoDeleteSink(IMsgStore* pStore);

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

 private:
  virtual ~CAutoDeleteSink();

  std::atomic<LONG> m_nRefCount;
  IMsgStore* m_pStore;
};
