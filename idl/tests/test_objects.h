// Small implementations of the generated interfaces, for the dispatch tests.
#pragma once

#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/enumerator.h"
#include "com/object.h"
#include "com/ptr.h"
#include "quvira.h"
#include "qvadmin.h"

namespace idltest {

// Hand-written COM objects that answer the generated interfaces with fixed or recorded values, so
// that a test can call them and compare what arrives on either side. Make creates an object and
// returns an owning pointer; getters that return strings or objects pass ownership to the caller,
// who frees or releases them. CProfile, CAdminInternal and CAdmin keep received arguments in
// public fields, to be read after the call. Text copies a BSTR by its stored length, so embedded
// nulls survive and a null BSTR reads as empty.
inline std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Returns a null pointer when creation fails, so callers test the pointer and never see the
// HRESULT. Attach adopts the pointer that CreateObject produced.
template <class T, class... A>
com::ComPtr<T> Make(A&&... a) {
  T* p = nullptr;
  if (FAILED(T::CreateObject(&p, std::forward<A>(a)...))) return nullptr;
  return com::ComPtr<T>::Attach(p);
}

class CProcessing : public com::Object<CProcessing, com::Dispatch<IqProcessing>> {
 public:
  CProcessing(VARIANT_BOOL inProcess, LONG howLong, std::u16string job)
      : m_inProcess(inProcess), m_howLong(howLong), m_job(std::move(job)) {}
  STDMETHODIMP get_InProcess(VARIANT_BOOL* p) override {
    if (!p) return E_POINTER;
    *p = m_inProcess;
    return S_OK;
  }
  STDMETHODIMP get_HowLong(LONG* p) override {
    if (!p) return E_POINTER;
    *p = m_howLong;
    return S_OK;
  }
  // An empty job still gives a non-null BSTR of length zero, so a null result can only mean that
  // memory ran out.
  STDMETHODIMP get_Job(BSTR* p) override {
    if (!p) return E_POINTER;
    *p = SysAllocStringLen(m_job.data(), static_cast<UINT>(m_job.size()));
    return *p ? S_OK : E_OUTOFMEMORY;
  }

 private:
  VARIANT_BOOL m_inProcess;
  LONG m_howLong;
  std::u16string m_job;
};

// A connector view: IqExConnectorEx through its slots, IqExConnector through IDispatch.
class CConnectorView : public com::Object<CConnectorView, com::Dispatch<IqExConnectorEx, IqExConnector>> {
 public:
  STDMETHODIMP get_Profile(BSTR* p) override {
    *p = SysAllocString(u"Profile A");
    return S_OK;
  }
  STDMETHODIMP get_State(BSTR* p) override {
    *p = SysAllocString(u"Running");
    return S_OK;
  }
  STDMETHODIMP get_LastProcessing(IqProcessing** p) override {
    // Detach gives the reference to the caller; otherwise the smart pointer would release the
    // object on return.
    auto job = Make<CProcessing>(VARIANT_FALSE, 0, u"");
    *p = job.Detach();
    return S_OK;
  }
  // All three pointers are checked before the first write, so a refused call changes nothing. The
  // values differ from those of get_LastProcessing (false, 0, empty), which shows which of the two
  // answered.
  STDMETHODIMP GetProcessing(VARIANT_BOOL* pbInProcess, LONG* pnHowLong, BSTR* pbstrJob) override {
    if (!pbInProcess || !pnHowLong || !pbstrJob) return E_POINTER;
    *pbInProcess = VARIANT_TRUE;
    *pnHowLong = 5;
    *pbstrJob = SysAllocString(u"job");
    return S_OK;
  }
};

class CCollection : public com::Object<CCollection, com::Dispatch<IqObjectCollection>> {
 public:
  ~CCollection() {
    for (IDispatch* p : m_items) p->Release();
  }
  // The collection takes its own reference, given back in the destructor, and the caller keeps its
  // own. The pointer must not be null.
  void Add(IDispatch* p) {
    p->AddRef();
    m_items.push_back(p);
  }
  STDMETHODIMP get_Count(LONG* p) override {
    if (!p) return E_POINTER;
    *p = static_cast<LONG>(m_items.size());
    return S_OK;
  }
  STDMETHODIMP get_Item(LONG nIdx, IDispatch** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    // Indexes start at zero: with two items 0 and 1 succeed, while -1 and 2 are refused with *pp
    // already null.
    if (nIdx < 0 || static_cast<size_t>(nIdx) >= m_items.size()) return E_INVALIDARG;
    *pp = m_items[static_cast<size_t>(nIdx)];
    (*pp)->AddRef();
    return S_OK;
  }
  // Builds a separate list for the enumerator, so items added later do not appear in an
  // enumeration already handed out.
  STDMETHODIMP get__NewEnum(IUnknown** pp) override {
    if (!pp) return E_POINTER;
    std::vector<VARIANT> items;
    for (IDispatch* p : m_items) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_DISPATCH;
      v.pdispVal = p;
      // Clearing a VT_DISPATCH variant releases its object, so each variant needs a reference
      // besides the collection's own.
      p->AddRef();
      items.push_back(v);
    }
    IEnumVARIANT* e = nullptr;
    HRESULT hr = com::EnumVariant::Create(std::move(items), &e);
    *pp = e;
    return hr;
  }

 private:
  std::vector<IDispatch*> m_items;
};

// Records what SetOptions received.
class CProfile : public com::Object<CProfile, com::Dispatch<IqProfileAdmin>> {
 public:
  ~CProfile() {
    VariantClear(&exchange);
    VariantClear(&mailbox);
  }
  STDMETHODIMP get_Name(BSTR* p) override {
    *p = SysAllocString(u"Profile");
    return S_OK;
  }
  STDMETHODIMP get_ExchangeServer(BSTR* p) override {
    *p = SysAllocString(u"server");
    return S_OK;
  }
  // By COM convention a null BSTR means the same as an empty string.
  STDMETHODIMP get_Mailbox(BSTR* p) override {
    *p = nullptr;
    return S_OK;
  }
  // VariantCopy clears the target first and duplicates strings, so repeated calls do not leak and
  // the values outlive the caller's arguments.
  STDMETHODIMP SetOptions(VARIANT szExchange, VARIANT szMailbox) override {
    VariantCopy(&exchange, &szExchange);
    VariantCopy(&mailbox, &szMailbox);
    ++calls;
    return S_OK;
  }
  STDMETHODIMP Remove() override { return S_OK; }
  STDMETHODIMP get_Valid(VARIANT_BOOL* p) override {
    *p = VARIANT_TRUE;
    return S_OK;
  }
  // Zeroed variants are VT_EMPTY, so the destructor can clear them even if SetOptions was never
  // called.
  VARIANT exchange{};
  VARIANT mailbox{};
  int calls = 0;
};

// Sets error info for an empty profile name, as the administration objects do.
class CAdminInternal : public com::Object<CAdminInternal, com::Dispatch<IqAdminInternal>, ISupportErrorInfo> {
 public:
  STDMETHODIMP CreateProfile(BSTR szProfileName, BSTR szExchangeServer, BSTR szMailbox) override {
    // SysStringLen is 0 for a null BSTR too, so null and empty names are both refused.
    if (SysStringLen(szProfileName) == 0) {
      com::ComPtr<ICreateErrorInfo> create;
      CreateErrorInfo(&create);
      create->SetDescription(const_cast<LPOLESTR>(u"The profile name is empty"));
      create->SetSource(const_cast<LPOLESTR>(u"qvAdminInternal"));
      com::ComPtr<IErrorInfo> info;
      // SetErrorInfo takes the IErrorInfo side of the object and keeps its own reference for the
      // calling thread, so both local pointers may go.
      create.As(&info);
      SetErrorInfo(0, info.Get());
      return E_INVALIDARG;
    }
    args = {Text(szProfileName), Text(szExchangeServer), Text(szMailbox)};
    // Text turns null into an empty string, so only this flag still tells a null mailbox from an
    // empty one.
    mailboxWasNull = szMailbox == nullptr;
    return S_OK;
  }
  STDMETHODIMP RemoveProfile(BSTR) override { return S_OK; }
  STDMETHODIMP SetOptions(BSTR, BSTR, BSTR) override { return S_OK; }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IqAdminInternal ? S_OK : S_FALSE;
  }
  std::vector<std::u16string> args;
  bool mailboxWasNull = false;
};

class CAdmin : public com::Object<CAdmin, com::Dispatch<IqAdmin>> {
 public:
  STDMETHODIMP Login(BSTR, BSTR) override { return S_OK; }
  STDMETHODIMP get_Services(IqObjectCollection** pp) override {
    auto c = Make<CCollection>();
    *pp = c.Detach();
    return S_OK;
  }
  STDMETHODIMP get_BinaryVersion(BSTR* p) override {
    *p = SysAllocString(u"1.0.0.1");
    return S_OK;
  }
  STDMETHODIMP CreateNewService(LONG nPort, VARIANT szUserName, VARIANT szUserPassword, VARIANT_BOOL bStartAuto,
                                IqServiceAdmin** ppService) override {
    port = nPort;
    userType = szUserName.vt;
    // scode shares a union with the other values and has meaning only under VT_ERROR, the type
    // with which Automation marks an omitted optional argument.
    userScode = szUserName.vt == VT_ERROR ? szUserName.scode : 0;
    passwordType = szUserPassword.vt;
    startAuto = bStartAuto;
    *ppService = nullptr;
    return S_OK;
  }
  STDMETHODIMP UpgradeBinary(IUnknown** pStreamObj) override {
    if (!pStreamObj) return E_INVALIDARG;
    IStream* s = nullptr;
    // TRUE makes the stream free its memory block with its last release, so the caller only has to
    // release the stream.
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
    *pStreamObj = s;
    return hr;
  }
  STDMETHODIMP get_ServicesCount(LONG* p) override {
    *p = 3;
    return S_OK;
  }
  LONG port = 0;
  VARTYPE userType = VT_EMPTY;
  SCODE userScode = 0;
  VARTYPE passwordType = VT_EMPTY;
  VARIANT_BOOL startAuto = VARIANT_FALSE;
};

}  // namespace idltest
