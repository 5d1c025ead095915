// A stream in memory that grows on write; clones share the bytes and keep
// their own seek position.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "com/object.h"
#include "com/objidl.h"

namespace {

// Implements an in-memory IStream whose instances can share one byte vector. CreateStreamOnHGlobal
// makes a fresh SharedBytes and a stream at position 0, and Clone makes another stream over the
// same SharedBytes, so bytes written through one are seen by the other. The mutex here guards the
// vector and also the position of each stream attached to it. It isn't recursive, so a method
// holding it must not call another one that locks.
struct SharedBytes {
  std::mutex lock;
  std::vector<BYTE> bytes;
};

class MemoryStream final : public com::Object<MemoryStream, IStream> {
 public:
  static constexpr bool kNoModuleLock = true;
  explicit MemoryStream(std::shared_ptr<SharedBytes> data, ULONGLONG pos = 0) : m_data(std::move(data)), m_pos(pos) {}

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(m_data->lock);
    ULONGLONG size = m_data->bytes.size();
    // The first test keeps the unsigned subtraction from wrapping, since Seek or a SetSize on a
    // clone can leave the position beyond the end. With size 10, position 7 and cb 8, n is 3; a
    // short or empty read still returns S_OK.
    ULONG n = m_pos >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - m_pos));
    if (n) std::memcpy(pv, m_data->bytes.data() + m_pos, n);
    m_pos += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // An empty write returns before the resize, so it never extends the stream, even when the
    // position is past the end.
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> lock(m_data->lock);
    ULONGLONG end = m_pos + cb;
    // Checked before resizing because vector::resize throws length_error above max_size, and the
    // handler below catches only bad_alloc.
    if (end > m_data->bytes.max_size() || end < m_pos) return STG_E_MEDIUMFULL;
    try {
      // Growing zero-fills any gap left by seeking past the end. With size 4, position 10 and cb
      // 2, end is 12 and bytes 4 to 9 become zero.
      if (end > m_data->bytes.size()) m_data->bytes.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(m_data->bytes.data() + m_pos, pv, cb);
    m_pos = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard<std::mutex> lock(m_data->lock);
    LONGLONG base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(m_pos); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(m_data->bytes.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG move = dlibMove.QuadPart;
    // Rejects a target below zero or above the LONGLONG maximum before m_pos changes, so a failed
    // seek leaves the position alone. A target past the end is allowed: with size 10,
    // STREAM_SEEK_END and a move of -4 gives 6, and a move of 5 gives 15.
    if ((move < 0 && base + move < 0) ||
        (move > 0 && base > std::numeric_limits<LONGLONG>::max() - move))
      return STG_E_INVALIDFUNCTION;
    m_pos = static_cast<ULONGLONG>(base + move);
    if (plibNewPosition) plibNewPosition->QuadPart = m_pos;
    return S_OK;
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    std::lock_guard<std::mutex> lock(m_data->lock);
    if (libNewSize.QuadPart > m_data->bytes.max_size()) return STG_E_MEDIUMFULL;
    try {
      // Positions are not adjusted, here or in clones. After a shrink, a stream left beyond the
      // end reads zero bytes, and its next non-empty write grows the vector again.
      m_data->bytes.resize(static_cast<std::size_t>(libNewSize.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pstm) return STG_E_INVALIDPOINTER;
    ULONGLONG readTotal = 0, writtenTotal = 0;
    BYTE buf[8192];
    // Copies in blocks of up to 8192 bytes, so a cb of 10000 takes reads of 8192 and 1808 if
    // enough data is there. The lock is held only inside Read, which lets pstm be a clone that
    // takes the same mutex in its Write.
    while (readTotal < cb.QuadPart) {
      ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(sizeof buf, cb.QuadPart - readTotal));
      ULONG got = 0;
      HRESULT hr = Read(buf, want, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
      readTotal += got;
      ULONG written = 0;
      hr = pstm->Write(buf, got, &written);
      writtenTotal += written;
      if (FAILED(hr)) {
        if (pcbRead) pcbRead->QuadPart = readTotal;
        if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
        return hr;
      }
    }
    if (pcbRead) pcbRead->QuadPart = readTotal;
    if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
    return S_OK;
  }

  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    // Zeroing leaves pwcsName null, so the caller has no name string to free.
    std::memset(pstatstg, 0, sizeof *pstatstg);
    pstatstg->type = STGTY_STREAM;
    std::lock_guard<std::mutex> lock(m_data->lock);
    pstatstg->cbSize.QuadPart = m_data->bytes.size();
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }

  STDMETHODIMP Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    ULONGLONG pos;
    {
      // The lock covers only the copy of the position and is released before the new object is
      // created.
      std::lock_guard<std::mutex> lock(m_data->lock);
      pos = m_pos;
    }
    MemoryStream* s = nullptr;
    HRESULT hr = CreateObject(&s, m_data, pos);
    if (SUCCEEDED(hr)) *ppstm = s;
    return hr;
  }

 private:
  // Shared ownership keeps the bytes alive until the last stream using them is gone.
  std::shared_ptr<SharedBytes> m_data;
  ULONGLONG m_pos;  // guarded by m_data->lock
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  // Only a null handle is accepted, as the storage is a vector and not global memory.
  if (hGlobal) return E_INVALIDARG;
  std::shared_ptr<SharedBytes> data;
  try {
    data = std::make_shared<SharedBytes>();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  MemoryStream* s = nullptr;
  HRESULT hr = MemoryStream::CreateObject(&s, std::move(data));
  if (SUCCEEDED(hr)) *ppstm = s;
  return hr;
}
