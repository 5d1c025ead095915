// Events: construction, references, completion and the typed constructors.
#include "host/event.h"

#include <algorithm>
#include <mutex>

#include "host/tracelog.h"
#include "mapi/memory.h"
#include "win32/sync.h"

namespace {
const WCHAR* const kTypeNames[] = {
    u"VLBE_NONE",           u"VLBE_REGISTER_USER", u"VLBE_USER_AVAILABLE", u"VLBE_USER_UNAVAILABLE",
    u"VLBE_NO_MORE_VOICEMAILS", u"VLBE_VOICEMAIL_INFO", u"VLBE_PROVIDE_VOICE_DATA", u"VLBE_VOICE_DATA",
    u"VLBE_INITIALIZE",     u"VLBE_HAS_ACCESS",    u"VLBE_NOTIFY",         u"VLBE_REMOVE_PROFILE",
    u"VLBE_LOGMSG",
};

void Assign(std::u16string& s, const WCHAR* sz) {
  if (sz)
    s = sz;
  else
    s.clear();
}
}  // namespace

const WCHAR* GetEventTypeName(const VLBE_TYPE& nType) {
  ULONG n = static_cast<ULONG>(nType);
  return n < ARRAYSIZE(kTypeNames) ? kTypeNames[n] : u"Unknown";
}

CEvent::CEvent(VLBE_TYPE nType, bool bWaitable)
    : m_nRefCount(1),
      m_hDone(nullptr),
      m_hrResult(0),
      m_bSignalled(false),
      m_nType(nType),
      m_nMailId(0),
      m_ftReceived{0, 0},
      m_nState(0),
      m_nSequence(-1),
      m_cbData(0),
      m_pData(nullptr),
      m_bHasUserData(false),
      m_nReason(0),
      m_nImportance(0),
      m_nSensitivity(0),
      m_nMsgType(0),
      m_pNotifications(nullptr),
      m_nNotifications(0),
      m_dwPutTick(0) {
  if (bWaitable) m_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CEvent::~CEvent() {
  if (m_pData) ::operator delete(m_pData);
  if (m_hDone) CloseHandle(m_hDone);
  if (m_pNotifications) MAPIFreeBuffer(m_pNotifications);
}

// The storage of records. An event is mostly made on one thread (a connection's, a notification's)
// and released on another (a queue's worker), so with the C library's allocator both threads
// take the same arena's lock for every event, and often meet there. Released blocks go to a
// cache of the releasing thread instead; a full cache hands a batch to a shared depot (one lock
// per batch), from which a thread whose cache is empty takes a batch. Under AddressSanitizer
// every record is its own allocation, so that a use after the release is still caught.
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCached = false;
#else
constexpr bool kCached = true;
#endif

constexpr size_t kBatch = 32;
constexpr size_t kCacheMax = 2 * kBatch;
constexpr size_t kDepotMax = 64;  // batches: at most 2048 blocks wait there

struct Depot {
  std::mutex lock;
  size_t count = 0;
  size_t sizes[kDepotMax];  // a batch left by an ending thread may be short
  void* batches[kDepotMax][kBatch];
};

Depot& TheDepot() {
  static Depot* depot = new Depot;  // outlives every thread's cache
  return *depot;
}

void FreeBlock(void* p) { ::operator delete(p, sizeof(CEvent)); }

struct BlockCache {
  void* blocks[kCacheMax];
  size_t n = 0;
  ~BlockCache();
};
thread_local BlockCache t_cache;
thread_local bool t_cacheGone = false;  // a record released during the thread's end

// An ending thread leaves its blocks in the depot as far as there is room: threads that make
// events come and go, and blocks freed at their end would empty their arenas, which the C library
// then unmaps and maps again for the next thread.
BlockCache::~BlockCache() {
  t_cacheGone = true;
  {
    Depot& d = TheDepot();
    std::lock_guard<std::mutex> g(d.lock);
    while (n > 0 && d.count < kDepotMax) {
      const size_t k = std::min(n, kBatch);
      n -= k;
      std::copy(blocks + n, blocks + n + k, d.batches[d.count]);
      d.sizes[d.count++] = k;
    }
  }
  for (size_t i = 0; i < n; ++i) FreeBlock(blocks[i]);
  n = 0;
}

void* TakeBlock() {
  BlockCache& c = t_cache;
  if (c.n == 0) {
    Depot& d = TheDepot();
    std::lock_guard<std::mutex> g(d.lock);
    if (d.count == 0) return nullptr;
    --d.count;
    c.n = d.sizes[d.count];
    std::copy(d.batches[d.count], d.batches[d.count] + c.n, c.blocks);
  }
  return c.blocks[--c.n];
}

void GiveBlock(void* p) {
  BlockCache& c = t_cache;
  if (c.n == kCacheMax) {  // the older half goes to the depot, or back to the allocator
    bool kept = false;
    {
      Depot& d = TheDepot();
      std::lock_guard<std::mutex> g(d.lock);
      if (d.count < kDepotMax) {
        std::copy(c.blocks, c.blocks + kBatch, d.batches[d.count]);
        d.sizes[d.count++] = kBatch;
        kept = true;
      }
    }
    if (!kept)
      for (size_t i = 0; i < kBatch; ++i) FreeBlock(c.blocks[i]);
    std::copy(c.blocks + kBatch, c.blocks + kCacheMax, c.blocks);
    c.n = kCacheMax - kBatch;
  }
  c.blocks[c.n++] = p;
}

}  // namespace

void* CEvent::operator new(size_t cb) {
  // Every typed constructor makes a record of exactly this size (checked in the header).
  if (kCached && cb == sizeof(CEvent) && !t_cacheGone) {
    if (void* p = TakeBlock()) return p;
  }
  return ::operator new(cb);
}

void CEvent::operator delete(void* p) {
  if (kCached && !t_cacheGone) {
    GiveBlock(p);
    return;
  }
  FreeBlock(p);
}

void CEvent::operator delete(CEvent* p, std::destroying_delete_t) {
  p->~CEvent();
  if (kCached && !t_cacheGone) {
    GiveBlock(p);
    return;
  }
  // Sized, so that the allocator checks the block is a whole CEvent.
  FreeBlock(p);
}

void CEvent::AddRef() { InterlockedIncrement(&m_nRefCount); }

void CEvent::Release() {
  if (InterlockedDecrement(&m_nRefCount) == 0) delete this;
}

HRESULT CEvent::Wait(DWORD dwMilliseconds) {
  if (!m_hDone) return E_FAIL;
  if (WaitForSingleObject(m_hDone, dwMilliseconds) == WAIT_OBJECT_0) return m_hrResult.load(std::memory_order_acquire);
  return static_cast<HRESULT>(0xFFFFFFFFu);
}

void CEvent::Signal(HRESULT hr) {
  // The flag is claimed atomically: a queue that answers a dropped request may race the handler.
  bool expected = false;
  if (!m_bSignalled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  m_hrResult.store(hr, std::memory_order_release);
  if (m_hDone) SetEvent(m_hDone);
}

void CEvent::SetNames(const WCHAR* szName, const WCHAR* szText) {
  Assign(m_strName, szName);
  Assign(m_strText, szText);
}

CRegisterUserEvent::CRegisterUserEvent(const WCHAR* szUserName, const WCHAR* szDomainUserName)
    : CEvent(VLBE_REGISTER_USER, false) {
  Assign(m_strUserName, szUserName);
  Assign(m_strDomainUserName, szDomainUserName);
}

CUserAvailableEvent::CUserAvailableEvent(const WCHAR* szUserName, const WCHAR* szDisplayName, const WCHAR* szAccount)
    : CEvent(VLBE_USER_AVAILABLE, false) {
  Assign(m_strUserName, szUserName);
  Assign(m_strName, szDisplayName);
  Assign(m_strText, szAccount);
}

CUserUnavailableEvent::CUserUnavailableEvent(const WCHAR* szUserName, LONG nReason)
    : CEvent(VLBE_USER_UNAVAILABLE, false) {
  Assign(m_strUserName, szUserName);
  m_nReason = nReason;
}

CNoMoreVoiceMailsEvent::CNoMoreVoiceMailsEvent(const WCHAR* szUserName) : CEvent(VLBE_NO_MORE_VOICEMAILS, false) {
  Assign(m_strUserName, szUserName);
}

CVoiceMailInfoEvent::CVoiceMailInfoEvent(const WCHAR* szUserName, LONG nMailId, LONG nSequence, LONG nState,
                                         const WCHAR* szUserData)
    : CEvent(VLBE_VOICEMAIL_INFO, false) {
  g_TraceLog.Write(2, u"CVoiceMailInfoEvent create with szUserName =%s", szUserName ? szUserName : u"");
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
  m_nSequence = nSequence;
  m_nState = nState;
  if (szUserData) {
    m_strUserData = szUserData;
    m_bHasUserData = true;
  }
}

CProvideVoiceDataEvent::CProvideVoiceDataEvent(const WCHAR* szUserName, LONG nMailId)
    : CEvent(VLBE_PROVIDE_VOICE_DATA, false) {
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
}

CVoiceDataEvent::CVoiceDataEvent(const WCHAR* szUserName, LONG nMailId, const WCHAR* szSubject,
                                 const FILETIME& ftReceived, const WCHAR* szText, LONG nImportance, LONG nSensitivity,
                                 LONG nMsgType, ULONG cbData, BYTE* pData)
    : CEvent(VLBE_VOICE_DATA, false) {
  Assign(m_strUserName, szUserName);
  m_nMailId = nMailId;
  Assign(m_strName, szSubject);
  m_ftReceived = ftReceived;
  Assign(m_strText, szText);
  m_nImportance = nImportance;
  m_nSensitivity = nSensitivity;
  m_nMsgType = nMsgType;
  if (cbData != 0 && pData != nullptr) {
    m_cbData = cbData;
    m_pData = pData;
  }
}

CLogMessageEvent::CLogMessageEvent(LONG nLogEventId, const WCHAR* szText) : CEvent(VLBE_LOGMSG, false) {
  m_nSequence = nLogEventId;
  Assign(m_strText, szText);
}

CEventReply::CEventReply(CEvent* pEvent, HRESULT hrInitial) : m_hr(hrInitial), m_pEvent(pEvent) {
  if (m_pEvent) m_pEvent->AddRef();
}

CEventReply::~CEventReply() {
  if (m_pEvent) {
    m_pEvent->Signal(m_hr);
    m_pEvent->Release();
  }
}
