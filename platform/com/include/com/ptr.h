// Holders that release what they own at scope end: interface pointers (ComPtr),
// BSTRs (Bstr) and VARIANTs (Variant).
#pragma once

#include <utility>

#include "com/oleauto.h"

namespace com {

template <class I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to p.
  explicit ComPtr(I* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
  ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }

  // Adopts a reference the caller already holds.
  static ComPtr Attach(I* p) {
    ComPtr r;
    r.m_p = p;
    return r;
  }
  I* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (I* p = std::exchange(m_p, nullptr)) p->Release();
  }

  I* Get() const { return m_p; }
  I* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out parameters: releases what is held and gives the slot.
  I** operator&() {
    Reset();
    return &m_p;
  }
  void** ReleaseAndGetVoid() {
    Reset();
    return reinterpret_cast<void**>(&m_p);
  }

  // p.As(&other): QueryInterface into another holder (its operator& gives the slot).
  template <class J>
  HRESULT As(J** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(uuidof<J>(), reinterpret_cast<void**>(out));
  }

 private:
  I* m_p = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const OLECHAR* s) : m_b(SysAllocString(s)) {}
  Bstr(const OLECHAR* s, UINT len) : m_b(SysAllocStringLen(s, len)) {}
  Bstr(const Bstr& o) : m_b(o.m_b ? SysAllocStringLen(o.m_b, SysStringLen(o.m_b)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : m_b(std::exchange(o.m_b, nullptr)) {}
  ~Bstr() { SysFreeString(m_b); }
  Bstr& operator=(Bstr o) noexcept {
    std::swap(m_b, o.m_b);
    return *this;
  }
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.m_b = b;
    return r;
  }
  BSTR Detach() { return std::exchange(m_b, nullptr); }
  BSTR Get() const { return m_b; }
  UINT Length() const { return SysStringLen(m_b); }
  BSTR* operator&() {
    SysFreeString(std::exchange(m_b, nullptr));
    return &m_b;
  }

 private:
  BSTR m_b = nullptr;
};

class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  Variant(const Variant& o) : Variant() { VariantCopy(this, &o); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  ~Variant() { VariantClear(this); }
  void Clear() { VariantClear(this); }
};

}  // namespace com
