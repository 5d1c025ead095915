// What every object of the embedded provider shares: the reference count, the fault check at
// the start of each call, and the IMAPIProp methods over a property map (PropImpl).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mapi/errors.h"
#include "mapi/interfaces.h"
#include "mapi/memory.h"
#include "mapi/tags.h"
#include "propval.h"
#include "store.h"

namespace mapi::detail {

class ObjectBase {
 public:
  // ReleaseImpl deletes through this base class, so the destructor must be virtual for the derived
  // one to run.
  virtual ~ObjectBase() = default;
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // Starts at 1: whoever creates the object owns that reference and must release it or hand it on.
  std::atomic<ULONG> refs_{1};
};

// Goes into the final class, where one pair of overrides serves every interface base and forwards
// to the single count in ObjectBase.
#define QV_MAPI_REFCOUNT                                  \
  ULONG AddRef() override { return AddRefImpl(); }        \
  ULONG Release() override { return ReleaseImpl(); }

// An interface pointer held with one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // adopts the reference
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // Takes its argument by value: the copy holds its own reference before the swap, and the old
  // pointer is released when o ends. Assigning a Ref to itself therefore works.
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Hands the reference to the caller without releasing it; p_ becomes null so that the destructor
  // leaves it alone.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The injected fault of one call, if any.
struct CallFault {
  CallFault(const char* iface, const char* method) {
    std::string name = std::string(iface) + "::" + method;
    // Faults are keyed by interface and method, for example "IMsgStore::OpenEntry". f has a
    // meaning only while active is true.
    active = TakeFault(name.c_str(), &f);
  }
  // Only a failing fault stops the call at its start. An injected warning lets the call do its
  // work and replaces S_OK in result(), while a fault with an error_tag concerns one property and
  // leaves the call's result alone.
  bool fails() const { return active && FAILED(f.result); }
  // The call's own result, or the injected warning when the call succeeded.
  HRESULT result(HRESULT hr) const { return active && hr == S_OK && !f.error_tag ? f.result : hr; }
  bool active = false;
  ActiveFault f;
};

// Declares fault_ in the calling method, which needs it for the later fault_.result. It may return
// from the method, so outputs must be cleared before it.
#define QV_FAULT(iface, method)          \
  CallFault fault_(iface, #method);      \
  if (fault_.fails()) return fault_.f.result

// The guard lasts until the calling method returns. closed is tested before Refresh, so a closed
// store is not refreshed. The mutex is not recursive, so nothing called afterwards may lock the
// store again.
#define QV_LOCK(store)                                     \
  std::lock_guard<std::mutex> guard_((store)->mu);         \
  if ((store)->closed) return MAPI_E_END_OF_SESSION;       \
  (store)->Refresh()

bool IsComputedTag(ULONG tag);
// Copies the requested properties of a map into a new MAPI buffer, with PT_ERROR for missing
// ones; *warn is set when one is missing.
HRESULT PropsToArray(const PropMap& props, const SPropTagArray* tags, ULONG flags, const ActiveFault* fault,
                     ULONG* count, LPSPropValue* out, bool* warn);
// A row of a table as a new MAPI buffer.
HRESULT RowFromProps(const PropMap& props, const std::vector<ULONG>& columns, const ActiveFault* fault, SRow* row);

// IMAPIProp over a property map. Derived classes supply the map and its changes; every hook is
// called with the store's lock held.
template <class I>
class PropImpl : public I, public ObjectBase {
 public:
  PropImpl(std::shared_ptr<Store> store, const char* iface) : store_(std::move(store)), iface_(iface) {}

  // No extended error text is kept, so the call succeeds with a null error, which MAPI callers
  // must expect.
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  HRESULT SaveChanges(ULONG ulFlags) override {
    QV_FAULT(iface_, SaveChanges);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    return fault_.result(DoSave(ulFlags));
  }

  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppPropArray) override {
    if (!lpcValues || !lppPropArray) return MAPI_E_INVALID_PARAMETER;
    *lpcValues = 0;
    *lppPropArray = nullptr;
    QV_FAULT(iface_, GetProps);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    PropMap props;
    hr = ReadProps(&props);
    if (FAILED(hr)) return hr;
    bool warn = false;
    hr = PropsToArray(props, lpPropTagArray, ulFlags, fault_.active ? &fault_.f : nullptr, lpcValues, lppPropArray, &warn);
    if (FAILED(hr)) return hr;
    // PT_ERROR entries take precedence: MAPI_W_ERRORS_RETURNED is reported even if another warning
    // was injected.
    return warn ? MAPI_W_ERRORS_RETURNED : fault_.result(S_OK);
  }

  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override {
    if (!lppPropTagArray) return MAPI_E_INVALID_PARAMETER;
    *lppPropTagArray = nullptr;
    QV_FAULT(iface_, GetPropList);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    PropMap props;
    hr = ReadProps(&props);
    if (FAILED(hr)) return hr;
    void* p = nullptr;
    // Sized for one tag more than the map holds, so an empty map still asks for a non-empty array.
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(props.size() + 1)), &p) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* tags = static_cast<LPSPropTagArray>(p);
    tags->cValues = 0;
    for (auto& [id, prop] : props) {
      ULONG tag = prop.tag;
      // Without MAPI_UNICODE, text is listed as PT_STRING8, the same change of type that
      // PropsToArray makes when no tags are given.
      if (!(ulFlags & MAPI_UNICODE) && PROP_TYPE(tag) == PT_UNICODE) tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
      tags->aulPropTag[tags->cValues++] = tag;
    }
    *lppPropTagArray = tags;
    return fault_.result(S_OK);
  }

  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags, LPUNKNOWN* lppUnk) override {
    if (!lppUnk || !lpiid) return MAPI_E_INVALID_PARAMETER;
    *lppUnk = nullptr;
    QV_FAULT(iface_, OpenProperty);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    return fault_.result(DoOpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk));
  }

  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems) *lppProblems = nullptr;
    if (cValues && !lpPropArray) return MAPI_E_INVALID_PARAMETER;
    QV_FAULT(iface_, SetProps);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    std::vector<StoredProp> set;
    std::vector<SPropProblem> problems;
    // A bad entry does not fail the call: it is set aside with its index in the caller's array,
    // and the others go to WriteProps in one go. With three values whose second is a computed tag,
    // two are written and one problem with index 1 is reported.
    for (ULONG i = 0; i < cValues; ++i) {
      StoredProp sp;
      ULONG type = PROP_TYPE(lpPropArray[i].ulPropTag);
      // This test runs before the one for computed tags, so a computed tag with an unusable value
      // is reported as MAPI_E_BAD_VALUE.
      if (type == PT_ERROR || type == PT_UNSPECIFIED || !EncodeProp(lpPropArray[i], &sp)) {
        problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_BAD_VALUE});
        continue;
      }
      if (IsComputedTag(lpPropArray[i].ulPropTag)) {
        problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
        continue;
      }
      set.push_back(std::move(sp));
    }
    hr = WriteProps(std::move(set), {});
    // If the write itself fails, the error is returned alone and the collected problems are
    // dropped.
    if (FAILED(hr)) return hr;
    if (lppProblems && !problems.empty()) {
      void* p = nullptr;
      // Counts from the offset of aProblem, so the array's declared element is not added on top of
      // the real ones.
      ULONG cb = static_cast<ULONG>(offsetof(SPropProblemArray, aProblem) + problems.size() * sizeof(SPropProblem));
      if (MAPIAllocateBuffer(cb, &p) == S_OK) {
        auto* arr = static_cast<LPSPropProblemArray>(p);
        arr->cProblem = static_cast<ULONG>(problems.size());
        for (size_t i = 0; i < problems.size(); ++i) arr->aProblem[i] = problems[i];
        *lppProblems = arr;
      }
    }
    return fault_.result(S_OK);
  }

  // Tags go to WriteProps unfiltered, including computed ones, and no problem list is built: the
  // outcome is the HRESULT alone.
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems) *lppProblems = nullptr;
    if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
    QV_FAULT(iface_, DeleteProps);
    QV_LOCK(store_);
    HRESULT hr = Usable();
    if (FAILED(hr)) return hr;
    std::vector<ULONG> del(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    return fault_.result(WriteProps({}, del));
  }

 protected:
  // Asked under the lock before the other hooks, so a derived class can refuse work on an object
  // that has gone or cannot be reached.
  virtual HRESULT Usable() { return S_OK; }
  // The one hook without a default. A class that overrides nothing else is read-only: writes give
  // MAPI_E_NO_ACCESS, opening a property gives MAPI_E_NO_SUPPORT, and saving succeeds without
  // doing anything.
  virtual HRESULT ReadProps(PropMap* out) = 0;
  // set is the callee's to take values from.
  virtual HRESULT WriteProps(std::vector<StoredProp>&&, const std::vector<ULONG>&) { return MAPI_E_NO_ACCESS; }
  virtual HRESULT DoSave(ULONG) { return S_OK; }
  virtual HRESULT DoOpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }

  std::shared_ptr<Store> store_;
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* iface_;
};

}  // namespace mapi::detail
