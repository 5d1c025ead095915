// Error info objects and the per-thread error info slot.
#include <atomic>
#include <new>

#include "com/oleauto.h"

namespace {

// Holds the details of an error and a per-thread slot that carries them from the failing code to
// its caller. One object offers both faces: ICreateErrorInfo fills the fields, IErrorInfo hands
// out copies, and both share one reference count. CreateErrorInfo makes the object, SetErrorInfo
// stores a reference to it in the slot, and GetErrorInfo takes it out again, so each stored error
// is read once and only on its own thread.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ErrorInfo() = default;
  ~ErrorInfo() {
    SysFreeString(m_source);
    SysFreeString(m_description);
    SysFreeString(m_helpFile);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because m_refs is gone after the delete.
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    *pGUID = m_guid;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* p) override { return Copy(m_source, p); }
  STDMETHODIMP GetDescription(BSTR* p) override { return Copy(m_description, p); }
  STDMETHODIMP GetHelpFile(BSTR* p) override { return Copy(m_helpFile, p); }
  STDMETHODIMP GetHelpContext(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = m_helpContext;
    return S_OK;
  }

  STDMETHODIMP SetGUID(REFGUID rguid) override {
    m_guid = rguid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR s) override { return Set(&m_source, s); }
  STDMETHODIMP SetDescription(LPOLESTR s) override { return Set(&m_description, s); }
  STDMETHODIMP SetHelpFile(LPOLESTR s) override { return Set(&m_helpFile, s); }
  STDMETHODIMP SetHelpContext(DWORD c) override {
    m_helpContext = c;
    return S_OK;
  }

 private:
  static HRESULT Copy(BSTR from, BSTR* to) {
    if (!to) return E_INVALIDARG;
    *to = nullptr;
    // A field that was not set is a success with a null string, which keeps it apart from a failed
    // allocation.
    if (!from) return S_OK;
    *to = SysAllocStringLen(from, SysStringLen(from));
    return *to ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT Set(BSTR* field, LPOLESTR s) {
    BSTR fresh = nullptr;
    // The new string is allocated before the old one is freed, so a failure leaves the field as it
    // was. A null s clears the field.
    if (s && !(fresh = SysAllocString(s))) return E_OUTOFMEMORY;
    SysFreeString(*field);
    *field = fresh;
    return S_OK;
  }

  // Starts at 1, the reference that CreateErrorInfo passes to its caller.
  std::atomic<ULONG> m_refs{1};
  GUID m_guid{};
  BSTR m_source = nullptr;
  BSTR m_description = nullptr;
  BSTR m_helpFile = nullptr;
  DWORD m_helpContext = 0;
};

// The slot holds one reference; it is released when the thread ends.
struct ThreadErrorInfo {
  IErrorInfo* info = nullptr;
  ~ThreadErrorInfo() {
    if (info) info->Release();
  }
};
thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  auto* p = new (std::nothrow) ErrorInfo();
  *pperrinfo = p;
  return p ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  // AddRef comes before the release of the old object, because both may be the same one. The slot
  // is updated before that release too, so code run by it finds the slot in its new state.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = t_errorInfo.info;
  t_errorInfo.info = perrinfo;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = t_errorInfo.info;
  // The slot's reference moves to the caller, so there is no AddRef here and the caller must
  // release the object.
  t_errorInfo.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}
