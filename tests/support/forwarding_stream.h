// A test's own stream over a memory stream: each call goes on to the memory stream, and a test
// class hides the calls it watches, calling on through ForwardingStream. The memory stream is
// made in FinalConstruct and released in FinalRelease; a class with hooks of its own calls
// these too.
#pragma once

#include "com/com.h"
#include "com/object.h"

namespace testsupport {

template <class Derived>
class ForwardingStream : public com::Object<Derived, IStream> {
 public:
  static constexpr bool kNoModuleLock = true;
  HRESULT FinalConstruct() { return CreateStreamOnHGlobal(nullptr, TRUE, &m_inner); }
  void FinalRelease() {
    if (m_inner) m_inner->Release();
    m_inner = nullptr;
  }
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override { return m_inner->Read(pv, cb, pcbRead); }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override { return m_inner->Write(pv, cb, pcbWritten); }
  STDMETHODIMP Seek(LARGE_INTEGER d, DWORD o, ULARGE_INTEGER* p) override { return m_inner->Seek(d, o, p); }
  STDMETHODIMP SetSize(ULARGE_INTEGER n) override { return m_inner->SetSize(n); }
  STDMETHODIMP CopyTo(IStream* s, ULARGE_INTEGER cb, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
    return m_inner->CopyTo(s, cb, r, w);
  }
  STDMETHODIMP Commit(DWORD f) override { return m_inner->Commit(f); }
  STDMETHODIMP Revert() override { return m_inner->Revert(); }
  STDMETHODIMP LockRegion(ULARGE_INTEGER a, ULARGE_INTEGER b, DWORD c) override { return m_inner->LockRegion(a, b, c); }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER a, ULARGE_INTEGER b, DWORD c) override { return m_inner->UnlockRegion(a, b, c); }
  STDMETHODIMP Stat(STATSTG* st, DWORD f) override { return m_inner->Stat(st, f); }
  STDMETHODIMP Clone(IStream** pp) override { return m_inner->Clone(pp); }

 private:
  IStream* m_inner = nullptr;
};

}  // namespace testsupport
