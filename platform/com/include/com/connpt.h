// Connection points: an object that fires events embeds one ConnectionPoint per
// source interface and derives from ConnectionPointContainer. Any number of sinks
// may advise; each has a slot, and its cookie is the slot number plus one.
#pragma once

#include <mutex>
#include <vector>

#include "com/ocidl.h"
#include "com/ptr.h"

namespace com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // container is the embedding object's; reference counting goes to it.
  ConnectionPoint(IConnectionPointContainer* container, REFIID iid);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetConnectionInterface(IID* pIID) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Interface() const { return m_iid; }

  // For firing: the number of slots, taken once, then each slot's sink with a
  // reference (null for a free slot). No lock is held while a sink is called.
  UINT SlotCount();
  ComPtr<IUnknown> SinkAt(UINT slot);
  template <class F>
  void ForEachSink(F&& f) {
    UINT n = SlotCount();
    for (UINT i = 0; i < n; ++i)
      if (ComPtr<IUnknown> sink = SinkAt(i)) f(sink.Get());
  }

 private:
  IConnectionPointContainer* m_container;
  IID m_iid;
  std::mutex m_lock;
  std::vector<IUnknown*> m_slots;  // one reference each; null when free
};

class ConnectionPointContainer : public IConnectionPointContainer {
 public:
  using interface_type = IConnectionPointContainer;

  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 protected:
  ConnectionPointContainer() = default;
  ~ConnectionPointContainer() = default;
  // Called by the embedding class's constructor, once per connection point.
  void AddConnectionPoint(ConnectionPoint* cp) { m_points.push_back(cp); }

 private:
  std::vector<ConnectionPoint*> m_points;
};

}  // namespace com
