// The objects both test programs serve: an echo object with one method per kind
// of parameter, a dual object reached through IDispatch, and a stream whose end
// is observable.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/enumerator.h"
#include "com/object.h"
#include "com/security.h"
#include "forwarding_stream.h"
#include "rtpeer.h"
#include "win32/identity.h"

namespace rt {

// Counts live objects and wakes whoever waits for a count to change.
struct Census {
  // Guards the counts and release. Waiters on cv test their condition under it, so a change made
  // while holding it cannot slip past them.
  std::mutex lock;
  std::condition_variable cv;
  int streams = 0;
  int blocked = 0;
  bool release = false;  // lets blocked calls return
};
// An inline function with a static local gives one census per process, built on first use, however
// many source files include this header.
inline Census& census() {
  static Census c;
  return c;
}

// A stream whose creation and end the census counts.
class CRtStream final : public testsupport::ForwardingStream<CRtStream> {
 public:
  // The lock is held until the return, so the base setup runs inside it and must not touch the
  // census: the mutex is not recursive and would deadlock.
  HRESULT FinalConstruct() {
    std::lock_guard<std::mutex> l(census().lock);
    ++census().streams;
    census().cv.notify_all();
    return ForwardingStream::FinalConstruct();
  }
  // The base teardown comes first, so whoever sees the count drop knows that it has finished.
  void FinalRelease() {
    ForwardingStream::FinalRelease();
    std::lock_guard<std::mutex> l(census().lock);
    --census().streams;
    census().cv.notify_all();
  }
};

class CRtDual final : public com::Object<CRtDual, com::Dispatch<IRtDual>> {
 public:
  static constexpr bool kNoModuleLock = true;
  STDMETHODIMP Greet(BSTR name, BSTR* greeting) override {
    std::u16string s = u"hello ";
    if (name) s += name;
    *greeting = SysAllocString(s.c_str());
    return S_OK;
  }
  // Division truncates toward zero: 7 gives 3 and "odd", while -3 gives -1, "odd" and S_FALSE.
  // S_FALSE is still a success code, so the outputs are valid with it.
  STDMETHODIMP Split(LONG n, LONG* half, BSTR* text) override {
    *half = n / 2;
    *text = SysAllocString(n % 2 ? u"odd" : u"even");
    return n < 0 ? S_FALSE : S_OK;
  }
};

class CRtEcho final : public com::Object<CRtEcho, IRtEcho> {
 public:
  static constexpr bool kNoModuleLock = true;
  // Gives back the reference Keep took for each entry; an object kept twice is listed twice and
  // released twice.
  void FinalRelease() {
    for (IUnknown* p : m_kept) p->Release();
  }

  // A null input counts as empty, so two nulls give an empty string rather than a null one.
  STDMETHODIMP Join(BSTR a, BSTR b, BSTR* joined) override {
    std::u16string s(a ? a : u"");
    s += b ? b : u"";
    *joined = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  // Tells a null string from an empty one: both have length 0, but only null sets isNull to 1 and
  // gives a null copy. Copying by byte length preserves embedded nulls and an odd last byte.
  STDMETHODIMP Inspect(BSTR s, LONG* isNull, LONG* length, BSTR* copy) override {
    *isNull = s == nullptr;
    *length = static_cast<LONG>(SysStringLen(s));
    *copy = s ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s)) : nullptr;
    return S_OK;
  }
  // Changes every value but e, so a result shows that the argument was really used. With l = 5, d
  // = 1.5, h = 4 and x = 3 the outputs are -5, 2.5, 8 and 1.5.
  STDMETHODIMP Scalars(LONG l, RT_COLOR e, VARIANT_BOOL b, DATE d, LONGLONG h, DOUBLE x, LONG* lOut, RT_COLOR* eOut,
                       VARIANT_BOOL* bOut, DATE* dOut, LONGLONG* hOut, DOUBLE* xOut) override {
    *lOut = -l;
    *eOut = e;
    *bOut = b ? VARIANT_FALSE : VARIANT_TRUE;
    *dOut = d + 1;
    *hOut = h * 2;
    *xOut = x / 2;
    return S_OK;
  }
  // VariantCopy clears its destination first, so copy must already be an initialised VARIANT.
  STDMETHODIMP EchoVariant(VARIANT v, VARIANT* copy) override { return VariantCopy(copy, &v); }
  STDMETHODIMP Result(LONG hr) override { return static_cast<HRESULT>(hr); }
  STDMETHODIMP Fail(BSTR description) override {
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetSource(const_cast<LPOLESTR>(u"rtpeer"));
    create->SetDescription(description);
    create->SetHelpContext(42);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    // SetErrorInfo keeps its own reference for the calling thread, so both local references can be
    // released afterwards.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return DISP_E_EXCEPTION;
  }
  STDMETHODIMP Sum(LONG n, LONG* values, LONG* sum) override {
    *sum = 0;
    for (LONG i = 0; i < n; ++i) *sum += values[i];
    return S_OK;
  }
  // Writes only the first half of the array and reports how much: n = 5 sets filled to 2 and
  // writes 0 and 10, leaving the other three elements untouched.
  STDMETHODIMP Fill(LONG n, LONG* values, LONG* filled) override {
    *filled = n / 2;
    for (LONG i = 0; i < *filled; ++i) values[i] = i * 10;
    return S_OK;
  }
  STDMETHODIMP Checksum(LONG n, BYTE* data, LONG* sum) override {
    // Unsigned, so overflow wraps in a defined way. The bytes 1, 2, 3 give 1, 33, then 1026;
    // reordering them changes the result.
    std::uint32_t h = 0;
    for (LONG i = 0; i < n; ++i) h = h * 31 + data[i];
    *sum = static_cast<LONG>(h);
    return S_OK;
  }
  STDMETHODIMP Self(IRtEcho** self) override {
    AddRef();
    *self = this;
    return S_OK;
  }
  STDMETHODIMP Nothing(IRtEcho** none) override {
    *none = nullptr;
    return S_FALSE;
  }
  // COM identity holds only for the pointer that QueryInterface returns for IID_IUnknown; other
  // interface pointers to one object may differ. Both arguments must be non-null.
  STDMETHODIMP Same(IUnknown* a, IUnknown* b, VARIANT_BOOL* same) override {
    IUnknown* ia = nullptr;
    IUnknown* ib = nullptr;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
    *same = ia == ib ? VARIANT_TRUE : VARIANT_FALSE;
    ia->Release();
    ib->Release();
    return S_OK;
  }
  STDMETHODIMP Keep(IUnknown* p) override {
    std::lock_guard<std::mutex> l(m_lock);
    p->AddRef();
    m_kept.push_back(p);
    return S_OK;
  }
  // Calls back into the object passed in, so "ab" comes back as "ab!" from a peer of this class.
  // The tail remains ours to free, whatever the call returns.
  STDMETHODIMP CallBack(IRtEcho* peer, BSTR text, BSTR* result) override {
    BSTR tail = SysAllocString(u"!");
    HRESULT hr = peer->Join(text, tail, result);
    SysFreeString(tail);
    return hr;
  }
  STDMETHODIMP Block() override {
    std::unique_lock<std::mutex> l(census().lock);
    ++census().blocked;
    census().cv.notify_all();
    // Waiting gives up the mutex, so other threads can read the counts and set release. Nothing
    // here resets release, so while it stays true later calls return at once.
    census().cv.wait(l, [] { return census().release; });
    --census().blocked;
    census().cv.notify_all();
    return S_OK;
  }
  // n must not be negative, as the cast would turn it into a huge size. For n = 3 the items are 0,
  // 100 and 200.
  STDMETHODIMP Enumerate(LONG n, IUnknown** ppEnum) override {
    std::vector<VARIANT> items(static_cast<std::size_t>(n));
    for (LONG i = 0; i < n; ++i) {
      items[i].vt = VT_I4;
      items[i].lVal = i * 100;
    }
    IEnumVARIANT* e = nullptr;
    HRESULT hr = com::Enumerator<IEnumVARIANT, com::VariantItems>::Create(std::move(items), &e);
    *ppEnum = e;
    return hr;
  }
  STDMETHODIMP OpenStream(IUnknown** stream) override {
    CRtStream* s = nullptr;
    HRESULT hr = CRtStream::CreateObject(&s);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    s->Write("stream text", 11, &written);
    LARGE_INTEGER zero{};
    // Writing left the position after the 11 bytes; without this seek a reader would start at the
    // end.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    *stream = static_cast<IStream*>(s);
    return S_OK;
  }
  // Reads a caller's stream from its start, as the voice data of a call is read.
  STDMETHODIMP ReadStream(IUnknown* stream, BSTR* text) override {
    IStream* s = nullptr;
    HRESULT hr = stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s));
    if (FAILED(hr)) return hr;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos{};
    s->Seek(zero, STREAM_SEEK_SET, &pos);
    std::string all;
    // Deliberately small, so that longer text needs several reads: 11 bytes take at least three,
    // and a read of zero bytes ends the loop.
    char buf[4];
    ULONG got = 0;
    while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) all.append(buf, got);
    s->Release();
    std::u16string w(all.begin(), all.end());
    *text = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return S_OK;
  }
  STDMETHODIMP WhoCalls(LONG* caller, LONG* acting, LONG* actingAfter) override {
    *caller = static_cast<LONG>(com::CurrentCaller().uid);
    // The order matters: acting is read between impersonating and reverting, and actingAfter shows
    // whether the thread got its own identity back.
    CoImpersonateClient();
    *acting = static_cast<LONG>(win32::ActingIdentity().uid);
    CoRevertToSelf();
    *actingAfter = static_cast<LONG>(win32::ActingIdentity().uid);
    return S_OK;
  }
  STDMETHODIMP Dual(IRtDual** dual) override {
    CRtDual* d = nullptr;
    HRESULT hr = CRtDual::CreateObject(&d);
    *dual = d;
    return hr;
  }

 private:
  std::mutex m_lock;
  std::vector<IUnknown*> m_kept;
};

}  // namespace rt
