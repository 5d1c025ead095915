// Table-driven IDispatch: name lookup, member selection, argument conversion
// and the building of calls.
#include "com/dispatch.h"

#include <cstring>

namespace com {

namespace {

// Serves IDispatch calls from a table of members and builds such calls for other objects. On the
// way in, DispatchInvoke picks a member by dispid and flags, checks the counts and runs its thunk
// with a DispatchArgs, which converts arguments, lends out pointers and takes the return value.
// DispatchArgs owns its temporaries until the call ends, so what it lends must not be kept longer.
// On the way out, DispatchCall collects owned copies of the arguments in declared order and
// reverses them when it invokes.
OLECHAR Fold(OLECHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<OLECHAR>(c - u'A' + u'a');
  return c;
}

// The loop ends at the end of the shorter string, and the last comparison then holds only if both
// ended: "ab" against "abc" compares 0 with 'c' and fails. Only A to Z are folded, so other
// letters must match exactly.
bool EqualNoCase(const OLECHAR* a, const OLECHAR* b) {
  for (; *a && *b; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  return *a == *b;
}

// The member that a call with these flags means; property get and put share a dispid.
const DispatchMember* FindMember(const DispatchTable& t, DISPID id, WORD flags) {
  const DispatchMember* method = nullptr;
  const DispatchMember* get = nullptr;
  const DispatchMember* put = nullptr;
  const DispatchMember* putref = nullptr;
  for (std::size_t i = 0; i < t.count; ++i) {
    const DispatchMember& m = t.members[i];
    if (m.dispid != id) continue;
    switch (m.kind) {
      case DISPATCH_METHOD: method = &m; break;
      case DISPATCH_PROPERTYGET: get = &m; break;
      case DISPATCH_PROPERTYPUT: put = &m; break;
      case DISPATCH_PROPERTYPUTREF: putref = &m; break;
      default: break;
    }
  }
  // Puts are tested first, and each kind of put falls back to the other when the table has just
  // one of them.
  if (flags & DISPATCH_PROPERTYPUTREF) return putref ? putref : put;
  if (flags & DISPATCH_PROPERTYPUT) return put ? put : putref;
  // A caller may set the method and get flags together when it cannot tell them apart; a method
  // then wins over a getter. With the method flag alone, a getter is still found if there is no
  // method.
  if ((flags & DISPATCH_METHOD) && method) return method;
  if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) return get;
  return nullptr;
}

// Stands in for an argument the caller left out. Convert recognises it by its address, so this one
// shared object must be returned, not a copy, and it must stay unchanged.
VARIANT g_missing = [] {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}();

}  // namespace

HRESULT DispatchGetIDsOfNames(const DispatchTable& table, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId) {
  if (!rgDispId || (cNames && !rgszNames)) return E_POINTER;
  if (cNames == 0) return E_INVALIDARG;
  // All ids start as unknown, so a name that is not found leaves a defined value even when other
  // names succeed.
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  const DispatchMember* member = nullptr;
  // The first entry with the name wins. A getter and setter that share a name also share a dispid,
  // so either entry serves.
  for (std::size_t i = 0; i < table.count && !member; ++i)
    if (rgszNames[0] && EqualNoCase(table.members[i].name, rgszNames[0])) member = &table.members[i];
  if (!member) return DISP_E_UNKNOWNNAME;
  rgDispId[0] = member->dispid;
  HRESULT hr = S_OK;
  // Parameter names map to their positions; a property's get and put may name
  // them differently, so every member with this dispid is searched.
  for (UINT n = 1; n < cNames; ++n) {
    bool found = false;
    for (std::size_t i = 0; i < table.count && !found; ++i) {
      const DispatchMember& m = table.members[i];
      if (m.dispid != member->dispid || !m.paramNames) continue;
      for (USHORT p = 0; p < m.params && !found; ++p) {
        if (rgszNames[n] && EqualNoCase(m.paramNames[p], rgszNames[n])) {
          // The position counts from 0 in declared order, so the second parameter of a member gets
          // id 1.
          rgDispId[n] = p;
          found = true;
        }
      }
    }
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchInvoke(const DispatchTable& table, void* target, DISPID dispIdMember, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // A null pDispParams is treated as a call without arguments, so the code below needs no further
  // null checks.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  DISPPARAMS* params = pDispParams ? pDispParams : &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  const DispatchMember* m = FindMember(table, dispIdMember, wFlags);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  bool put = m->kind == DISPATCH_PROPERTYPUT || m->kind == DISPATCH_PROPERTYPUTREF;
  if (put) {
    // A put must name exactly one argument, the new value, as DISPID_PROPERTYPUT. Named arguments
    // come first in rgvarg, so the value is at index 0, which Arg maps to the last declared
    // parameter.
    if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }
  // For a put the count includes the new value, so an indexed property with one index has two
  // parameters.
  if (params->cArgs > m->params || params->cArgs < m->required) return DISP_E_BADPARAMCOUNT;
  // Property gets and methods clear the result; a put has none.
  if (pVarResult && !put) VariantClear(pVarResult);
  // Must live across the thunk call, because converted strings and interfaces are held in it and
  // freed by its destructor.
  DispatchArgs args(params, put ? nullptr : pVarResult);
  HRESULT hr = m->thunk(target, args);
  // These three codes blame an argument, so they go back unchanged with its index. Other failures
  // become DISP_E_EXCEPTION if the caller gave an EXCEPINFO, and are returned as they are if not.
  if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_OVERFLOW) {
    if (puArgErr) *puArgErr = args.FailedArg();
    return hr;
  }
  if (FAILED(hr) && pExcepInfo) {
    // A failing member is reported as an exception with its error info, if any.
    std::memset(pExcepInfo, 0, sizeof *pExcepInfo);
    pExcepInfo->scode = hr;
    IErrorInfo* info = nullptr;
    // An empty slot gives S_FALSE, which SUCCEEDED would accept, hence the comparison with S_OK.
    // The call takes the object out of the thread's slot, so the reference has to be released
    // here.
    if (GetErrorInfo(0, &info) == S_OK && info) {
      info->GetSource(&pExcepInfo->bstrSource);
      info->GetDescription(&pExcepInfo->bstrDescription);
      info->GetHelpFile(&pExcepInfo->bstrHelpFile);
      info->GetHelpContext(&pExcepInfo->dwHelpContext);
      info->Release();
    }
    return DISP_E_EXCEPTION;
  }
  return hr;
}

// ---- DispatchArgs

DispatchArgs::DispatchArgs(DISPPARAMS* params, VARIANT* result) : m_params(params), m_result(result) {
  for (UINT i = 0; i < kMaxArgs; ++i) {
    VariantInit(&m_temps[i]);
    VariantInit(&m_outs[i]);
  }
}

DispatchArgs::~DispatchArgs() {
  for (UINT i = 0; i < kMaxArgs; ++i) {
    VariantClear(&m_temps[i]);
    VariantClear(&m_outs[i]);
  }
}

// COM passes arguments last first. With cArgs = 3, argument 0 is rgvarg[2] and argument 2 is
// rgvarg[0].
const VARIANT* DispatchArgs::Arg(UINT i) const {
  if (i >= m_params->cArgs) return &g_missing;
  return &m_params->rgvarg[m_params->cArgs - 1 - i];
}

VARIANT* DispatchArgs::ArgRef(UINT i) const {
  if (i >= m_params->cArgs) return nullptr;
  return &m_params->rgvarg[m_params->cArgs - 1 - i];
}

// Records the index in rgvarg order, as puArgErr expects: with three arguments, a failure in
// argument 0 is stored as 2. An argument that was not passed has no such index and is stored as 0.
HRESULT DispatchArgs::Fail(UINT i, HRESULT hr) {
  m_failedArg = i < m_params->cArgs ? m_params->cArgs - 1 - i : 0;
  return hr;
}

// Converts into the temporary of this argument and leaves the caller's variant alone. The result
// stays valid until the same argument is converted again or this object is destroyed. Conversion
// failures other than lack of memory are reported as a type mismatch.
HRESULT DispatchArgs::Convert(UINT i, VARTYPE vt, VARIANT** converted) {
  if (i >= kMaxArgs) return Fail(i, DISP_E_BADPARAMCOUNT);
  const VARIANT* a = Arg(i);
  if (a == &g_missing) return Fail(i, DISP_E_PARAMNOTFOUND);
  HRESULT hr = VariantChangeType(&m_temps[i], a, 0, vt);
  if (FAILED(hr)) return Fail(i, hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH);
  *converted = &m_temps[i];
  return S_OK;
}

HRESULT DispatchArgs::In(UINT i, LONG* out) {
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_I4, &v);
  *out = SUCCEEDED(hr) ? v->lVal : 0;
  return hr;
}

// VARIANT_BOOL is a SHORT in C++, so this overload converts to VT_BOOL, not to a 16-bit number.
HRESULT DispatchArgs::In(UINT i, SHORT* out) {
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_BOOL, &v);
  *out = SUCCEEDED(hr) ? v->boolVal : VARIANT_FALSE;
  return hr;
}

// DATE and DOUBLE are one C++ type, so overloading cannot separate them. Here the plain overload
// means a date, and InReal is for ordinary numbers.
HRESULT DispatchArgs::In(UINT i, DOUBLE* out) {
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_DATE, &v);
  *out = SUCCEEDED(hr) ? v->date : 0.0;
  return hr;
}

HRESULT DispatchArgs::InReal(UINT i, DOUBLE* out) {
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_R8, &v);
  *out = SUCCEEDED(hr) ? v->dblVal : 0.0;
  return hr;
}

HRESULT DispatchArgs::In(UINT i, BSTR* out) {
  *out = nullptr;
  const VARIANT* a = Arg(i);
  // A BSTR passes as it is, so that a null BSTR stays null rather than becoming "".
  if (a->vt == VT_BSTR) {
    *out = a->bstrVal;
    return S_OK;
  }
  if (a->vt == (VT_BSTR | VT_BYREF) && a->pbstrVal) {
    *out = *a->pbstrVal;
    return S_OK;
  }
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_BSTR, &v);
  if (SUCCEEDED(hr)) *out = v->bstrVal;
  return hr;
}

HRESULT DispatchArgs::In(UINT i, VARIANT* out) {
  const VARIANT* a = Arg(i);
  // Passed by value as COM does: the callee reads it and does not own it.
  if (a->vt == (VT_VARIANT | VT_BYREF) && a->pvarVal)
    *out = *a->pvarVal;
  else
    *out = *a;
  return S_OK;
}

// The pointer is borrowed from the argument or from its temporary, without AddRef, so the callee
// must add its own reference to keep it. Empty and null variants count as a null pointer.
HRESULT DispatchArgs::In(UINT i, IUnknown** out) {
  *out = nullptr;
  const VARIANT* a = Arg(i);
  if (a->vt == VT_UNKNOWN || a->vt == VT_DISPATCH) {
    *out = a->punkVal;
    return S_OK;
  }
  if (a->vt == VT_EMPTY || a->vt == VT_NULL) return S_OK;
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_UNKNOWN, &v);
  if (SUCCEEDED(hr)) *out = v->punkVal;
  return hr;
}

HRESULT DispatchArgs::In(UINT i, IDispatch** out) {
  *out = nullptr;
  const VARIANT* a = Arg(i);
  // Only VT_DISPATCH is used directly. A VT_UNKNOWN pointer need not be an IDispatch, so it goes
  // through Convert.
  if (a->vt == VT_DISPATCH) {
    *out = a->pdispVal;
    return S_OK;
  }
  if (a->vt == VT_EMPTY || a->vt == VT_NULL) return S_OK;
  VARIANT* v = nullptr;
  HRESULT hr = Convert(i, VT_DISPATCH, &v);
  if (SUCCEEDED(hr)) *out = v->pdispVal;
  return hr;
}

HRESULT DispatchArgs::InInterface(UINT i, REFIID riid, void** out) {
  *out = nullptr;
  IUnknown* p = nullptr;
  HRESULT hr = In(i, &p);
  if (FAILED(hr) || !p) return hr;
  if (i >= kMaxArgs) return Fail(i, DISP_E_BADPARAMCOUNT);
  // p may be owned by m_temps[i], so the new interface is obtained before that temporary is
  // cleared; the reverse order could destroy the object first.
  void* q = nullptr;
  hr = p->QueryInterface(riid, &q);
  if (FAILED(hr)) return Fail(i, DISP_E_TYPEMISMATCH);
  // The temp holds the reference so that it ends with the call.
  VariantClear(&m_temps[i]);
  m_temps[i].vt = VT_UNKNOWN;
  m_temps[i].punkVal = static_cast<IUnknown*>(q);
  *out = q;
  return S_OK;
}

template <class T>
HRESULT DispatchArgs::OutRef(UINT i, VARTYPE vt, T** out) {
  *out = nullptr;
  VARIANT* a = ArgRef(i);
  if (!a || i >= kMaxArgs) return Fail(i, DISP_E_PARAMNOTFOUND);
  // The caller's variable has exactly the wanted type, so the callee writes straight into it.
  if (a->vt == (vt | VT_BYREF) && a->byref) {
    *out = static_cast<T*>(a->byref);
    return S_OK;
  }
  // A by-reference VARIANT can hold any type, so the callee writes into m_outs[i] and the target
  // is remembered. Only WriteBack moves the value there; without it the destructor clears
  // m_outs[i] and the caller's variant keeps its old value.
  if (a->vt == (VT_VARIANT | VT_BYREF) && a->pvarVal) {
    VariantClear(&m_outs[i]);
    m_outs[i].vt = vt;
    m_outTargets[i] = a->pvarVal;
    *out = reinterpret_cast<T*>(&m_outs[i].llVal);
    return S_OK;
  }
  return Fail(i, DISP_E_TYPEMISMATCH);
}

HRESULT DispatchArgs::Out(UINT i, LONG** out) { return OutRef(i, VT_I4, out); }
HRESULT DispatchArgs::Out(UINT i, SHORT** out) { return OutRef(i, VT_BOOL, out); }
HRESULT DispatchArgs::Out(UINT i, BSTR** out) { return OutRef(i, VT_BSTR, out); }
HRESULT DispatchArgs::Out(UINT i, IUnknown*** out) { return OutRef(i, VT_UNKNOWN, out); }
HRESULT DispatchArgs::Out(UINT i, IDispatch*** out) { return OutRef(i, VT_DISPATCH, out); }
HRESULT DispatchArgs::Out(UINT i, DOUBLE** out) { return OutRef(i, VT_R8, out); }
// Dates are the named case here, while the DOUBLE overload of Out means VT_R8. This is the reverse
// of In and InReal.
HRESULT DispatchArgs::OutDate(UINT i, DOUBLE** out) { return OutRef(i, VT_DATE, out); }

HRESULT DispatchArgs::Out(UINT i, VARIANT** out) {
  *out = nullptr;
  VARIANT* a = ArgRef(i);
  if (!a) return Fail(i, DISP_E_PARAMNOTFOUND);
  if (a->vt == (VT_VARIANT | VT_BYREF) && a->pvarVal) {
    *out = a->pvarVal;
    return S_OK;
  }
  return Fail(i, DISP_E_TYPEMISMATCH);
}

void DispatchArgs::WriteBack() {
  for (UINT i = 0; i < kMaxArgs; ++i) {
    if (!m_outTargets[i]) continue;
    // The old value is freed first, since the assignment below copies bits and would leak it.
    // Resetting m_outs[i] and the target afterwards keeps the value with one owner and makes a
    // second call do nothing.
    VariantClear(m_outTargets[i]);
    *m_outTargets[i] = m_outs[i];  // ownership moves to the caller's variant
    VariantInit(&m_outs[i]);
    m_outTargets[i] = nullptr;
  }
}

void DispatchArgs::Retval(LONG v) {
  if (!m_result) return;
  VariantClear(m_result);
  m_result->vt = VT_I4;
  m_result->lVal = v;
}

void DispatchArgs::Retval(SHORT v) {
  if (!m_result) return;
  VariantClear(m_result);
  m_result->vt = VT_BOOL;
  m_result->boolVal = v;
}

// Stores through dblVal whatever vt says, so vt must be a type kept as a double, such as VT_R8 or
// VT_DATE.
void DispatchArgs::Retval(DOUBLE v, VARTYPE vt) {
  if (!m_result) return;
  VariantClear(m_result);
  m_result->vt = vt;
  m_result->dblVal = v;
}

// Takes ownership of the string: it moves into the result, or is freed when the caller wants none.
// The interface and VARIANT overloads follow the same rule.
void DispatchArgs::Retval(BSTR v) {
  if (!m_result) {
    SysFreeString(v);
    return;
  }
  VariantClear(m_result);
  m_result->vt = VT_BSTR;
  m_result->bstrVal = v;
}

void DispatchArgs::Retval(const VARIANT& v) {
  if (!m_result) {
    // v is const but its contents belong to this call, so a bitwise copy is cleared to free them.
    VARIANT copy = v;
    VariantClear(&copy);
    return;
  }
  VariantClear(m_result);
  *m_result = v;
}

void DispatchArgs::Retval(IUnknown* v) {
  if (!m_result) {
    if (v) v->Release();
    return;
  }
  VariantClear(m_result);
  m_result->vt = VT_UNKNOWN;
  m_result->punkVal = v;
}

void DispatchArgs::Retval(IDispatch* v) {
  if (!m_result) {
    if (v) v->Release();
    return;
  }
  VariantClear(m_result);
  m_result->vt = VT_DISPATCH;
  m_result->pdispVal = v;
}

// ---- DispatchCall

DispatchCall::~DispatchCall() {
  for (UINT i = 0; i < m_count; ++i) VariantClear(&m_args[i]);
}

VARIANT* DispatchCall::Next() {
  // Overflow is remembered instead of reported, so calls to Add can be chained; Invoke then
  // refuses to send an incomplete list.
  if (m_count >= kMaxArgs) {
    m_overflow = true;
    return nullptr;
  }
  VARIANT* v = &m_args[m_count++];
  VariantInit(v);
  return v;
}

DispatchCall& DispatchCall::Add(LONG value) {
  if (VARIANT* v = Next()) v->vt = VT_I4, v->lVal = value;
  return *this;
}

DispatchCall& DispatchCall::AddBool(VARIANT_BOOL value) {
  if (VARIANT* v = Next()) v->vt = VT_BOOL, v->boolVal = value;
  return *this;
}

DispatchCall& DispatchCall::AddDate(DATE value) {
  if (VARIANT* v = Next()) v->vt = VT_DATE, v->date = value;
  return *this;
}

DispatchCall& DispatchCall::Add(const OLECHAR* text) {
  if (VARIANT* v = Next()) {
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(text);
    // A null text is a valid null BSTR; only a failed allocation counts as an error.
    if (text && !v->bstrVal) m_overflow = true;
  }
  return *this;
}

DispatchCall& DispatchCall::AddBstr(BSTR b) {
  if (VARIANT* v = Next()) {
    v->vt = VT_BSTR;
    v->bstrVal = b ? SysAllocStringLen(b, SysStringLen(b)) : nullptr;
    if (b && !v->bstrVal) m_overflow = true;
  }
  return *this;
}

DispatchCall& DispatchCall::Add(IUnknown* p) {
  if (VARIANT* v = Next()) {
    v->vt = VT_UNKNOWN;
    v->punkVal = p;
    // The destructor clears each argument and so releases this pointer, which needs a reference of
    // its own.
    if (p) p->AddRef();
  }
  return *this;
}

DispatchCall& DispatchCall::Add(IDispatch* p) {
  if (VARIANT* v = Next()) {
    v->vt = VT_DISPATCH;
    v->pdispVal = p;
    if (p) p->AddRef();
  }
  return *this;
}

DispatchCall& DispatchCall::Add(const VARIANT& value) {
  if (VARIANT* v = Next())
    if (FAILED(VariantCopy(v, &value))) m_overflow = true;
  return *this;
}

DispatchCall& DispatchCall::AddMissing() {
  if (VARIANT* v = Next()) v->vt = VT_ERROR, v->scode = DISP_E_PARAMNOTFOUND;
  return *this;
}

HRESULT DispatchCall::Invoke(IDispatch* target, DISPID dispid, WORD wFlags, VARIANT* pVarResult,
                             EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (!target) return E_POINTER;
  if (m_overflow) return E_OUTOFMEMORY;
  // The reversed array borrows the values; m_args keeps ownership.
  for (UINT i = 0; i < m_count; ++i) m_reversed[i] = m_args[m_count - 1 - i];
  // The value of a put must be added last: after Add(7) and Add(value), m_reversed[0] is the
  // value, which putId names, and m_reversed[1] is the index 7.
  DISPID putId = DISPID_PROPERTYPUT;
  bool put = (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  DISPPARAMS dp{m_count ? m_reversed : nullptr, put ? &putId : nullptr, m_count, put ? 1u : 0u};
  return target->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, wFlags, &dp, pVarResult, pExcepInfo, puArgErr);
}

HRESULT InvokeByName(IDispatch* target, const OLECHAR* name, WORD wFlags, DispatchCall& args, VARIANT* pVarResult,
                     EXCEPINFO* pExcepInfo) {
  if (!target || !name) return E_POINTER;
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  return args.Invoke(target, id, wFlags, pVarResult, pExcepInfo);
}

}  // namespace com
