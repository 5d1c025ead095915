/*
 * Puts reference counting under load from many threads. One test shares a single object whose
 * references are taken and dropped concurrently, and checks that it ends once and gives back its
 * module lock. The other creates separate memory streams in parallel and checks that none sees
 * another's data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/com.h"
#include "com/object.h"
#include "com/ptr.h"

namespace {

std::atomic<int> g_released{0};

// The stream methods are stubs; the class is there for its reference count and for IStream's base
// interface, ISequentialStream, which the threads query.
class CShared : public com::Object<CShared, IStream> {
 public:
  void FinalRelease() { ++g_released; }
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

TEST(ReferenceCount, ConcurrentReferencesEndInExactlyOneRelease) {
  g_released = 0;  // the count belongs to this run alone, also when the test is repeated in one process
  CShared* obj = nullptr;
  ASSERT_EQ(CShared::CreateObject(&obj), S_OK);
  // Read after the creation, so it includes the object's own lock; hence locks - 1 once the object
  // is gone.
  LONG locks = com::Module::Current().GetLockCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    obj->AddRef();  // each thread owns one reference and drops it at its end
    threads.emplace_back([obj] {
      for (int i = 0; i < 2000; ++i) {
        com::ComPtr<ISequentialStream> seq;
        // Each round takes two references, one by the query and one by the copy below, and drops
        // both at the end of the scope. Eight threads with 2000 rounds make 16000 such pairs on
        // one counter.
        obj->QueryInterface(IID_ISequentialStream, seq.ReleaseAndGetVoid());
        com::ComPtr<IUnknown> unk(seq.Get());
      }
      obj->Release();
    });
  }
  for (auto& t : threads) t.join();
  // The creator's reference is still held, so the object must have survived all the threads; the
  // release below is the last.
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(com::Module::Current().GetLockCount(), locks - 1);
}

TEST(ReferenceCount, StreamsMadeOnManyThreadsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 200; ++i) {
        com::ComPtr<IStream> s;
        if (CreateStreamOnHGlobal(nullptr, TRUE, &s) != S_OK) return;
        char c = static_cast<char>('a' + t);
        s->Write(&c, 1, nullptr);
        STATSTG st;
        s->Stat(&st, STATFLAG_NONAME);
        // One byte was written, so any other size would mean that the stream is shared with
        // another round or thread.
        if (st.cbSize.QuadPart == 1) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // Six threads make 200 streams each: 6 * 200 = 1200. A failed creation ends its thread early and
  // leaves the total short.
  EXPECT_EQ(ok, 1200);
}

}  // namespace
