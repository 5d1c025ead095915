// Calls between processes: the listening endpoint, connections, the table of
// exported objects with the references each peer holds, proxy managers (one per
// remote object, holding its interface proxies), the serving thread pool and the
// access check of every served call.
#include "remoting.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "com/oleauto.h"
#include "win32/identity.h"
#include "win32/root.h"
#include "win32/unix_socket.h"

namespace com::rpc {

// IUnknown fills slots 0 to 2 and CreateInstance is 3. Serve watches this slot so that a lock
// taken by a peer can be given back when its connection ends.
constexpr unsigned kSlotLockServer = 4;  // IClassFactory::LockServer

namespace {

// Orders GUIDs by their bytes in memory. That is enough for map lookup, but it is not the order of
// their printed form.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// Answered only by proxy managers, with themselves; marks a pointer as a proxy.
constexpr IID IID_ProxyManager = QV_GUID(0x3E1D7A90, 0x5B2C, 0x4F6E, 0x8A, 0x41, 0x0D, 0x9C, 0x22, 0x6B, 0x71, 0xE3);

// getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on from the
// bytes already filled until all 16 are random.
GUID RandomGuid() {
  GUID g{};
  unsigned char* p = reinterpret_cast<unsigned char*>(&g);
  std::size_t got = 0;
  while (got < sizeof g) {
    ssize_t n = getrandom(p + got, sizeof g - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return g;
}

// ---- the end of the process: once exit has begun, nothing more is served or
// released on behalf of peers, and exit waits (a little) for what is under way, so
// that no object is destroyed by a serving thread while the program's globals go.
struct Quiesce {
  std::mutex lock;
  std::condition_variable cv;
  // Counts the pieces of work between a successful EnterWork and its LeaveWork. Like exiting, it
  // is read and changed only under lock.
  int active = 0;
  bool exiting = false;
};
// Allocated once and never deleted, so threads that are still running while statics are destroyed
// can still lock it.
Quiesce& Q() {
  static Quiesce* q = new Quiesce();
  return *q;
}
// Testing exiting and raising the count under one lock means exit cannot see zero while new work
// slips in. A true result must be paired with exactly one LeaveWork; after false the caller must
// do no work and must not call LeaveWork.
bool EnterWork() {
  Quiesce& q = Q();
  std::lock_guard<std::mutex> l(q.lock);
  if (q.exiting) return false;
  ++q.active;
  return true;
}
void LeaveWork() {
  Quiesce& q = Q();
  std::lock_guard<std::mutex> l(q.lock);
  if (--q.active == 0) q.cv.notify_all();
}
void QuiesceAtExit() {
  Quiesce& q = Q();
  std::unique_lock<std::mutex> l(q.lock);
  q.exiting = true;
  // The predicate returns at once when nothing is active. After five seconds exit goes on even if
  // some work has not finished.
  q.cv.wait_for(l, std::chrono::seconds(5), [&] { return q.active == 0; });
}

// ---- the serving pool: a thread for every call that finds no idle one, so that a
// call waiting for a callback never keeps the callback from being served. The
// number of threads is bounded so that a peer cannot exhaust the process; calls
// beyond it wait for a thread.
class Pool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  void Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_jobs.push_back(std::move(job));
    // m_idle still includes a thread that was notified but has not woken yet, so the queue length
    // is compared with it rather than with zero. With one idle thread, a first job only wakes it;
    // a second job arriving before it wakes makes 2 > 1 and starts a new thread. At the thread
    // limit the job just stays queued.
    if (m_jobs.size() > m_idle && m_threads < kMaxThreads) {
      ++m_threads;
      std::thread(&Pool::Work, this).detach();
    } else {
      m_cv.notify_one();
    }
  }

 private:
  void Work() {
    // Done once per thread, so all jobs a worker runs share the same multithreaded apartment.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      ++m_idle;
      // The predicate is tested before blocking, so a worker that has just finished a job takes
      // the next queued one without needing a notification.
      m_cv.wait(lock, [&] { return !m_jobs.empty(); });
      --m_idle;
      std::function<void()> job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures before the lock is taken again. They may hold the last
      // reference to a connection, whose destructor should not run under the pool's lock.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  std::size_t m_idle = 0;
  std::size_t m_threads = 0;
};

// ---- exported objects
struct Export {
  GUID oid;
  IUnknown* identity;                        // one reference
  std::map<IID, IUnknown*, GuidLess> itfs;   // one reference each
  // An entry counts as a holder merely by being present, so it must be erased when its count
  // reaches zero, or the object would stay exported.
  std::map<Connection*, std::uint32_t> refs; // references held by each peer
  std::uint32_t pins = 0;                    // marshalled, not yet taken
  std::uint32_t strong = 0;                  // ExportObjectReference
};

class Exports {
 public:
  // Finds or makes the export of p's identity with interface iid; pinned once.
  HRESULT Pin(IUnknown* p, const IID& iid, GUID* oid) {
    // The IUnknown pointer identifies a COM object, so it serves as the key. Both queries run
    // before the lock is taken because they execute the object's own code.
    IUnknown* identity = nullptr;
    HRESULT hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (FAILED(hr)) return hr;
    IUnknown* itf = nullptr;
    hr = p->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr)) {
      identity->Release();
      return hr;
    }
    // Collects references the table already has, to be released after unlocking. Pinning the same
    // object twice with the same interface puts both new references here and leaves pins at 2.
    std::vector<IUnknown*> drop;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Export*& e = m_byIdentity[identity];
      if (!e) {
        e = new Export{RandomGuid(), identity, {}, {}, 0, 0};
        m_byOid[e->oid] = e;
      } else {
        drop.push_back(identity);
      }
      auto [it, added] = e->itfs.emplace(iid, itf);
      if (!added) drop.push_back(itf);
      ++e->pins;
      *oid = e->oid;
    }
    for (IUnknown* u : drop) u->Release();
    return S_OK;
  }

  void Unpin(const GUID& oid) { Adjust(oid, [](Export& e) { if (e.pins) --e.pins; }); }

  // A pin becomes a reference of the peer on conn.
  void PinToConnection(const GUID& oid, Connection* conn, bool connAlive) {
    // Both counts change within one Adjust, so the object is never seen without a holder between
    // losing the pin and gaining the reference. If the connection has ended, the pin is simply
    // dropped, which may free the export.
    Adjust(oid, [&](Export& e) {
      if (e.pins) --e.pins;
      if (connAlive) ++e.refs[conn];
    });
  }

  // Only the sign of delta matters: each call moves the count by one, and it stops at zero.
  void Strong(const GUID& oid, int delta) {
    Adjust(oid, [&](Export& e) {
      if (delta > 0) ++e.strong;
      else if (e.strong) --e.strong;
    });
  }

  // References added for a peer that asked for them; false for an unknown object.
  bool AddRefs(const GUID& oid, Connection* conn, std::uint32_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A connection marked dead has already had its references swept, so a new entry for it is
    // refused.
    if (m_dead.count(conn)) return false;
    auto it = m_byOid.find(oid);
    if (it == m_byOid.end()) return false;
    it->second->refs[conn] += n;
    return true;
  }

  // Drops up to n references the peer holds; never more than it has.
  void Release(const GUID& oid, Connection* conn, std::uint32_t n) {
    Adjust(oid, [&](Export& e) {
      auto r = e.refs.find(conn);
      if (r == e.refs.end()) return;
      // Clamped so the unsigned count cannot wrap: a peer holding 3 that releases 5 ends at 0 and
      // loses its entry, while other peers' counts are untouched.
      r->second -= std::min(r->second, n);
      if (r->second == 0) e.refs.erase(r);
    });
  }

  // The peer on conn has gone: everything it held is released.
  void DropConnection(Connection* conn) {
    // Exports left without a holder are unlinked from both tables under the lock and freed only
    // after it is dropped, because freeing runs object code.
    std::vector<Export*> gone;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_dead.insert(conn);
      for (auto it = m_byOid.begin(); it != m_byOid.end();) {
        Export* e = it->second;
        e->refs.erase(conn);
        if (Unused(*e)) {
          m_byIdentity.erase(e->identity);
          it = m_byOid.erase(it);
          gone.push_back(e);
        } else {
          ++it;
        }
      }
    }
    Free(gone);
  }
  void ForgetConnection(Connection* conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dead.erase(conn);
  }

  // The interface iid of object oid for a call from conn (null conn: any holder),
  // with a reference; E_NOINTERFACE when the object was never asked for it.
  HRESULT Find(const GUID& oid, const IID& iid, Connection* conn, IUnknown** itf) {
    // The caller's reference is taken while the lock is held, so another thread dropping the last
    // holder cannot destroy the object before the call runs. On failure itf is not written.
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_byOid.find(oid);
    if (it == m_byOid.end()) return RPC_E_DISCONNECTED;
    Export& e = *it->second;
    // Knowing an object id is not enough: the calling connection must itself hold a reference.
    if (conn && !e.refs.count(conn)) return RPC_E_DISCONNECTED;
    auto i = e.itfs.find(iid);
    if (i == e.itfs.end()) return E_NOINTERFACE;
    *itf = i->second;
    (*itf)->AddRef();
    return S_OK;
  }

  // Remote QueryInterface: adds interface iid and one reference for conn.
  HRESULT QueryAndRef(const GUID& oid, const IID& iid, Connection* conn) {
    // Works in three steps: take a temporary reference under the lock, query the object without
    // it, then lock again to record the result. The object's code may call back into this table,
    // so it must not run under m_lock.
    IUnknown* identity = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_byOid.find(oid);
      if (it == m_byOid.end() || !it->second->refs.count(conn)) return RPC_E_DISCONNECTED;
      identity = it->second->identity;
      identity->AddRef();
    }
    IUnknown* itf = nullptr;
    HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    identity->Release();
    if (FAILED(hr)) return hr;
    std::vector<IUnknown*> drop;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_byOid.find(oid);
      // The export may have been removed or the connection ended while the object was being
      // queried, so the id is looked up afresh and the new interface is released if either
      // happened.
      if (it == m_byOid.end() || m_dead.count(conn)) {
        drop.push_back(itf);
        hr = RPC_E_DISCONNECTED;
      } else {
        auto [i, added] = it->second->itfs.emplace(iid, itf);
        if (!added) drop.push_back(itf);
        ++it->second->refs[conn];
      }
    }
    for (IUnknown* u : drop) u->Release();
    return hr;
  }

  // The object itself, for a reference that comes back to its owner.
  HRESULT Local(const GUID& oid, const IID& iid, void** ppv) {
    // The temporary reference keeps the object alive while its QueryInterface runs outside the
    // lock. The peer's counts are not touched here; DecodeInterface settles those.
    IUnknown* identity = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_byOid.find(oid);
      if (it == m_byOid.end()) return RPC_E_DISCONNECTED;
      identity = it->second->identity;
      identity->AddRef();
    }
    HRESULT hr = identity->QueryInterface(iid, ppv);
    identity->Release();
    return hr;
  }

 private:
  // An export lives while at least one kind of holder remains: a connection, a pin for a pointer
  // in transit, or a strong reference.
  static bool Unused(const Export& e) { return e.refs.empty() && e.pins == 0 && e.strong == 0; }

  // Runs f on the export under the lock, then removes and frees it if f left it unused. f must
  // therefore not call the table again or release COM pointers. An unknown id is ignored, so a
  // late release of an object that is already gone does nothing.
  template <class F>
  void Adjust(const GUID& oid, F f) {
    std::vector<Export*> gone;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_byOid.find(oid);
      if (it == m_byOid.end()) return;
      f(*it->second);
      if (Unused(*it->second)) {
        gone.push_back(it->second);
        m_byIdentity.erase(it->second->identity);
        m_byOid.erase(it);
      }
    }
    Free(gone);
  }

  // Released outside the lock: an object's destruction may call back into COM.
  static void Free(std::vector<Export*>& gone) {
    for (Export* e : gone) {
      for (auto& [iid, itf] : e->itfs) itf->Release();
      e->identity->Release();
      delete e;
    }
  }

  std::mutex m_lock;
  std::map<GUID, Export*, GuidLess> m_byOid;
  // Both maps point to the same Export and change together. The key stays valid because the export
  // owns a reference on that identity, so its address cannot be reused while the entry exists.
  std::map<IUnknown*, Export*> m_byIdentity;
  std::set<Connection*> m_dead;
};

class ProxyManager;

// ---- the process's remoting state, made on first use and never destroyed, so that
// threads still running at exit find it.
struct State {
  // Guards the endpoint and the outgoing connections. The proxies table has its own proxyLock, and
  // neither lock is held during a remote call.
  std::mutex lock;
  std::string endpoint;  // empty until listening
  int listenFd = -1;
  Pool pool;
  Exports exports;
  std::map<std::string, std::shared_ptr<Connection>> outgoing;  // by endpoint
  // Holds plain pointers without a reference; the manager erases its own entry on its last
  // release. One manager per endpoint and object id gives a remote object a single identity in
  // this process.
  std::map<std::pair<std::string, GUID>, ProxyManager*,
           bool (*)(const std::pair<std::string, GUID>&, const std::pair<std::string, GUID>&)>
      proxies{[](const std::pair<std::string, GUID>& a, const std::pair<std::string, GUID>& b) {
        if (a.first != b.first) return a.first < b.first;
        return GuidLess()(a.second, b.second);
      }};
  std::mutex proxyLock;
};

State& S() {
  static State* s = new State();
  return *s;
}

// The thread's copy of the shared pointer keeps the connection alive while it reads. Start it once
// per connection, since two readers would split the byte stream between them.
void StartReader(const std::shared_ptr<Connection>& c) {
  std::thread([c] { c->ReadLoop(); }).detach();
}

// The lock is held through the whole setup, so concurrent first callers end up with one socket.
// The endpoint is stored only after listening succeeds, so a failed attempt can be repeated by a
// later call.
HRESULT EnsureListening(std::string* endpoint) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.endpoint.empty()) {
    *endpoint = s.endpoint;
    return S_OK;
  }
  std::string dir = win32::PlatformPath("com");
  // The umask may strip bits from the mode given to mkdir, so chmod sets them again. The sticky
  // bit lets every account create sockets here but not remove those of others.
  if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
  GUID g = RandomGuid();
  char name[64];
  // Process 4321 with Data1 0x1a2b and Data2 0x3c gives "/4321-00001a2b003c.sock". The random part
  // keeps a reused process id from meeting an old socket file.
  std::snprintf(name, sizeof name, "/%d-%08x%04x.sock", static_cast<int>(getpid()), static_cast<unsigned>(g.Data1),
                static_cast<unsigned>(g.Data2));
  std::string path = dir + name;
  // Any local account may connect; the access list decides who may call.
  int fd = win32::ListenUnixSocket(path, 0666, 64);
  if (fd < 0) return E_FAIL;
  s.listenFd = fd;
  s.endpoint = path;
  // Registered once, on the first successful listen. Statics constructed before this point are
  // destroyed after the handler runs, so the wait for active calls happens while they still exist.
  std::atexit([] {
    QuiesceAtExit();
    // The socket file goes with the process that listened on it.
    unlink(S().endpoint.c_str());
  });
  std::thread([fd] {
    for (;;) {
      int c = win32::AcceptUnixConnection(fd);
      if (c < 0) return;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel records these credentials when the peer connects; they are not sent by the
      // peer. Without them Serve would have no identity to check, so the connection is closed.
      // They must be set before the reader starts, because the first request may arrive at once.
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(c);
        continue;
      }
      auto conn = std::make_shared<Connection>(c, true);
      conn->SetPeer(PeerIdentity{cred.uid, cred.gid, cred.pid});
      StartReader(conn);
    }
  }).detach();
  *endpoint = path;
  return S_OK;
}

// The one connection of this process to endpoint; a new one when there is none
// or the last has ended.
HRESULT GetConnection(const std::string& endpoint, std::shared_ptr<Connection>* out) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    auto it = s.outgoing.find(endpoint);
    if (it != s.outgoing.end() && !it->second->Broken()) {
      *out = it->second;
      return S_OK;
    }
  }
  // Connecting happens without the lock, so a slow server does not hold up other threads. That is
  // why the table has to be checked a second time below.
  int fd = endpoint.empty() ? -1 : win32::ConnectUnixSocket(endpoint);
  if (fd < 0) return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  auto conn = std::make_shared<Connection>(fd, false);
  // End uses this name to find and remove the connection's entry in the outgoing table.
  conn->SetEndpoint(endpoint);
  {
    std::lock_guard<std::mutex> lock(s.lock);
    auto& slot = s.outgoing[endpoint];
    if (slot && !slot->Broken()) {
      *out = slot;  // another thread connected first; this one goes unused
    } else {
      slot = conn;
      *out = conn;
    }
  }
  // Only a connection that entered the table gets a reader. One that lost the race is closed when
  // its last shared pointer goes at the end of this function.
  if (*out == conn) StartReader(conn);
  return S_OK;
}

// One-way: no reply is expected. Nothing is sent on a broken connection, because the owner drops
// everything a peer held when its connection ends.
void SendRelease(const std::shared_ptr<Connection>& conn, const GUID& oid, std::uint32_t n) {
  if (!conn || conn->Broken() || n == 0) return;
  wire::Writer w;
  BeginMessage(w, kRelease);
  w.Guid(oid);
  w.U32(n);
  conn->Send(w);
}

// Writes the identity a root process asserts while it acts for another; the
// receiver believes it only from a root peer.
void WriteAssertedIdentity(wire::Writer& w) {
  // Writes a flag byte, followed by uid, gid and pid only when the flag is 1. Serve reads the same
  // sequence, so the two must change together.
  if (win32::IsActingForOther()) {
    win32::Identity id = win32::ActingIdentity();
    w.U8(1);
    w.U32(id.uid);
    w.U32(id.gid);
    w.U32(static_cast<std::uint32_t>(id.pid));
  } else {
    w.U8(0);
  }
}

// Begins a request to the object's own IUnknown method at slot, from the asserted caller.
void BeginUnknownRequest(wire::Writer& w, const GUID& oid, SpecialSlot slot) {
  BeginMessage(w, kRequest);
  w.Guid(oid);
  w.Guid(IID_IUnknown);
  w.U16(slot);
  WriteAssertedIdentity(w);
}

// The status a reply to such a request carries; bad stub data when the reply is short.
HRESULT UnknownReplyStatus(const std::vector<std::uint8_t>& reply) {
  wire::Reader r(reply.data(), reply.size());
  // Skips the message kind and the call id to reach the status. The length prefix is not there, as
  // ReadMessage has already consumed it.
  r.U8();
  r.U64();
  HRESULT hr = static_cast<HRESULT>(r.U32());
  return r.Ok() ? hr : HRESULT_RPC_X_BAD_STUB_DATA;
}

// Reads the fields in the order WriteErrorInfo writes them. All are read before anything is
// created, so a failure to create the error object still leaves the reader at the method's
// results.
void SetReplyErrorInfo(wire::Reader& r) {
  GUID g = r.Guid();
  std::u16string text[3];
  bool isNull[3];
  for (int i = 0; i < 3; ++i) r.Text(&text[i], &isNull[i]);
  DWORD context = r.U32();
  if (!r.Ok()) return;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetGUID(g);
  // A null text is left unset, which keeps it distinct from an empty one.
  if (!isNull[0]) create->SetSource(text[0].data());
  if (!isNull[1]) create->SetDescription(text[1].data());
  if (!isNull[2]) create->SetHelpFile(text[2].data());
  create->SetHelpContext(context);
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    // SetErrorInfo keeps its own reference for the thread, so the local ones are released
    // afterwards.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

void WriteErrorInfo(wire::Writer& w, IErrorInfo* info) {
  GUID g{};
  info->GetGUID(&g);
  w.Guid(g);
  // Starting from null means a getter that supplies nothing is sent as a null text. SysStringLen
  // and SysFreeString both accept null.
  BSTR b[3] = {nullptr, nullptr, nullptr};
  info->GetSource(&b[0]);
  info->GetDescription(&b[1]);
  info->GetHelpFile(&b[2]);
  for (BSTR s : b) {
    w.Text(s, SysStringLen(s), s == nullptr);
    SysFreeString(s);
  }
  DWORD context = 0;
  info->GetHelpContext(&context);
  w.U32(context);
}

// ---- proxies
class ProxyManager;

// Links one interface proxy to its manager. It has no reference count of its own: AddRef, Release
// and QueryInterface go to the manager, so the interfaces of a remote object share one lifetime
// and identity. Call adds the interface id and stub entry that Invoke needs.
class InterfaceChannel final : public ProxyChannel {
 public:
  InterfaceChannel(ProxyManager* m, const IID& iid, const ProxyStubEntry* e) : m_manager(m), m_iid(iid), m_entry(e) {
    m_proxy = e->createProxy(this);
  }
  ~InterfaceChannel() { m_entry->destroyProxy(m_proxy); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Call(unsigned slot, void** args) override;
  void* Proxy() const { return m_proxy; }

 private:
  // Not counted. The manager owns this channel through m_itfs and so outlives it.
  ProxyManager* m_manager;
  IID m_iid;
  const ProxyStubEntry* m_entry;
  void* m_proxy;
};

// Stands for one object of another process: its identity (IUnknown), the interface
// proxies made for it and the references this process holds on it.
class ProxyManager final : public IUnknown {
 public:
  // The reference count starts at zero; GetManager takes the first reference before it publishes
  // the manager.
  ProxyManager(std::string endpoint, const GUID& oid, std::shared_ptr<Connection> conn)
      : m_endpoint(std::move(endpoint)), m_oid(oid), m_conn(std::move(conn)) {}

  // Answers from the manager or an existing proxy when it can; otherwise it asks the owner,
  // provided this process has a proxy for the interface. No lock is held during the round trip, so
  // two threads may both ask. AddInterface then makes one proxy, and both remote references are
  // counted.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ProxyManager) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_itfs.find(riid);
      if (it != m_itfs.end()) {
        AddRef();
        *ppv = it->second->Proxy();
        return S_OK;
      }
    }
    const ProxyStubEntry* entry = FindProxyStub(riid);
    if (!entry) return E_NOINTERFACE;
    wire::Writer w;
    BeginUnknownRequest(w, m_oid, kSlotQueryInterface);
    w.Guid(riid);
    std::vector<std::uint8_t> reply;
    HRESULT hr = Transact(w, &reply);
    if (FAILED(hr)) return hr;
    hr = UnknownReplyStatus(reply);
    if (FAILED(hr)) return hr;
    // On success the owner's QueryAndRef has already added one reference for this connection, so
    // it is counted here to be returned later.
    AddRemoteRefs(1);
    return AddInterface(riid, entry, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override;

  // Gives the proxy for iid (made when missing), with a reference.
  HRESULT AddInterface(const IID& iid, const ProxyStubEntry* entry, void** ppv) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_itfs.find(iid);
    if (it == m_itfs.end()) it = m_itfs.emplace(iid, std::make_unique<InterfaceChannel>(this, iid, entry)).first;
    AddRef();
    *ppv = it->second->Proxy();
    return S_OK;
  }

  void AddRemoteRefs(std::uint32_t n) { m_remoteRefs += n; }
  std::uint32_t RemoteRefs() const { return m_remoteRefs.load(); }

  HRESULT Transact(wire::Writer& w, std::vector<std::uint8_t>* reply) {
    if (m_conn->Broken()) return HRESULT_RPC_S_CALL_FAILED_DNE;
    return m_conn->Call(w, reply);
  }

  // Refuses some calls locally, then encodes the arguments, waits for the reply and reads it in
  // wire order: status, flags, error info, results. Failures of the remoting itself are returned
  // in the same HRESULT as the method's own.
  HRESULT Invoke(const IID& iid, const ProxyStubEntry* entry, unsigned slot, void** args) {
    const MethodDesc* m = FindMethod(entry->desc, slot);
    if (!m) return E_UNEXPECTED;
    // Comes before the refusals and the sending below, so their early returns happen with the out
    // parameters already cleared.
    ClearOutParams(*m, args);
    // Type information does not cross; the dispatch count is 0 on both sides.
    if (BuiltOnDispatch(entry->desc) && slot == 4) return DISP_E_BADINDEX;
    // Slot 3 is CreateInstance and args[0] points to its outer object. Aggregation needs both
    // objects in one process, so it is refused without a call.
    if (iid == IID_IClassFactory && slot == 3 && *static_cast<IUnknown**>(args[0])) return CLASS_E_NOAGGREGATION;
    wire::Writer w;
    BeginMessage(w, kRequest);
    w.Guid(m_oid);
    w.Guid(iid);
    w.U16(static_cast<std::uint16_t>(slot));
    WriteAssertedIdentity(w);
    MarshalContext ctx;
    ctx.conn = m_conn;
    HRESULT hr = EncodeRequest(w, *m, args, ctx);
    if (FAILED(hr)) {
      ReleaseContext(ctx);
      return hr;
    }
    std::vector<std::uint8_t> reply;
    hr = Transact(w, &reply);
    // Only now may the pins go. While the call ran, the server could ask this process for its own
    // reference to an object passed as an argument, and the pin kept that object exported until
    // then.
    ReleaseContext(ctx);
    if (FAILED(hr)) return hr;
    wire::Reader r(reply.data(), reply.size());
    r.U8();
    std::uint64_t callId = r.U64();
    HRESULT result = static_cast<HRESULT>(r.U32());
    std::uint8_t flags = r.U8();
    if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
    // Clears what an earlier call left, so the caller cannot take old error info for this call's.
    SetErrorInfo(0, nullptr);
    if (flags & kReplyErrorInfo) SetReplyErrorInfo(r);
    // Without this flag the method never ran or its results could not be encoded, so no results
    // follow the header.
    if (flags & kReplyInvoked) {
      MarshalContext in;
      in.conn = m_conn;
      in.reply = true;
      HRESULT dh = DecodeReply(r, *m, args, in);
      if (FAILED(dh)) result = dh;
    }
    // Sent after decoding, when this process has taken its own references from the owners of
    // forwarded objects. It is sent even if decoding failed, since the server keeps those proxies
    // until the acknowledgement or the end of the connection.
    if (flags & kReplyHolds) {
      wire::Writer ack;
      BeginMessage(ack, kHoldAck, callId);
      m_conn->Send(ack);
    }
    return result;
  }

  const std::string& EndpointName() const { return m_endpoint; }
  const GUID& Oid() const { return m_oid; }
  const std::shared_ptr<Connection>& Conn() const { return m_conn; }

 private:
  std::string m_endpoint;
  GUID m_oid;
  std::shared_ptr<Connection> m_conn;
  std::atomic<ULONG> m_refs{0};
  // References the owner has counted for this process, returned together in one message. A manager
  // received once and then queried remotely for two more interfaces owes 3, and its last Release
  // sends n = 3.
  std::atomic<std::uint32_t> m_remoteRefs{0};
  std::mutex m_lock;
  std::map<IID, std::unique_ptr<InterfaceChannel>, GuidLess> m_itfs;
};

// The table lock makes the last release and a lookup that revives the manager exclusive.
ULONG ProxyManager::Release() {
  State& s = S();
  ULONG n;
  {
    std::lock_guard<std::mutex> lock(s.proxyLock);
    n = --m_refs;
    if (n != 0) return n;
    // Once the entry is gone no lookup can find this manager, so the release message and the
    // deletion can follow outside the lock.
    s.proxies.erase({m_endpoint, m_oid});
  }
  SendRelease(m_conn, m_oid, m_remoteRefs.load());
  delete this;
  return 0;
}

HRESULT InterfaceChannel::QueryInterface(REFIID riid, void** ppv) { return m_manager->QueryInterface(riid, ppv); }
ULONG InterfaceChannel::AddRef() { return m_manager->AddRef(); }
ULONG InterfaceChannel::Release() { return m_manager->Release(); }
HRESULT InterfaceChannel::Call(unsigned slot, void** args) { return m_manager->Invoke(m_iid, m_entry, slot, args); }

// The result is borrowed, not counted. The cast is valid because a manager answers this interface
// id with its own IUnknown base.
ProxyManager* AsProxy(IUnknown* p) {
  if (!p) return nullptr;
  IUnknown* m = nullptr;
  if (FAILED(p->QueryInterface(IID_ProxyManager, reinterpret_cast<void**>(&m)))) return nullptr;
  m->Release();  // p keeps it alive
  return static_cast<ProxyManager*>(m);
}

// A proxy manager for (endpoint, oid) with a reference, made and given its remote
// reference when missing. refIncluded: the message carried a reference for us.
HRESULT GetManager(const std::string& endpoint, const GUID& oid, bool refIncluded, ProxyManager** out) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.proxyLock);
    auto it = s.proxies.find({endpoint, oid});
    if (it != s.proxies.end()) {
      it->second->AddRef();
      // The owner already counted the reference that came with the message, so it must be recorded
      // for return. When none came, the manager's existing references suffice and nothing is sent.
      if (refIncluded) it->second->AddRemoteRefs(1);
      *out = it->second;
      return S_OK;
    }
  }
  std::shared_ptr<Connection> conn;
  HRESULT hr = GetConnection(endpoint, &conn);
  if (FAILED(hr)) return hr;
  // Asks the owner for one reference over the connection the manager will use, because the owner
  // counts references per connection. No lock is held during this round trip.
  if (!refIncluded) {
    wire::Writer w;
    BeginUnknownRequest(w, oid, kSlotAddRef);
    w.U32(1);
    std::vector<std::uint8_t> reply;
    hr = conn->Call(w, &reply);
    if (FAILED(hr)) return hr;
    hr = UnknownReplyStatus(reply);
    if (FAILED(hr)) return hr;
  }
  std::lock_guard<std::mutex> lock(s.proxyLock);
  auto it = s.proxies.find({endpoint, oid});
  if (it != s.proxies.end()) {
    // Made meanwhile by another thread: our reference joins its count.
    it->second->AddRef();
    it->second->AddRemoteRefs(1);
    *out = it->second;
    return S_OK;
  }
  // Whichever way it was obtained, exactly one remote reference is held at this point.
  auto* m = new ProxyManager(endpoint, oid, conn);
  m->AddRemoteRefs(1);
  m->AddRef();
  s.proxies[{endpoint, oid}] = m;
  *out = m;
  return S_OK;
}

// ---- access
bool IsLocalAccount(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the account does not exist, so the result pointer must be
  // tested as well.
  return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// Checks the peer's own group first, then the groups the account database lists for its user, not
// the supplementary groups of the peer's process.
bool InGroup(const PeerIdentity& who, gid_t gid) {
  if (who.gid == gid) return true;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // Returns a negative value when the array is too small and sets n to the number needed. An
  // account in 100 groups fails at 64, then the array grows to 100 and the second call fills it.
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool CallerAllowed(const PeerIdentity& who) {
  ProcessSecurity sec = GetProcessSecurity();
  if (!sec.initialized) {
    // No access list given: the process's own account, root and administrators.
    return who.uid == geteuid() || who.uid == 0 || win32::IsAdministrator(who.uid);
  }
  // Security that was initialized without a descriptor admits every caller. With one, entries only
  // grant: the first match admits, and a list without a match, even an empty one, refuses.
  if (!sec.hasDescriptor) return true;
  for (const AccessEntry& e : sec.descriptor.access) {
    if (!(e.rights & (COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL))) continue;
    switch (e.principal) {
      case Principal::LocalSystem: if (who.uid == 0) return true; break;
      case Principal::Administrators: if (win32::IsAdministrator(who.uid)) return true; break;
      case Principal::AuthenticatedUsers: if (IsLocalAccount(who.uid)) return true; break;
      case Principal::User: if (who.uid == e.id) return true; break;
      case Principal::Group: if (InGroup(who, e.id)) return true; break;
    }
  }
  return false;
}

void WriteReplyHeader(wire::Writer& w, std::uint64_t callId, HRESULT hr, std::uint8_t flags) {
  BeginMessage(w, kReply, callId);
  w.U32(static_cast<std::uint32_t>(hr));
  w.U8(flags);
}

// Runs on a pool thread. Reads the header, settles who is calling, checks access, answers the two
// reference slots itself and otherwise invokes the exported object. Each way out sends a reply,
// because the client's thread is blocked until one arrives or the connection ends.
void Serve(const std::shared_ptr<Connection>& conn, const std::vector<std::uint8_t>& msg) {
  wire::Reader r(msg.data(), msg.size());
  r.U8();
  std::uint64_t callId = r.U64();
  GUID oid = r.Guid();
  IID iid = r.Guid();
  unsigned slot = r.U16();
  PeerIdentity caller = conn->Peer();
  if (r.U8()) {
    // A braced list is evaluated left to right, matching uid, gid and pid on the wire. The values
    // are read from every peer, so the reader stays in step even when they are not used.
    PeerIdentity asserted{r.U32(), r.U32(), static_cast<pid_t>(r.U32())};
    if (caller.uid == 0) caller = asserted;
  }
  wire::Writer w;
  if (!r.Ok()) {
    WriteReplyHeader(w, callId, HRESULT_RPC_X_BAD_STUB_DATA, 0);
    conn->Send(w);
    return;
  }
  if (!CallerAllowed(caller)) {
    WriteReplyHeader(w, callId, E_ACCESSDENIED, 0);
    conn->Send(w);
    return;
  }
  State& s = S();
  // Answered from the export table, where references are counted per connection; no interface
  // needs to be looked up for these slots.
  if (slot == kSlotQueryInterface) {
    IID want = r.Guid();
    HRESULT hr = r.Ok() ? s.exports.QueryAndRef(oid, want, conn.get()) : HRESULT_RPC_X_BAD_STUB_DATA;
    WriteReplyHeader(w, callId, hr, 0);
    conn->Send(w);
    return;
  }
  if (slot == kSlotAddRef) {
    std::uint32_t n = r.U32();
    HRESULT hr = S_OK;
    // Zero is refused because it would leave an entry with no references that still keeps the
    // object exported.
    if (!r.Ok() || n == 0 || n > 1024) hr = HRESULT_RPC_X_BAD_STUB_DATA;
    else if (!s.exports.AddRefs(oid, conn.get(), n)) hr = RPC_E_DISCONNECTED;
    WriteReplyHeader(w, callId, hr, 0);
    conn->Send(w);
    return;
  }
  IUnknown* target = nullptr;
  HRESULT hr = s.exports.Find(oid, iid, conn.get(), &target);
  const ProxyStubEntry* entry = SUCCEEDED(hr) ? FindProxyStub(iid) : nullptr;
  const MethodDesc* m = entry ? FindMethod(entry->desc, slot) : nullptr;
  // Tells two failures apart: no stub for the interface gives E_NOINTERFACE, while a stub without
  // such a slot gives RPC_E_INVALIDMETHOD.
  if (SUCCEEDED(hr) && !m) hr = entry ? RPC_E_INVALIDMETHOD : E_NOINTERFACE;
  if (FAILED(hr)) {
    if (target) target->Release();
    WriteReplyHeader(w, callId, hr, 0);
    conn->Send(w);
    return;
  }
  MarshalContext ctx;
  ctx.conn = conn;
  ctx.reply = true;
  {
    // The frame is destroyed at the end of this block, while target is still referenced.
    ServerFrame frame;
    MarshalContext inCtx;
    inCtx.conn = conn;
    hr = frame.Decode(r, *m, inCtx);
    if (FAILED(hr)) {
      target->Release();
      WriteReplyHeader(w, callId, hr, 0);
      conn->Send(w);
      return;
    }
    // Error info of an earlier call on this thread never reaches this caller.
    SetErrorInfo(0, nullptr);
    {
      // The caller's identity applies to the invocation alone; the scope closes before the reply
      // is built.
      ScopedCallContext call(CallerIdentity{caller.uid, caller.gid, caller.pid});
      // Slots 3 to 6 are IDispatch's own methods, which come before those the interface adds.
      if (BuiltOnDispatch(entry->desc) && slot >= 3 && slot <= 6)
        hr = InvokeDispatch(target, slot, frame.Args());
      else
        hr = entry->invoke(target, slot, frame.Args());
    }
    // Recorded only when the factory accepted the call, so a refused lock is never undone later.
    if (SUCCEEDED(hr) && slot == kSlotLockServer && IsEqualIID(iid, IID_IClassFactory))
      conn->NoteServerLock(static_cast<IClassFactory*>(target), *static_cast<BOOL*>(frame.Args()[0]) != FALSE);
    IErrorInfo* info = nullptr;
    std::uint8_t flags = kReplyInvoked;
    if (GetErrorInfo(0, &info) == S_OK && info) flags |= kReplyErrorInfo;
    WriteReplyHeader(w, callId, hr, flags);
    // The flags are the last byte of the header just written: 4 + 1 + 8 + 4 + 1 = 18 bytes, so
    // index 17. Whether proxies must be held is known only after encoding, so the byte is amended
    // then.
    std::size_t flagsAt = w.Size() - 1;
    if (info) {
      WriteErrorInfo(w, info);
      info->Release();
    }
    HRESULT eh = frame.EncodeReply(w, ctx);
    if (FAILED(eh)) {
      // Discards the half-written reply and starts again with flags 0, so the client does not try
      // to read results.
      w = wire::Writer();
      WriteReplyHeader(w, callId, eh, 0);
      ReleaseContext(ctx);
      ctx.holds.clear();
    } else if (!ctx.holds.empty()) {
      w.Bytes()[flagsAt] |= kReplyHolds;
    }
  }
  target->Release();
  // Pins of a reply's own objects became references of this peer when encoded.
  if (!ctx.holds.empty()) conn->KeepHolds(callId, std::move(ctx.holds));
  // Must follow KeepHolds: the acknowledgement can arrive as soon as the reply is out, and the
  // reader has to find the held proxies by then.
  conn->Send(w);
}

}  // namespace

// ---- messages
void BeginMessage(wire::Writer& w, MessageKind kind, std::uint64_t callId) {
  // The header is the length at offset 0, the kind at 4 and the call id at 5, 13 bytes in all.
  // Connection::Call and ReadLoop rely on these offsets.
  w.U32(0);  // length, filled in by Send
  w.U8(kind);
  w.U64(callId);
}

// The descriptor is closed only with the last shared pointer, so a thread still using the
// connection cannot hit a descriptor number that has been reused.
Connection::~Connection() { close(m_fd); }

bool Connection::Send(wire::Writer& w) {
  if (m_broken) return false;
  if (w.Size() - 4 > wire::kMaxMessage) return false;
  // The length does not count its own four bytes: a release message of 13 + 16 + 4 = 33 bytes
  // carries 29.
  w.PatchU32(0, static_cast<std::uint32_t>(w.Size() - 4));
  // Keeps messages whole when several threads send on one connection.
  std::lock_guard<std::mutex> lock(m_writeLock);
  return win32::SendAll(m_fd, w.Bytes().data(), w.Size());
}

HRESULT Connection::Call(wire::Writer& request, std::vector<std::uint8_t>* reply) {
  if (request.Size() - 4 > wire::kMaxMessage) return E_OUTOFMEMORY;
  // Lives on this stack while m_pending points to it, so every way out after registration must
  // erase the entry under m_lock.
  Pending pending;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_broken) return HRESULT_RPC_S_CALL_FAILED_DNE;
    id = m_nextCall++;
    // Registered before sending, because the reader may receive the reply before Send returns.
    m_pending[id] = &pending;
  }
  std::memcpy(&request.Bytes()[5], &id, 8);
  if (!Send(request)) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending.erase(id);
    return HRESULT_RPC_S_CALL_FAILED_DNE;
  }
  std::unique_lock<std::mutex> lock(m_lock);
  m_cv.wait(lock, [&] { return pending.done || m_broken; });
  m_pending.erase(id);
  // A reply that arrived before the connection ended is still used. Otherwise the request was sent
  // and may have run, hence a different code from the "did not execute" one above.
  if (!pending.done) return HRESULT_RPC_S_CALL_FAILED;
  *reply = std::move(pending.reply);
  return S_OK;
}

// Remembers how many locks this peer holds on each factory, with one reference per factory. Two
// locks and one unlock leave 1, which End later undoes with a single LockServer(FALSE). The calls
// into the factory at the end are made outside the lock because they run object code.
void Connection::NoteServerLock(IClassFactory* factory, bool lock) {
  bool undo = false, release = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_broken) {
      undo = lock;  // the peer has gone already
    } else if (lock) {
      auto [it, added] = m_serverLocks.emplace(factory, 0);
      if (added) factory->AddRef();
      ++it->second;
    } else {
      auto it = m_serverLocks.find(factory);
      if (it != m_serverLocks.end() && --it->second == 0) {
        m_serverLocks.erase(it);
        release = true;
      }
    }
  }
  if (undo) factory->LockServer(FALSE);
  if (release) factory->Release();
}

void Connection::KeepHolds(std::uint64_t callId, std::vector<IUnknown*> holds) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_broken) {
      auto& slot = m_holds[callId];
      slot.insert(slot.end(), holds.begin(), holds.end());
      return;
    }
  }
  // The connection has ended, so no acknowledgement will come and End has already emptied the
  // table.
  for (IUnknown* p : holds) p->Release();
}

bool Connection::ReadMessage(std::vector<std::uint8_t>* body) {
  std::uint32_t len = 0;
  if (!win32::RecvAll(m_fd, &len, 4)) return false;
  // Nine bytes are the kind and the call id, which ReadLoop reads without checking the size again.
  if (len < 9 || len > wire::kMaxMessage) return false;
  // The buffer grows with what has arrived, not with what the length claims.
  body->clear();
  std::size_t done = 0;
  while (done < len) {
    // Reads at most 64 KiB at a time: a body of 150000 bytes arrives as 65536, 65536 and 18928.
    std::size_t chunk = std::min<std::size_t>(len - done, 1u << 16);
    body->resize(done + chunk);
    if (!win32::RecvAll(m_fd, body->data() + done, chunk)) return false;
    done += chunk;
  }
  return true;
}

// The only reader of the socket. On an incoming connection it hands requests to the pool and deals
// with releases and acknowledgements itself; on an outgoing one it passes replies to waiting
// calls. Another message kind ends the connection.
void Connection::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> msg;
  while (ReadMessage(&msg)) {
    std::uint8_t kind = msg[0];
    std::uint64_t callId;
    std::memcpy(&callId, &msg[1], 8);
    if (m_incoming) {
      if (!EnterWork()) return;  // the process is ending
      if (kind == kRequest) {
        // The work entered above now belongs to the job, which leaves it after serving. Meanwhile
        // the reader goes on, so other messages from this peer are not held up by a long call.
        S().pool.Submit([self, m = std::move(msg)] {
          Serve(self, m);
          LeaveWork();
        });
        msg = {};
        continue;
      }
      // Balances EnterWork for messages handled on this thread, including when the loop is left by
      // break.
      struct Leave {
        ~Leave() { LeaveWork(); }
      } leave;
      if (kind == kRelease) {
        wire::Reader r(msg.data() + 9, msg.size() - 9);
        GUID oid = r.Guid();
        std::uint32_t n = r.U32();
        if (r.Ok()) S().exports.Release(oid, this, n);
      } else if (kind == kHoldAck) {
        std::vector<IUnknown*> holds;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          auto it = m_holds.find(callId);
          if (it != m_holds.end()) {
            holds = std::move(it->second);
            m_holds.erase(it);
          }
        }
        for (IUnknown* p : holds) p->Release();
      } else {
        break;  // not a message a client sends
      }
    } else {
      if (kind != kReply) break;
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_pending.find(callId);
      // A reply that no call is waiting for, or a second one for the same call, is ignored and the
      // connection goes on.
      if (it != m_pending.end() && !it->second->done) {
        it->second->reply = std::move(msg);
        it->second->done = true;
        msg = {};
        // All calls on the connection share one condition variable, so every waiter wakes and
        // tests its own entry.
        m_cv.notify_all();
      }
    }
  }
  End();
}

void Connection::End() {
  // Unblocks reads and writes on both sides but keeps the descriptor, which the destructor closes.
  shutdown(m_fd, SHUT_RDWR);
  std::map<std::uint64_t, std::vector<IUnknown*>> holds;
  std::map<IClassFactory*, std::uint32_t> serverLocks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the same lock as the swaps. KeepHolds and NoteServerLock test it there, so nothing
    // can be added to the tables after they were emptied.
    m_broken = true;
    holds.swap(m_holds);
    serverLocks.swap(m_serverLocks);
    m_cv.notify_all();
  }
  if (m_incoming && !EnterWork()) return;
  for (auto& [id, list] : holds)
    for (IUnknown* p : list) p->Release();
  for (auto& [factory, count] : serverLocks) {
    while (count--) factory->LockServer(FALSE);
    factory->Release();
  }
  if (m_incoming) LeaveWork();
  State& s = S();
  if (m_incoming) {
    if (!EnterWork()) return;
    s.exports.DropConnection(this);
    // Connections are marked by address, and a later one may be allocated at the same place; a
    // mark left behind would make the table refuse it references.
    s.exports.ForgetConnection(this);
    LeaveWork();
  } else {
    std::lock_guard<std::mutex> lock(s.lock);
    auto it = s.outgoing.find(m_endpoint);
    // GetConnection may already have put a new connection in this slot, which must not be removed.
    if (it != s.outgoing.end() && it->second.get() == this) s.outgoing.erase(it);
  }
}

// ---- interface pointers on the wire: present, endpoint, object id, interface id,
// and whether a reference for the receiver comes with it.
HRESULT EncodeInterface(wire::Writer& w, IUnknown* p, const IID& iid, MarshalContext& ctx) {
  if (!p) {
    w.U8(0);
    return S_OK;
  }
  if (ProxyManager* m = AsProxy(p)) {
    // Handed on: the reference names the owner, not this process.
    w.U8(1);
    w.Str(m->EndpointName());
    w.Guid(m->Oid());
    w.Guid(iid);
    w.U8(0);
    // The receiver still has to get its own reference from the owner, so the proxy is kept until
    // the acknowledgement. In a request the caller's own pointer covers that time.
    if (ctx.reply) {
      p->AddRef();
      ctx.holds.push_back(p);
    }
    return S_OK;
  }
  std::string endpoint;
  HRESULT hr = EnsureListening(&endpoint);
  if (FAILED(hr)) return hr;
  GUID oid;
  hr = S().exports.Pin(p, iid, &oid);
  if (FAILED(hr)) return hr;
  w.U8(1);
  w.Str(endpoint);
  w.Guid(oid);
  w.Guid(iid);
  if (ctx.reply) {
    // The reply goes to the peer of an incoming connection, which calls back over it.
    S().exports.PinToConnection(oid, ctx.conn.get(), !ctx.conn->Broken());
    // Tells the receiver that its reference is already counted, which spares it a round trip.
    w.U8(1);
  } else {
    // The receiver will come back over a connection of its own that is not known here, so no
    // reference can be counted for it yet. The pin keeps the object exported until ReleaseContext.
    ctx.pins.push_back(oid);
    w.U8(0);
  }
  return S_OK;
}

HRESULT DecodeInterface(wire::Reader& r, const IID& iid, void** ppv, MarshalContext& ctx) {
  (void)ctx;
  *ppv = nullptr;
  std::uint8_t present = r.U8();
  if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
  if (!present) return S_OK;
  std::string endpoint;
  r.Str(&endpoint, 200);
  GUID oid = r.Guid();
  IID wireIid = r.Guid();
  bool refIncluded = r.U8() != 0;
  if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
  std::string own;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    own = s.endpoint;
  }
  if (!own.empty() && endpoint == own) {
    // Back at its owner: the object itself.
    HRESULT hr = S().exports.Local(oid, iid, ppv);
    // Gives back the reference that came with the message, after Local has taken its own. An
    // import has no connection and carries none.
    if (refIncluded && ctx.conn) S().exports.Release(oid, ctx.conn.get(), 1);
    return hr;
  }
  ProxyManager* m = nullptr;
  HRESULT hr = GetManager(endpoint, oid, refIncluded, &m);
  if (FAILED(hr)) return hr;
  // The reference GetManager returned passes to the caller, so it is not released here.
  if (iid == IID_IUnknown) {
    *ppv = static_cast<IUnknown*>(m);
    return S_OK;
  }
  const ProxyStubEntry* entry = FindProxyStub(wireIid);
  // The sender already named this interface, so the proxy is made without asking the owner. A
  // different interface has to be queried for remotely.
  if (wireIid == iid && entry) {
    hr = m->AddInterface(iid, entry, ppv);
  } else {
    hr = m->QueryInterface(iid, ppv);
  }
  // Drops the reference from GetManager, as ppv now carries its own. If the step above failed this
  // may be the last one, which returns the remote reference too.
  m->Release();
  return hr;
}

// Both lists are cleared, so a second call on the same context does nothing.
void ReleaseContext(MarshalContext& ctx) {
  for (const GUID& oid : ctx.pins) S().exports.Unpin(oid);
  ctx.pins.clear();
  for (IUnknown* p : ctx.holds) p->Release();
  ctx.holds.clear();
}

}  // namespace com::rpc

// ---- the public side
namespace com {

HRESULT LocalEndpoint(std::string* endpoint) { return rpc::EnsureListening(endpoint); }

HRESULT ExportObjectReference(IUnknown* pUnk, REFIID riid, ObjectReference* ref) {
  if (!pUnk || !ref) return E_INVALIDARG;
  HRESULT hr = rpc::EnsureListening(&ref->endpoint);
  if (FAILED(hr)) return hr;
  hr = rpc::S().exports.Pin(pUnk, riid, &ref->objectId);
  if (FAILED(hr)) return hr;
  // The strong reference must be added before the pin goes; in the opposite order a newly exported
  // object would have no holder and be freed in between. Each export needs its own revoke.
  rpc::S().exports.Strong(ref->objectId, +1);
  rpc::S().exports.Unpin(ref->objectId);
  ref->iid = riid;
  return S_OK;
}

HRESULT RevokeObjectReference(const ObjectReference& ref) {
  // Succeeds for an unknown id too, since the table ignores ids it does not have.
  rpc::S().exports.Strong(ref.objectId, -1);
  return S_OK;
}

HRESULT ImportObjectReference(const ObjectReference& ref, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Writes the same fields as EncodeInterface and decodes them at once, so imports and pointers in
  // messages share one path. The final 0 says that no reference is included, so a new proxy asks
  // the owner for one.
  wire::Writer w;
  w.U8(1);
  w.Str(ref.endpoint);
  w.Guid(ref.objectId);
  w.Guid(ref.iid);
  w.U8(0);
  wire::Reader r(w.Bytes().data(), w.Size());
  rpc::MarshalContext ctx;
  return rpc::DecodeInterface(r, riid, ppv, ctx);
}

std::string FormatObjectReference(const ObjectReference& ref) {
  // A printed GUID takes 38 characters and a terminator, so 40 is enough.
  OLECHAR a[40], b[40];
  StringFromGUID2(ref.objectId, a, 40);
  StringFromGUID2(ref.iid, b, 40);
  std::string out;
  for (const OLECHAR* p : {a, b}) {
    for (int i = 0; p[i]; ++i) out += static_cast<char>(p[i]);
    out += ' ';
  }
  return out + ref.endpoint;
}

bool ParseObjectReference(const std::string& text, ObjectReference* ref) {
  // The layout is 38 characters, a space, 38 characters, a space, then the endpoint from offset
  // 78.
  if (text.size() < 78 || text[38] != ' ' || text[77] != ' ') return false;
  OLECHAR g[39];
  for (int part = 0; part < 2; ++part) {
    // The second GUID starts at offset 39, just after the first space.
    for (int i = 0; i < 38; ++i) g[i] = static_cast<unsigned char>(text[static_cast<std::size_t>(part * 39 + i)]);
    g[38] = 0;
    // ref may be partly filled when false is returned, so callers must not use it then.
    if (FAILED(CLSIDFromString(g, part == 0 ? &ref->objectId : &ref->iid))) return false;
  }
  ref->endpoint = text.substr(78);
  return !ref->endpoint.empty();
}

bool IsProxy(IUnknown* p) { return rpc::AsProxy(p) != nullptr; }

}  // namespace com
