// Connection points with any number of sinks.
#include "com/connpt.h"

#include "com/enumerator.h"

namespace com {

// Keeps the event sinks registered for one interface, and lists or finds the connection points of
// a container. Advise stores a sink in m_slots and returns the slot number plus one as the cookie;
// Unadvise empties that slot, and SlotCount with SinkAt lets a caller walk the slots. m_lock
// guards m_slots, which these calls share. A point counts its references on the container but
// holds a plain pointer to it, so no cycle forms and the container has to outlive its points.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID iid)
    : m_container(container), m_iid(iid) {}

ConnectionPoint::~ConnectionPoint() {
  for (IUnknown* p : m_slots)
    if (p) p->Release();
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return m_container->AddRef(); }
STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return m_container->Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = m_iid;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = m_container;
  m_container->AddRef();
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  void* sink = nullptr;
  if (FAILED(pUnkSink->QueryInterface(m_iid, &sink)) || !sink) return CONNECT_E_CANNOTCONNECT;
  // The sink's QueryInterface has already run by now: it is outside code that could call back into
  // this object and deadlock on m_lock.
  std::lock_guard<std::mutex> lock(m_lock);
  // The first empty slot is reused before the vector grows: with slots 0 to 2 filled, Unadvise(2)
  // empties slot 1 and the next Advise returns cookie 2 again. Slots are not erased, so the
  // cookies of other sinks stay valid.
  std::size_t slot = 0;
  while (slot < m_slots.size() && m_slots[slot]) ++slot;
  if (slot == m_slots.size()) m_slots.push_back(nullptr);
  m_slots[slot] = static_cast<IUnknown*>(sink);
  *pdwCookie = static_cast<DWORD>(slot + 1);
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD dwCookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (dwCookie == 0 || dwCookie > m_slots.size() || !m_slots[dwCookie - 1]) return CONNECT_E_NOCONNECTION;
    sink = m_slots[dwCookie - 1];
    m_slots[dwCookie - 1] = nullptr;
  }
  // Released outside the lock: a firing thread may hold its own reference still.
  sink->Release();
  return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<CONNECTDATA> items;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      if (!m_slots[i]) continue;
      // The list owns a reference to each sink, so a later Unadvise cannot destroy one it still
      // names.
      m_slots[i]->AddRef();
      items.push_back(CONNECTDATA{m_slots[i], static_cast<DWORD>(i + 1)});
    }
  }
  return EnumConnections::Create(std::move(items), ppEnum);
}

UINT ConnectionPoint::SlotCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<UINT>(m_slots.size());
}

// An emptied slot or an index past the end gives no sink, so a loop up to SlotCount must test each
// result; slots can change between the two calls.
ComPtr<IUnknown> ConnectionPoint::SinkAt(UINT slot) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (slot >= m_slots.size()) return nullptr;
  return ComPtr<IUnknown>(m_slots[slot]);
}

STDMETHODIMP ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<IConnectionPoint*> items;
  for (ConnectionPoint* cp : m_points) {
    cp->AddRef();
    items.push_back(cp);
  }
  return EnumConnectionPoints::Create(std::move(items), ppEnum);
}

STDMETHODIMP ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  for (ConnectionPoint* cp : m_points) {
    if (cp->Interface() == riid) {
      cp->AddRef();
      *ppCP = cp;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

}  // namespace com
