// Inside the calls between processes: connections, the export table, proxies and
// the parameter codec, shared by remoting.cpp, marshal.cpp and stdproxy.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/proxystub.h"
#include "com/remote.h"
#include "com/security.h"
#include "wire.h"

#ifndef RPC_X_BAD_STUB_DATA
#define RPC_X_BAD_STUB_DATA 1783L
#endif
#define HRESULT_RPC_X_BAD_STUB_DATA _HR(0x800706F7)
#ifndef RPC_E_INVALIDMETHOD
#define RPC_E_INVALIDMETHOD _HR(0x80010104)
#endif

namespace com::rpc {

enum MessageKind : std::uint8_t {
  kRequest = 1,
  kReply = 2,
  kRelease = 3,  // one-way: the sender drops references it holds
  kHoldAck = 4,  // one-way: the sender has taken the references of a reply
};

// Slots below 3 address the object itself rather than one of its interfaces.
enum SpecialSlot : std::uint16_t {
  kSlotQueryInterface = 0,
  kSlotAddRef = 1,
};

enum ReplyFlags : std::uint8_t {
  kReplyErrorInfo = 0x1,
  kReplyInvoked = 0x2,  // out parameters follow
  kReplyHolds = 0x4,    // acknowledge with kHoldAck once the references are taken
};

class Connection;

// What travels with the encoding or decoding of one message.
struct MarshalContext {
  std::shared_ptr<Connection> conn;  // the connection the message goes over
  bool reply = false;                // the answer of a served call
  std::vector<IUnknown*> holds;      // proxies kept until the peer has its references
  std::vector<GUID> pins;            // exports kept reachable until the call is over
};

HRESULT EncodeInterface(wire::Writer& w, IUnknown* p, const IID& iid, MarshalContext& ctx);
// *ppv gets the interface asked for (null when the reference was null).
HRESULT DecodeInterface(wire::Reader& r, const IID& iid, void** ppv, MarshalContext& ctx);
// Releases what the context holds: pins at once, holds unless handed to the connection.
void ReleaseContext(MarshalContext& ctx);

// ---- proxies and stubs of the interfaces the runtime knows
const ProxyStubEntry* FindProxyStub(const IID& iid);
const MethodDesc* FindMethod(const InterfaceDesc* desc, unsigned slot);
const InterfaceDesc* DispatchDesc();
// Serves an IDispatch slot (3 to 6) of any interface built on IDispatch.
HRESULT InvokeDispatch(void* target, unsigned slot, void** args);
bool BuiltOnDispatch(const InterfaceDesc* desc);

// ---- parameters
// Client side: the in direction of a call, then its answer.
HRESULT EncodeRequest(wire::Writer& w, const MethodDesc& m, void** args, MarshalContext& ctx);
HRESULT DecodeReply(wire::Reader& r, const MethodDesc& m, void** args, MarshalContext& ctx);
// Sets every out parameter to its empty value, so that a failed call leaves them defined.
void ClearOutParams(const MethodDesc& m, void** args);

// Server side: decoded parameters of one served call, freed on destruction.
class ServerFrame {
 public:
  ServerFrame();
  ~ServerFrame();
  ServerFrame(const ServerFrame&) = delete;
  ServerFrame& operator=(const ServerFrame&) = delete;

  HRESULT Decode(wire::Reader& r, const MethodDesc& m, MarshalContext& ctx);
  void** Args() { return m_args.data(); }
  HRESULT EncodeReply(wire::Writer& w, MarshalContext& ctx);

  struct Slot;

 private:
  const MethodDesc* m_method = nullptr;
  std::vector<std::unique_ptr<Slot>> m_slots;
  std::vector<void*> m_args;
};

// ---- the transport
struct PeerIdentity {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, bool incoming) : m_fd(fd), m_incoming(incoming) {}
  ~Connection();

  bool Incoming() const { return m_incoming; }
  const PeerIdentity& Peer() const { return m_peer; }
  void SetPeer(const PeerIdentity& p) { m_peer = p; }
  const std::string& Endpoint() const { return m_endpoint; }
  void SetEndpoint(const std::string& e) { m_endpoint = e; }
  bool Broken() const { return m_broken.load(); }

  // Sends a message begun with BeginMessage; false when the connection has ended.
  bool Send(wire::Writer& w);
  // Sends a request and waits for its reply, as long as it takes.
  HRESULT Call(wire::Writer& request, std::vector<std::uint8_t>* reply);
  // Keeps proxies of a reply until the peer acknowledges it.
  void KeepHolds(std::uint64_t callId, std::vector<IUnknown*> holds);
  // Counts a peer's successful LockServer calls on a class factory of this process, so that
  // the locks it still holds when the connection ends are undone (a peer that dies locked
  // would otherwise keep this server running for good).
  void NoteServerLock(IClassFactory* factory, bool lock);

  // The reading loop; runs on its own thread until the connection ends.
  void ReadLoop();

 private:
  struct Pending {
    bool done = false;
    std::vector<std::uint8_t> reply;
  };
  bool ReadMessage(std::vector<std::uint8_t>* body);
  void End();

  int m_fd;
  bool m_incoming;
  PeerIdentity m_peer{};
  std::string m_endpoint;
  std::atomic<bool> m_broken{false};
  std::mutex m_writeLock;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::uint64_t m_nextCall = 1;
  std::map<std::uint64_t, Pending*> m_pending;
  std::map<std::uint64_t, std::vector<IUnknown*>> m_holds;
  std::map<IClassFactory*, std::uint32_t> m_serverLocks;  // one reference per factory
};

// Starts a message of the given kind; the length and call id are filled in later.
void BeginMessage(wire::Writer& w, MessageKind kind, std::uint64_t callId = 0);

}  // namespace com::rpc
