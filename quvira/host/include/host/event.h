// Events: the reference-counted request records that move work between the service's queues.
// A waitable event carries a completion object on which the requester blocks until the handling
// thread answers it; the first answer counts, later ones are ignored.
#pragma once

#include <atomic>
#include <new>
#include <string>

#include "host/vltypes.h"
#include "win32/errors.h"
#include "win32/sync.h"
#include "win32/types.h"

struct NOTIFICATION;

enum VLBE_TYPE : LONG {
  VLBE_NONE = 0,
  VLBE_REGISTER_USER = 1,
  VLBE_USER_AVAILABLE = 2,
  VLBE_USER_UNAVAILABLE = 3,
  VLBE_NO_MORE_VOICEMAILS = 4,
  VLBE_VOICEMAIL_INFO = 5,
  VLBE_PROVIDE_VOICE_DATA = 6,
  VLBE_VOICE_DATA = 7,
  VLBE_INITIALIZE = 8,
  VLBE_HAS_ACCESS = 9,
  VLBE_NOTIFY = 10,
  VLBE_REMOVE_PROFILE = 11,
  VLBE_LOGMSG = 12,
};

// The enumerator's name; "Unknown" outside VLBE_NONE to VLBE_LOGMSG.
const WCHAR* GetEventTypeName(const VLBE_TYPE& nType);

class CEvent {
 public:
  CEvent(VLBE_TYPE nType, bool bWaitable);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Every event is destroyed through CEvent* whatever constructor made it. The destructor is not
  // virtual (the record has no virtual operations), so deletion is done by the class itself: the
  // record is destroyed and freed as the CEvent it is, which the typed constructors guarantee by
  // adding no members (checked below).
  void operator delete(CEvent* p, std::destroying_delete_t);
  // The allocation that goes with it, and the release of the storage of a construction that threw.
  // Records are taken from and given back to a cache of the calling thread (see event.cpp).
  void* operator new(size_t cb);
  void operator delete(void* p);

  void AddRef();
  void Release();

  // E_FAIL when not waitable; the stored answer once signalled; 0xFFFFFFFF on time-out or failure.
  HRESULT Wait(DWORD dwMilliseconds);
  // Stores the first answer and wakes the requester; later answers change nothing.
  void Signal(HRESULT hr);
  bool IsSignalled() const { return m_bSignalled.load(std::memory_order_acquire); }

  const std::u16string& UserName() const { return m_strUserName; }
  const std::u16string& DomainUserName() const { return m_strDomainUserName; }
  const WCHAR* UserData() const { return m_bHasUserData ? m_strUserData.c_str() : nullptr; }
  void SetNames(const WCHAR* szName, const WCHAR* szText);

  LONG MailId() const { return m_nMailId; }
  LONG State() const { return m_nState; }
  LONG Sequence() const { return m_nSequence; }
  const FILETIME& Received() const { return m_ftReceived; }
  ULONG DataSize() const { return m_cbData; }
  const BYTE* Data() const { return m_pData; }
  LONG Reason() const { return m_nReason; }
  LONG Importance() const { return m_nImportance; }
  LONG Sensitivity() const { return m_nSensitivity; }
  LONG MsgType() const { return m_nMsgType; }
  VLBE_TYPE Type() const { return m_nType; }
  const std::u16string& Name() const { return m_strName; }
  const std::u16string& Text() const { return m_strText; }

  LONG volatile m_nRefCount;
  HANDLE m_hDone;
  std::atomic<HRESULT> m_hrResult;
  std::atomic<bool> m_bSignalled;
  VLBE_TYPE m_nType;
  std::u16string m_strUserName;
  std::u16string m_strDomainUserName;
  LONG m_nMailId;
  std::u16string m_strUserData;
  std::u16string m_strName;
  std::u16string m_strText;
  FILETIME m_ftReceived;
  LONG m_nState;
  LONG m_nSequence;
  ULONG m_cbData;
  BYTE* m_pData;  // allocated with operator new, owned
  bool m_bHasUserData;
  LONG m_nReason;
  LONG m_nImportance;
  LONG m_nSensitivity;
  LONG m_nMsgType;
  NOTIFICATION* m_pNotifications;  // a MAPI buffer, owned
  ULONG m_nNotifications;
  // Written by the putting queue and by the freeze watch of whichever queue holds the event.
  std::atomic<DWORD> m_dwPutTick;
};

// Typed constructors: they add nothing to the record but how it is filled. None is waitable.
// They are final and of the record's own size, so deleting one as a CEvent is exact.
class CRegisterUserEvent final : public CEvent {
 public:
  CRegisterUserEvent(const WCHAR* szUserName, const WCHAR* szDomainUserName);
};
class CUserAvailableEvent final : public CEvent {
 public:
  CUserAvailableEvent(const WCHAR* szUserName, const WCHAR* szDisplayName, const WCHAR* szAccount);
};
class CUserUnavailableEvent final : public CEvent {
 public:
  CUserUnavailableEvent(const WCHAR* szUserName, LONG nReason);
};
class CNoMoreVoiceMailsEvent final : public CEvent {
 public:
  explicit CNoMoreVoiceMailsEvent(const WCHAR* szUserName);
};
class CVoiceMailInfoEvent final : public CEvent {
 public:
  CVoiceMailInfoEvent(const WCHAR* szUserName, LONG nMailId, LONG nSequence, LONG nState, const WCHAR* szUserData);
};
class CProvideVoiceDataEvent final : public CEvent {
 public:
  CProvideVoiceDataEvent(const WCHAR* szUserName, LONG nMailId);
};
class CVoiceDataEvent final : public CEvent {
 public:
  // Takes over pData (allocated with operator new) when both cbData and pData are non-zero.
  CVoiceDataEvent(const WCHAR* szUserName, LONG nMailId, const WCHAR* szSubject, const FILETIME& ftReceived,
                  const WCHAR* szText, LONG nImportance, LONG nSensitivity, LONG nMsgType, ULONG cbData, BYTE* pData);
};
class CLogMessageEvent final : public CEvent {
 public:
  CLogMessageEvent(LONG nLogEventId, const WCHAR* szText);
};

static_assert(sizeof(CRegisterUserEvent) == sizeof(CEvent) && sizeof(CUserAvailableEvent) == sizeof(CEvent) &&
                  sizeof(CUserUnavailableEvent) == sizeof(CEvent) && sizeof(CNoMoreVoiceMailsEvent) == sizeof(CEvent) &&
                  sizeof(CVoiceMailInfoEvent) == sizeof(CEvent) && sizeof(CProvideVoiceDataEvent) == sizeof(CEvent) &&
                  sizeof(CVoiceDataEvent) == sizeof(CEvent) && sizeof(CLogMessageEvent) == sizeof(CEvent),
              "a typed event constructor adds no members: events are destroyed as CEvent");

// Holds one reference to an event; Reset takes an event without adding a reference.
class CEventPtr {
 public:
  CEventPtr() = default;
  explicit CEventPtr(CEvent* p) : m_p(p) {}
  ~CEventPtr() { Reset(nullptr); }
  CEventPtr(const CEventPtr&) = delete;
  CEventPtr& operator=(const CEventPtr&) = delete;
  void Reset(CEvent* p) {
    CEvent* old = m_p;
    m_p = p;
    if (old) old->Release();
  }
  CEvent* Get() const { return m_p; }
  CEvent* operator->() const { return m_p; }

 private:
  CEvent* m_p = nullptr;
};

// The answer guard of a waitable request: answers once with the last m_hr when the handling
// scope ends, however it ends (an exception passing through included).
class CEventReply {
 public:
  CEventReply(CEvent* pEvent, HRESULT hrInitial);
  ~CEventReply();
  CEventReply(const CEventReply&) = delete;
  CEventReply& operator=(const CEventReply&) = delete;
  HRESULT m_hr;

 private:
  CEvent* m_pEvent;
};
