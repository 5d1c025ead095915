// IStream on an attachment's PR_ATTACH_DATA_BIN: reads and writes go straight to the
// attachment's value, so the data is in place when the attachment is saved.
#include <cstring>

#include "objects.h"

namespace mapi::detail {

namespace {
constexpr const char* kIface = "IStream";

// Gives callers a seekable stream over one attachment's bytes. Nothing is buffered here: Read,
// Write, Seek, SetSize, CopyTo and Stat work on the attachment's own value under the store's lock,
// and share one position, pos_, that may lie beyond the end. The methods that change the value
// first check writable_.
class AttachStream final : public IStream, public ObjectBase {
 public:
  AttachStream(std::shared_ptr<Store> store, AttachObj* attach, bool writable)
      : store_(std::move(store)), attach_(attach), writable_(writable) {
    attach_->AddRef();
  }
  ~AttachStream() override { attach_->Release(); }
  QV_MAPI_REFCOUNT

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IStream derives from ISequentialStream and IUnknown, so one pointer answers for all three.
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    QV_FAULT(kIface, Read);
    std::lock_guard<std::mutex> guard(store_->mu);
    const std::string& data = attach_->DataView();
    // With 10 bytes of data, pos_ 8 and cb 5, n is 2. At or past the end n is 0 and the call still
    // succeeds, which is how a reader sees the end.
    size_t n = pos_ < data.size() ? std::min<size_t>(cb, data.size() - pos_) : 0;
    if (n) std::memcpy(pv, data.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return fault_.result(S_OK);
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Cleared before the checks below, so that a refused write reports zero bytes.
    if (pcbWritten) *pcbWritten = 0;
    QV_FAULT(kIface, Write);
    if (!writable_) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> guard(store_->mu);
    std::string& data = attach_->Data();
    // Grows the value but never shortens it. With 4 bytes of data, pos_ 6 and cb 3 it becomes 9
    // bytes long, and resize fills the gap at 4 and 5 with zeros.
    if (data.size() < pos_ + cb) data.resize(pos_ + cb);
    std::memcpy(data.data() + pos_, pv, cb);
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return fault_.result(S_OK);
  }

  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard<std::mutex> guard(store_->mu);
    long long base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<long long>(attach_->DataView().size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    long long target = base + dlibMove.QuadPart;
    // pos_ is not yet changed here, so a refused seek leaves it where it was. A target past the
    // end is accepted, and the value grows only when something is written there.
    if (target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(target);
    if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(target);
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> guard(store_->mu);
    // pos_ stays as it is, even when the value now ends before it. Added bytes are zeros.
    attach_->Data().resize(static_cast<size_t>(libNewSize.QuadPart));
    return S_OK;
  }

  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (!pstm) return STG_E_INVALIDPOINTER;
    // The bytes are copied out so that the lock is free before pstm->Write: the target may be a
    // stream of the same store, whose Write takes this non-recursive mutex and would deadlock.
    std::string chunk;
    {
      std::lock_guard<std::mutex> guard(store_->mu);
      const std::string& data = attach_->DataView();
      size_t n = pos_ < data.size() ? std::min<size_t>(static_cast<size_t>(cb.QuadPart), data.size() - pos_) : 0;
      // substr throws when its start is beyond the size, hence the clamp.
      chunk = data.substr(pos_ < data.size() ? pos_ : data.size(), n);
      pos_ += n;
    }
    ULONG written = 0;
    HRESULT hr = pstm->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
    if (pcbRead) pcbRead->QuadPart = chunk.size();
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* pstatstg, DWORD) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(store_->mu);
    // Also leaves pwcsName null, whatever the flag asks, so the caller has no name to free.
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = attach_->DataView().size();
    pstatstg->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
    return S_OK;
  }

  HRESULT Clone(IStream**) override { return STG_E_INVALIDFUNCTION; }

 private:
  std::shared_ptr<Store> store_;
  // Taken in the constructor and released in the destructor, so the attachment outlives the
  // caller's own reference.
  AttachObj* attach_;  // one reference
  bool writable_;
  size_t pos_ = 0;
};
}  // namespace

HRESULT CreateAttachStream(std::shared_ptr<Store> store, AttachObj* attach, bool writable, IStream** out) {
  *out = new AttachStream(std::move(store), attach, writable);
  return S_OK;
}

}  // namespace mapi::detail
