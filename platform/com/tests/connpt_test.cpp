/*
 * Checks how an event source connects sinks, hands out cookies, calls the sinks in slot order and
 * drops them again. A test gets the source's connection point, advises sinks on it and then fires;
 * sinks record calls in a shared log, a counter or a callback. The later tests change the set of
 * sinks while an event is being delivered, first from inside a sink and then from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "com/com.h"
#include "com/connpt.h"
#include "com/object.h"
#include "com/ptr.h"

struct ITestEvents : IUnknown {
  STDMETHOD(OnEvent)(LONG n) PURE;

 protected:
  ~ITestEvents() = default;
};
inline constexpr IID IID_ITestEvents = QV_GUID(0x1B0C2D10, 0x4444, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);
QV_INTERFACE_ID(ITestEvents, IID_ITestEvents)

namespace {

class CSource : public com::Object<CSource, com::ConnectionPointContainer> {
 public:
  // Adding the point to the container is what lets FindConnectionPoint find it by its interface
  // ID.
  CSource() : m_events(this, IID_ITestEvents) { AddConnectionPoint(&m_events); }
  void Fire(LONG n) {
    // The downcast needs ForEachSink to pass the pointer that belongs to the sink's ITestEvents
    // interface, not just any IUnknown of the same object.
    m_events.ForEachSink([n](IUnknown* sink) { static_cast<ITestEvents*>(sink)->OnEvent(n); });
  }
  com::ConnectionPoint& Point() { return m_events; }

 private:
  com::ConnectionPoint m_events;
};

struct Log {
  std::mutex lock;
  std::vector<std::pair<int, LONG>> calls;  // sink id, event
};

class CSink : public com::Object<CSink, ITestEvents> {
 public:
  CSink(int id, Log* log) : m_id(id), m_log(log) {}
  STDMETHODIMP OnEvent(LONG n) override {
    // A null log is allowed; the threaded test uses it to count events without storing them.
    if (m_log) {
      std::lock_guard<std::mutex> lock(m_log->lock);
      m_log->calls.push_back({m_id, n});
    }
    ++count;
    // The log's lock is already released here, so the callback may fire or unadvise without
    // deadlocking on it.
    if (onEvent) onEvent();
    return S_OK;
  }
  std::atomic<int> count{0};
  std::function<void()> onEvent;

 private:
  int m_id;
  Log* m_log;
};

// CreateObject hands over one reference and Attach takes it without adding another, so the object
// goes when the returned pointer does.
template <class T, class... A>
com::ComPtr<T> Make(A&&... a) {
  T* p = nullptr;
  EXPECT_EQ(T::CreateObject(&p, std::forward<A>(a)...), S_OK);
  return com::ComPtr<T>::Attach(p);
}

com::ComPtr<IConnectionPoint> FindPoint(CSource* source) {
  com::ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(source->FindConnectionPoint(IID_ITestEvents, &cp), S_OK);
  return cp;
}

TEST(ConnectionPoint, EachEventReachesBothSinksInSlotOrder) {
  Log log;
  auto source = Make<CSource>();
  auto a = Make<CSink>(1, &log);
  auto b = Make<CSink>(2, &log);
  auto cp = FindPoint(source.Get());
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(a->GetUnknown(), &ca), S_OK);
  ASSERT_EQ(cp->Advise(b->GetUnknown(), &cb), S_OK);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(cb, 2u);
  source->Fire(10);
  source->Fire(11);
  std::vector<std::pair<int, LONG>> expected = {{1, 10}, {2, 10}, {1, 11}, {2, 11}};
  EXPECT_EQ(log.calls, expected);

  com::ComPtr<IEnumConnections> e;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  CONNECTDATA cd[3];
  ULONG got = 0;
  // Three are asked for and two are connected, so the result is S_FALSE with got = 2, and cd[2]
  // must not be read.
  EXPECT_EQ(e->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, 1u);
  EXPECT_EQ(cd[1].dwCookie, 2u);
  // Next gives the caller a reference in pUnk, which has to be released by hand.
  cd[0].pUnk->Release();
  cd[1].pUnk->Release();

  EXPECT_EQ(cp->Unadvise(ca), S_OK);
  // A cookie is spent once its sink is removed, so using it again is an error, not a silent
  // success.
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(cb), S_OK);
}

TEST(ConnectionPoint, UnadviseDuringFiringSkipsTheRemovedSinkAndFreesItsSlot) {
  Log log;
  auto source = Make<CSource>();
  auto a = Make<CSink>(1, &log);
  auto b = Make<CSink>(2, &log);
  auto cp = FindPoint(source.Get());
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(a->GetUnknown(), &ca), S_OK);
  ASSERT_EQ(cp->Advise(b->GetUnknown(), &cb), S_OK);
  // The first sink removes the second one and itself while the event is fired.
  a->onEvent = [&] {
    // The second sink has not been reached yet, so the loop in progress must notice its removal;
    // the first then removes itself from within its own call.
    cp->Unadvise(cb);
    cp->Unadvise(ca);
  };
  source->Fire(1);
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(b->count, 0);
  a->onEvent = nullptr;
  source->Fire(2);
  // With the callback cleared, an unchanged count shows that the sink really is disconnected.
  EXPECT_EQ(a->count, 1);
  DWORD again = 0;
  ASSERT_EQ(cp->Advise(b->GetUnknown(), &again), S_OK);
  EXPECT_EQ(again, 1u);  // the first free slot
  EXPECT_EQ(cp->Unadvise(again), S_OK);
}

TEST(ConnectionPoint, RefusesSinksWithoutTheInterfaceAndUnknownInterfaces) {
  auto source = Make<CSource>();
  auto cp = FindPoint(source.Get());
  // Starts nonzero so that the check for 0 proves the failed Advise wrote the cookie.
  DWORD cookie = 5;
  // The source is a valid object but has no ITestEvents, which makes it unfit as a sink.
  EXPECT_EQ(cp->Advise(source->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  com::ComPtr<IConnectionPoint> none;
  EXPECT_EQ(source->FindConnectionPoint(IID_IStream, &none), CONNECT_E_NOCONNECTION);
  com::ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(cp->GetConnectionPointContainer(&container), S_OK);
  EXPECT_EQ(static_cast<IConnectionPointContainer*>(source.Get()), container.Get());
  IID iid;
  cp->GetConnectionInterface(&iid);
  EXPECT_TRUE(IsEqualIID(iid, IID_ITestEvents));
}

TEST(ConnectionPoint, FiringOnManyThreadsWhileSinksComeAndGo) {
  auto source = Make<CSource>();
  auto steady = Make<CSink>(1, nullptr);
  auto cp = FindPoint(source.Get());
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(steady->GetUnknown(), &cookie), S_OK);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto s = Make<CSink>(2, nullptr);
      DWORD c = 0;
      if (cp->Advise(s->GetUnknown(), &c) == S_OK) cp->Unadvise(c);
    }
  });
  std::vector<std::thread> firing;
  for (int t = 0; t < 4; ++t)
    firing.emplace_back([&] {
      for (int i = 0; i < 500; ++i) source->Fire(i);
    });
  // The firing threads are joined before stop is set, so sinks keep coming and going for as long
  // as events are fired.
  for (auto& t : firing) t.join();
  stop = true;
  churn.join();
  // Four threads fire 500 events each, and the sink that stays connected must miss none: 4 * 500 =
  // 2000.
  EXPECT_EQ(steady->count, 2000);
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

}  // namespace
