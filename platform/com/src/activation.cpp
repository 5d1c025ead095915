// The client side of the activation broker: class objects registered for
// CLSCTX_LOCAL_SERVER are announced over one connection that lasts as long as the
// process (the broker forgets them when it ends), and activation of a class that
// no class object of this process serves asks the broker for a reference.
#include "activation.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "remoting.h"
#include "win32/root.h"
#include "win32/unix_socket.h"

namespace com::rpc {

namespace {

// The announcing connection, made on first use and kept.
struct Announcer {
  std::mutex lock;
  int fd = -1;
};
Announcer& A() {
  static Announcer* a = new Announcer();
  return *a;
}

}  // namespace

std::string BrokerSocketPath() { return win32::PlatformPath("com/activation.sock"); }

bool SendFrame(int fd, const wire::Writer& w) {
  std::uint32_t len = static_cast<std::uint32_t>(w.Size());
  std::vector<std::uint8_t> out(4 + w.Size());
  std::memcpy(out.data(), &len, 4);
  if (w.Size()) std::memcpy(out.data() + 4, const_cast<wire::Writer&>(w).Bytes().data(), w.Size());
  return win32::SendAll(fd, out.data(), out.size());
}

bool RecvFrame(int fd, std::vector<std::uint8_t>* body, std::size_t max) {
  std::uint32_t len = 0;
  if (!win32::RecvAll(fd, &len, 4) || len > max) return false;
  body->assign(len, 0);
  return win32::RecvAll(fd, body->data(), len);
}

HRESULT BrokerAnnounce(REFCLSID clsid, IUnknown* factory, DWORD* cookie, ObjectReference* ref) {
  *cookie = 0;
  Announcer& a = A();
  std::lock_guard<std::mutex> lock(a.lock);
  if (a.fd < 0) a.fd = win32::ConnectUnixSocket(BrokerSocketPath());
  if (a.fd < 0) return S_FALSE;  // no broker: the class is served to this process only
  HRESULT hr = ExportObjectReference(factory, IID_IClassFactory, ref);
  if (FAILED(hr)) return hr;
  wire::Writer w;
  w.U8(kBrokerAnnounce);
  w.Guid(clsid);
  w.Str(FormatObjectReference(*ref));
  std::vector<std::uint8_t> reply;
  if (!SendFrame(a.fd, w) || !RecvFrame(a.fd, &reply, 64)) {
    close(a.fd);
    a.fd = -1;
    return S_FALSE;
  }
  wire::Reader r(reply.data(), reply.size());
  hr = static_cast<HRESULT>(r.U32());
  *cookie = r.U32();
  return r.Ok() ? hr : E_FAIL;
}

void BrokerWithdraw(DWORD cookie) {
  if (!cookie) return;
  wire::Writer w;
  w.U8(kBrokerWithdraw);
  w.U32(cookie);
  Announcer& a = A();
  std::lock_guard<std::mutex> lock(a.lock);
  std::vector<std::uint8_t> reply;
  if (a.fd >= 0 && (!SendFrame(a.fd, w) || !RecvFrame(a.fd, &reply, 64))) {
    close(a.fd);
    a.fd = -1;
  }
}

HRESULT BrokerActivate(REFCLSID clsid, REFIID riid, void** ppv) {
  int fd = win32::ConnectUnixSocket(BrokerSocketPath());
  if (fd < 0) return REGDB_E_CLASSNOTREG;
  wire::Writer w;
  w.U8(kBrokerActivate);
  w.Guid(clsid);
  std::vector<std::uint8_t> reply;
  bool ok = SendFrame(fd, w) && RecvFrame(fd, &reply, 4096);
  close(fd);
  if (!ok) return CO_E_SERVER_EXEC_FAILURE;
  wire::Reader r(reply.data(), reply.size());
  HRESULT hr = static_cast<HRESULT>(r.U32());
  std::string text;
  r.Str(&text, 4000);
  if (!r.Ok()) return CO_E_SERVER_EXEC_FAILURE;
  if (FAILED(hr)) return hr;
  ObjectReference ref;
  if (!ParseObjectReference(text, &ref)) return CO_E_SERVER_EXEC_FAILURE;
  return ImportObjectReference(ref, riid, ppv);
}

}  // namespace com::rpc
