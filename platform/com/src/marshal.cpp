// Parameters on the wire, driven by the interface descriptions. A request carries
// the scalar parameters in order, then the arrays; a reply the out parameters in
// the same order. Every pointer parameter is preceded by whether it is present, so
// null stays null. Arrays are sized by their size_is parameter and carry the count
// given by length_is.
#include <cstring>
#include <deque>

#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/oleauto.h"
#include "remoting.h"

namespace com::rpc {

namespace {

// Turns method arguments into request and reply bytes and back, steered by the ParamDesc entries
// of a MethodDesc. The calling side uses ClearOutParams, EncodeRequest and DecodeReply on args,
// where args[i] is the address of argument i. The called side decodes into slots owned by a
// ServerFrame, builds the same kind of address array in m_args and encodes the reply from those
// slots. Both sides walk the parameters in the same two passes, so a change to an encoder needs
// the matching change in its decoder.
constexpr std::size_t kMaxOutArray = 16u << 20;  // bytes a callee may be asked to fill

// An untyped pointer counts as an interface only if another parameter supplies its IID. Without
// one, ElemSize gives 0 for it and the method is refused.
bool IsItf(const ParamDesc& p) {
  return p.type == ParamType::Unknown || p.type == ParamType::Dispatch || p.type == ParamType::Interface ||
         (p.type == ParamType::Void && p.iidIs >= 0);
}
// Counts the pointer levels around a value. An interface value is itself a pointer, so IUnknown*
// gives 1 - 1 = 0 and IUnknown** gives 1, the same as LONG*. Encoding and decoding accept only 0
// and 1.
int Extra(const ParamDesc& p) { return p.pointers - (IsItf(p) ? 1 : 0); }
bool IsArray(const ParamDesc& p) { return p.sizeIs >= 0 && Extra(p) == 1; }
bool IsIn(const ParamDesc& p) { return (p.flags & PARAM_IN) != 0; }
bool IsOut(const ParamDesc& p) { return (p.flags & PARAM_OUT) != 0; }

// The size in memory, used to step through arrays. A result of 0 marks a type that cannot be
// carried, which EncodeRequest and ServerFrame::Decode refuse.
std::size_t ElemSize(const ParamDesc& p) {
  if (IsItf(p)) return sizeof(void*);
  switch (p.type) {
    case ParamType::Byte:
    case ParamType::Char: return 1;
    case ParamType::Short:
    case ParamType::UShort:
    case ParamType::Bool: return 2;
    case ParamType::HResult:
    case ParamType::Long:
    case ParamType::ULong:
    case ParamType::Float:
    case ParamType::Enum: return 4;
    case ParamType::Hyper:
    case ParamType::Double:
    case ParamType::Date: return 8;
    case ParamType::Bstr:
    case ParamType::WString: return sizeof(void*);
    case ParamType::Variant: return sizeof(VARIANT);
    case ParamType::Iid: return sizeof(IID);
    case ParamType::ConnectData: return sizeof(CONNECTDATA);
    case ParamType::StatStg: return sizeof(STATSTG);
    case ParamType::DispParams: return sizeof(DISPPARAMS);
    case ParamType::ExcepInfo: return sizeof(EXCEPINFO);
    default: return 0;
  }
}

// The fewest bytes one element takes on the wire.
std::size_t MinWire(const ParamDesc& p) {
  if (IsItf(p)) return 1;
  switch (p.type) {
    case ParamType::Bstr:
    case ParamType::WString: return 4;
    // An empty variant is only its 2-byte type, with no value after it.
    case ParamType::Variant: return 2;
    case ParamType::ConnectData: return 5;
    case ParamType::StatStg: return 4 + 4 + 8 + 24 + 12 + 16 + 4;
    default: return ElemSize(p);
  }
}

// Plain types go onto the wire as their bytes in memory and own nothing that must be freed. A type
// that contains a pointer must not be added here, because its address would be sent in place of
// its content.
bool Plain(ParamType t) {
  switch (t) {
    case ParamType::Byte:
    case ParamType::Char:
    case ParamType::Short:
    case ParamType::UShort:
    case ParamType::Bool:
    case ParamType::HResult:
    case ParamType::Long:
    case ParamType::ULong:
    case ParamType::Float:
    case ParamType::Enum:
    case ParamType::Hyper:
    case ParamType::Double:
    case ParamType::Date:
    case ParamType::Iid: return true;
    default: return false;
  }
}

// ---- BSTR: byte length (0xFFFFFFFF for null), bytes
void PutBstr(wire::Writer& w, BSTR b) {
  if (!b) {
    w.U32(0xFFFFFFFFu);
    return;
  }
  // The length is in bytes, not characters, so strings with embedded zeros or an odd byte count
  // arrive unchanged.
  UINT n = SysStringByteLen(b);
  w.U32(n);
  w.Raw(b, n);
}
HRESULT GetBstr(wire::Reader& r, BSTR* out) {
  *out = nullptr;
  std::uint32_t n = r.U32();
  if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
  if (n == 0xFFFFFFFFu) return S_OK;
  const std::uint8_t* p = r.Take(n);
  if (!p) return HRESULT_RPC_X_BAD_STUB_DATA;
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(p), n);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- VARIANT values by type
std::size_t VtSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: return 4;
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_I8:
    case VT_UI8: return 8;
    default: return 0;
  }
}

// loc points at the bare value, not at a VARIANT, so the same code serves the union inside a
// variant and the target of a by-reference one. The type is not written here; the reader must
// learn it elsewhere and pass the same vt to GetVt.
HRESULT PutVt(wire::Writer& w, VARTYPE vt, const void* loc, MarshalContext& ctx) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_BSTR: PutBstr(w, *static_cast<const BSTR*>(loc)); return S_OK;
    case VT_UNKNOWN: return EncodeInterface(w, *static_cast<IUnknown* const*>(loc), IID_IUnknown, ctx);
    case VT_DISPATCH:
      return EncodeInterface(w, *static_cast<IUnknown* const*>(loc), IID_IDispatch, ctx);
    default: break;
  }
  std::size_t n = VtSize(vt);
  if (!n) return DISP_E_BADVARTYPE;
  w.Raw(loc, n);
  return S_OK;
}

HRESULT GetVt(wire::Reader& r, VARTYPE vt, void* loc, MarshalContext& ctx) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_BSTR: return GetBstr(r, static_cast<BSTR*>(loc));
    case VT_UNKNOWN: return DecodeInterface(r, IID_IUnknown, static_cast<void**>(loc), ctx);
    case VT_DISPATCH: return DecodeInterface(r, IID_IDispatch, static_cast<void**>(loc), ctx);
    default: break;
  }
  std::size_t n = VtSize(vt);
  if (!n) return HRESULT_RPC_X_BAD_STUB_DATA;
  return r.Raw(loc, n) ? S_OK : HRESULT_RPC_X_BAD_STUB_DATA;
}

// A VARIANT; by-reference ones only where byref is allowed (the arguments of Invoke).
HRESULT PutVariant(wire::Writer& w, const VARIANT* v, MarshalContext& ctx, bool byrefAllowed) {
  VARTYPE vt = v->vt;
  if (vt & (VT_ARRAY | VT_VECTOR | VT_RESERVED)) return DISP_E_BADVARTYPE;
  w.U16(vt);
  if (vt & VT_BYREF) {
    if (!byrefAllowed || !v->byref) return DISP_E_BADVARTYPE;
    VARTYPE base = vt & VT_TYPEMASK;
    // The inner variant is written with by-reference types forbidden, so the nesting ends after
    // one level and the recursion cannot run on.
    if (base == VT_VARIANT) return PutVariant(w, v->pvarVal, ctx, false);
    if (base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
    return PutVt(w, base, v->byref, ctx);
  }
  return PutVt(w, vt, &v->llVal, ctx);
}

// cell: where a by-reference value lives (null: none allowed).
HRESULT GetVariant(wire::Reader& r, VARIANT* out, MarshalContext& ctx, VARIANT* cell) {
  // out starts as VT_EMPTY and gets its type only after the value has been decoded. A failure
  // therefore leaves a variant that can be cleared without freeing something half read.
  VariantInit(out);
  VARTYPE vt = r.U16();
  if (!r.Ok() || (vt & (VT_ARRAY | VT_VECTOR | VT_RESERVED))) return HRESULT_RPC_X_BAD_STUB_DATA;
  if (vt & VT_BYREF) {
    VARTYPE base = vt & VT_TYPEMASK;
    if (!cell || base == VT_EMPTY || base == VT_NULL) return HRESULT_RPC_X_BAD_STUB_DATA;
    HRESULT hr;
    if (base == VT_VARIANT) {
      hr = GetVariant(r, cell, ctx, nullptr);
      if (FAILED(hr)) return hr;
      out->vt = vt;
      out->pvarVal = cell;
      return S_OK;
    }
    // The cell owns the value and out merely points into it. For VT_BYREF | VT_I4 the cell becomes
    // a VT_I4 and out->byref is the address of its value, where the callee reads and writes. The
    // cell must not move while out is in use.
    VariantInit(cell);
    hr = GetVt(r, base, &cell->llVal, ctx);
    if (FAILED(hr)) return hr;
    cell->vt = base;
    out->vt = vt;
    out->byref = &cell->llVal;
    return S_OK;
  }
  HRESULT hr = GetVt(r, vt, &out->llVal, ctx);
  if (FAILED(hr)) {
    VariantInit(out);
    return hr;
  }
  out->vt = vt;
  return S_OK;
}

// Replaces the value a by-reference argument points at, freeing the old one.
void StoreByref(VARTYPE base, void* target, VARIANT* value) {
  switch (base) {
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(target)); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (*static_cast<IUnknown**>(target)) (*static_cast<IUnknown**>(target))->Release();
      break;
    default: break;
  }
  // The union members share one address, so copying the first n bytes from llVal moves any
  // supported type: 2 bytes for VT_BOOL, 8 for VT_R8, one pointer for a BSTR or an interface.
  std::size_t n = base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH ? sizeof(void*) : VtSize(base);
  std::memcpy(target, &value->llVal, n);
  value->vt = VT_EMPTY;  // ownership moved
}

// ---- element values
HRESULT PutValue(wire::Writer& w, const ParamDesc& p, const void* v, const IID& iid, MarshalContext& ctx) {
  if (IsItf(p)) return EncodeInterface(w, *static_cast<IUnknown* const*>(v), iid, ctx);
  if (Plain(p.type)) {
    w.Raw(v, ElemSize(p));
    return S_OK;
  }
  switch (p.type) {
    case ParamType::Bstr: PutBstr(w, *static_cast<const BSTR*>(v)); return S_OK;
    case ParamType::Variant: return PutVariant(w, static_cast<const VARIANT*>(v), ctx, false);
    case ParamType::WString: {
      const OLECHAR* s = *static_cast<const OLECHAR* const*>(v);
      std::uint32_t n = 0;
      if (s)
        while (s[n]) ++n;
      w.Text(s, n, s == nullptr);
      return S_OK;
    }
    case ParamType::ConnectData: {
      const auto* cd = static_cast<const CONNECTDATA*>(v);
      HRESULT hr = EncodeInterface(w, cd->pUnk, IID_IUnknown, ctx);
      w.U32(cd->dwCookie);
      return hr;
    }
    case ParamType::StatStg: {
      const auto* st = static_cast<const STATSTG*>(v);
      std::uint32_t n = 0;
      if (st->pwcsName)
        while (st->pwcsName[n]) ++n;
      w.Text(st->pwcsName, n, st->pwcsName == nullptr);
      w.U32(st->type);
      w.Raw(&st->cbSize, 8);
      w.Raw(&st->mtime, 8);
      w.Raw(&st->ctime, 8);
      w.Raw(&st->atime, 8);
      w.U32(st->grfMode);
      w.U32(st->grfLocksSupported);
      w.Guid(st->clsid);
      w.U32(st->grfStateBits);
      return S_OK;
    }
    case ParamType::ExcepInfo: {
      auto* e = const_cast<EXCEPINFO*>(static_cast<const EXCEPINFO*>(v));
      // The callee may have postponed filling in the strings, and its function pointer means
      // nothing to the other side. It has to run before the fields are written, and is cleared so
      // that it runs once.
      if (e->pfnDeferredFillIn) {
        e->pfnDeferredFillIn(e);
        e->pfnDeferredFillIn = nullptr;
      }
      w.U16(e->wCode);
      PutBstr(w, e->bstrSource);
      PutBstr(w, e->bstrDescription);
      PutBstr(w, e->bstrHelpFile);
      w.U32(e->dwHelpContext);
      w.U32(static_cast<std::uint32_t>(e->scode));
      return S_OK;
    }
    default: return E_INVALIDARG;
  }
}

// Decodes into v, which holds no value.
HRESULT GetValue(wire::Reader& r, const ParamDesc& p, void* v, const IID& iid, MarshalContext& ctx,
                 std::deque<std::u16string>* strings) {
  if (IsItf(p)) return DecodeInterface(r, iid, static_cast<void**>(v), ctx);
  if (Plain(p.type)) return r.Raw(v, ElemSize(p)) ? S_OK : HRESULT_RPC_X_BAD_STUB_DATA;
  switch (p.type) {
    case ParamType::Bstr: return GetBstr(r, static_cast<BSTR*>(v));
    case ParamType::Variant: return GetVariant(r, static_cast<VARIANT*>(v), ctx, nullptr);
    case ParamType::WString: {
      // A decoded string needs an owner that outlives this call. ServerFrame passes its slot's
      // deque; the reply decoder passes null, so a WString in a reply is refused.
      if (!strings) return HRESULT_RPC_X_BAD_STUB_DATA;
      std::u16string s;
      bool isNull;
      if (!r.Text(&s, &isNull)) return HRESULT_RPC_X_BAD_STUB_DATA;
      if (isNull) {
        *static_cast<OLECHAR**>(v) = nullptr;
      } else {
        // The pointer handed out refers into the stored string. A deque does not move its elements
        // on push_back, whereas a vector could, and that would break pointers to short strings
        // kept inside the string object.
        strings->push_back(std::move(s));
        *static_cast<OLECHAR**>(v) = strings->back().data();
      }
      return S_OK;
    }
    case ParamType::ConnectData: {
      auto* cd = static_cast<CONNECTDATA*>(v);
      HRESULT hr = DecodeInterface(r, IID_IUnknown, reinterpret_cast<void**>(&cd->pUnk), ctx);
      cd->dwCookie = r.U32();
      if (SUCCEEDED(hr) && !r.Ok()) hr = HRESULT_RPC_X_BAD_STUB_DATA;
      return hr;
    }
    case ParamType::StatStg: {
      auto* st = static_cast<STATSTG*>(v);
      std::u16string name;
      bool isNull;
      r.Text(&name, &isNull);
      st->type = r.U32();
      r.Raw(&st->cbSize, 8);
      r.Raw(&st->mtime, 8);
      r.Raw(&st->ctime, 8);
      r.Raw(&st->atime, 8);
      st->grfMode = r.U32();
      st->grfLocksSupported = r.U32();
      st->clsid = r.Guid();
      st->grfStateBits = r.U32();
      // The whole record is checked before the name is allocated, so a truncated message leaves
      // nothing to free.
      if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
      if (!isNull) {
        // The name must come from task memory, because the receiver of a STATSTG frees it with
        // CoTaskMemFree, as FreeValue does. The extra character is the terminator.
        auto* s = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
        if (!s) return E_OUTOFMEMORY;
        std::memcpy(s, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
        st->pwcsName = s;
      }
      return S_OK;
    }
    case ParamType::ExcepInfo: {
      auto* e = static_cast<EXCEPINFO*>(v);
      e->wCode = r.U16();
      HRESULT hr = GetBstr(r, &e->bstrSource);
      if (SUCCEEDED(hr)) hr = GetBstr(r, &e->bstrDescription);
      if (SUCCEEDED(hr)) hr = GetBstr(r, &e->bstrHelpFile);
      e->dwHelpContext = r.U32();
      e->scode = static_cast<SCODE>(r.U32());
      if (SUCCEEDED(hr) && !r.Ok()) hr = HRESULT_RPC_X_BAD_STUB_DATA;
      return hr;
    }
    default: return HRESULT_RPC_X_BAD_STUB_DATA;
  }
}

// Frees what a value owns and leaves its pointers null, so freeing it again does no harm. An
// all-zero value counts as empty, which lets callers free elements that were never filled in.
// WString has no case because its text belongs to the slot's deque.
void FreeValue(const ParamDesc& p, void* v) {
  if (IsItf(p)) {
    auto** u = static_cast<IUnknown**>(v);
    if (*u) (*u)->Release();
    *u = nullptr;
    return;
  }
  switch (p.type) {
    case ParamType::Bstr:
      SysFreeString(*static_cast<BSTR*>(v));
      *static_cast<BSTR*>(v) = nullptr;
      break;
    case ParamType::Variant: VariantClear(static_cast<VARIANT*>(v)); break;
    case ParamType::ConnectData: {
      auto* cd = static_cast<CONNECTDATA*>(v);
      if (cd->pUnk) cd->pUnk->Release();
      cd->pUnk = nullptr;
      break;
    }
    case ParamType::StatStg: {
      auto* st = static_cast<STATSTG*>(v);
      CoTaskMemFree(st->pwcsName);
      st->pwcsName = nullptr;
      break;
    }
    case ParamType::ExcepInfo: {
      auto* e = static_cast<EXCEPINFO*>(v);
      SysFreeString(e->bstrSource);
      SysFreeString(e->bstrDescription);
      SysFreeString(e->bstrHelpFile);
      e->bstrSource = e->bstrDescription = e->bstrHelpFile = nullptr;
      break;
    }
    default: break;
  }
}

// The value of an integer parameter (a size or a length), through its pointer when it
// has one; false when that pointer is null.
bool IntegerOf(const ParamDesc& p, const void* v, std::uint32_t* out) {
  // Sizes are read as unsigned, so a SHORT of -1 gives 65535 and a LONG of -1 gives 4294967295.
  if (!v) return false;
  switch (p.type) {
    case ParamType::Byte:
    case ParamType::Char: *out = *static_cast<const std::uint8_t*>(v); return true;
    case ParamType::Short:
    case ParamType::UShort: *out = *static_cast<const std::uint16_t*>(v); return true;
    case ParamType::Long:
    case ParamType::ULong:
    case ParamType::Enum: *out = *static_cast<const std::uint32_t*>(v); return true;
    case ParamType::Hyper: {
      // A value above 32 bits is held at 0xFFFFFFFF instead of being cut off, which would turn
      // 0x100000001 into a believable size of 1.
      std::uint64_t x;
      std::memcpy(&x, v, 8);
      *out = x > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(x);
      return true;
    }
    default: return false;
  }
}

// Where the value of parameter i lives on the caller's side (null: a null pointer).
void* ClientValue(const ParamDesc& p, void** args, unsigned i) {
  // args[i] is the address of the argument. For a LONG that is already where the value lives; for
  // a LONG* it is where the pointer lives, so one more step is needed and the result may be null.
  return Extra(p) == 0 ? args[i] : *static_cast<void**>(args[i]);
}

bool ClientInteger(const MethodDesc& m, void** args, int index, std::uint32_t* out) {
  if (index < 0 || static_cast<unsigned>(index) >= m.paramCount) return false;
  const ParamDesc& p = m.params[index];
  return IntegerOf(p, ClientValue(p, args, static_cast<unsigned>(index)), out);
}

// Prefers the IID passed at run time, then the one in the description, then IID_IUnknown. A null
// IID pointer falls through to the later choices.
const IID& ClientIid(const MethodDesc& m, const ParamDesc& p, void** args) {
  if (p.iidIs >= 0 && static_cast<unsigned>(p.iidIs) < m.paramCount) {
    const ParamDesc& q = m.params[p.iidIs];
    const void* v = ClientValue(q, args, static_cast<unsigned>(p.iidIs));
    if (v) return *static_cast<const IID*>(v);
  }
  return p.iid ? *p.iid : IID_IUnknown;
}

// ---- DISPPARAMS: arguments (by-reference ones written back) and named ids.
HRESULT PutDispParams(wire::Writer& w, const DISPPARAMS* dp, MarshalContext& ctx) {
  // Checked before anything is written, since the loops below index both arrays by these counts.
  // Named arguments are part of cArgs and so cannot outnumber it.
  if ((dp->cArgs && !dp->rgvarg) || (dp->cNamedArgs && !dp->rgdispidNamedArgs) || dp->cNamedArgs > dp->cArgs)
    return E_INVALIDARG;
  w.U32(dp->cArgs);
  for (UINT k = 0; k < dp->cArgs; ++k) {
    HRESULT hr = PutVariant(w, &dp->rgvarg[k], ctx, true);
    if (FAILED(hr)) return hr;
  }
  w.U32(dp->cNamedArgs);
  for (UINT k = 0; k < dp->cNamedArgs; ++k) w.U32(static_cast<std::uint32_t>(dp->rgdispidNamedArgs[k]));
  return S_OK;
}

// Reads the new values of by-reference arguments in rgvarg order. Apart from VT_VARIANT, the reply
// holds no type for them: the caller's own vt decides what is read, so VT_BYREF | VT_I4 takes 4
// bytes. PutVt in EncodeReply writes them the same way.
HRESULT GetByrefResults(wire::Reader& r, DISPPARAMS* dp, MarshalContext& ctx) {
  for (UINT k = 0; k < dp->cArgs; ++k) {
    VARIANT& a = dp->rgvarg[k];
    if (!(a.vt & VT_BYREF)) continue;
    VARTYPE base = a.vt & VT_TYPEMASK;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr;
    if (base == VT_VARIANT) {
      hr = GetVariant(r, &value, ctx, nullptr);
      if (FAILED(hr)) return hr;
      // The old value is cleared only after the new one has been decoded, so a bad reply leaves
      // this argument intact.
      VariantClear(a.pvarVal);
      *a.pvarVal = value;
      continue;
    }
    hr = GetVt(r, base, &value.llVal, ctx);
    if (FAILED(hr)) return hr;
    value.vt = base;
    StoreByref(base, a.byref, &value);
  }
  return S_OK;
}

}  // namespace

// ---- server side storage
struct ServerFrame::Slot {
  const ParamDesc* desc = nullptr;
  std::vector<std::uint64_t> data;  // the elements, 8-byte aligned
  std::size_t count = 0;            // elements in data
  void* ptr = nullptr;              // the argument of a pointer parameter
  bool present = true;
  // Invoke's arguments: the array, the cells by-reference ones point at, named ids.
  std::vector<VARIANT> vargs, cells;
  std::vector<DISPID> named;
  DISPPARAMS dp{};
  std::deque<std::u16string> strings;

  void* Elem(std::size_t i) { return reinterpret_cast<unsigned char*>(data.data()) + i * ElemSize(*desc); }
  bool Allocate(std::size_t n) {
    std::size_t size = ElemSize(*desc);
    // Dividing the limit avoids an overflow in n * size. With 8-byte elements the most allowed is
    // 16777216 / 8 = 2097152.
    if (n && size > kMaxOutArray / n) return false;
    // Rounds up to whole 8-byte words and adds one, so three 2-byte elements take (6 + 7) / 8 + 1
    // = 2 words. The extra word gives an empty array a non-null address, and the zero fill makes
    // every element an empty value that FreeValue accepts.
    data.assign((n * size + 7) / 8 + 1, 0);
    count = n;
    return true;
  }
};

ServerFrame::ServerFrame() = default;

ServerFrame::~ServerFrame() {
  for (auto& s : m_slots) {
    if (!s->desc) continue;
    if (s->desc->type == ParamType::DispParams) {
      // A by-reference argument only points into its cell, so just the cell is cleared; clearing
      // both would free one value twice.
      for (auto& v : s->vargs)
        if (!(v.vt & VT_BYREF)) VariantClear(&v);
      for (auto& c : s->cells) VariantClear(&c);
      continue;
    }
    // Covers all allocated elements, including those not decoded or not written by the callee,
    // which are still zero and free as empty.
    for (std::size_t i = 0; i < s->count; ++i) FreeValue(*s->desc, s->Elem(i));
  }
}

HRESULT ServerFrame::Decode(wire::Reader& r, const MethodDesc& m, MarshalContext& ctx) {
  // EncodeReply works from this pointer and from the slots filled here, so Decode must succeed
  // first and the description must outlive the frame.
  m_method = &m;
  m_slots.clear();
  m_args.assign(m.paramCount + 1, nullptr);
  for (unsigned i = 0; i < m.paramCount; ++i) {
    // Each slot has its own heap block because m_args stores addresses inside it, which must not
    // change.
    m_slots.push_back(std::make_unique<Slot>());
    m_slots.back()->desc = &m.params[i];
  }
  // Looks up a size among the slots decoded so far. An absent or not yet decoded parameter gives
  // false, and the array then has to rely on the count in the message.
  auto integer = [&](int index, std::uint32_t* out) {
    if (index < 0 || static_cast<unsigned>(index) >= m.paramCount) return false;
    Slot& s = *m_slots[index];
    return s.present && s.count && IntegerOf(*s.desc, s.Elem(0), out);
  };
  // A slot that has not been decoded has a count of 0, so a parameter that supplies an IID must
  // come before the interface that uses it; otherwise the static IID is taken.
  auto iidOf = [&](const ParamDesc& p) -> const IID& {
    if (p.iidIs >= 0 && static_cast<unsigned>(p.iidIs) < m.paramCount) {
      Slot& s = *m_slots[p.iidIs];
      if (s.present && s.count) return *static_cast<const IID*>(s.Elem(0));
    }
    return p.iid ? *p.iid : IID_IUnknown;
  };
  // Scalars first, so that arrays find their sizes.
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < m.paramCount; ++i) {
      const ParamDesc& p = m.params[i];
      Slot& s = *m_slots[i];
      if (IsArray(p) != (pass == 1)) continue;
      int extra = Extra(p);
      if (extra > 1 || !ElemSize(p)) return HRESULT_RPC_X_BAD_STUB_DATA;
      if (extra == 1) {
        s.present = r.U8() != 0;
        if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
      }
      if (!s.present) {
        // s.ptr is still null, so the callee receives a null pointer just as the caller passed it.
        m_args[i] = &s.ptr;
        continue;
      }
      if (p.type == ParamType::DispParams) {
        s.data.clear();
        std::uint32_t n = r.Count(2);
        if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
        // Both vectors get their final size before decoding, because the by-reference arguments
        // keep pointers into cells and s.dp keeps pointers into vargs.
        s.vargs.resize(n);
        s.cells.resize(n);
        for (auto& c : s.cells) VariantInit(&c);
        for (std::uint32_t k = 0; k < n; ++k) {
          HRESULT hr = GetVariant(r, &s.vargs[k], ctx, &s.cells[k]);
          if (FAILED(hr)) return hr;
        }
        std::uint32_t named = r.Count(4);
        if (!r.Ok() || named > n) return HRESULT_RPC_X_BAD_STUB_DATA;
        s.named.resize(named);
        for (auto& d : s.named) d = static_cast<DISPID>(r.U32());
        s.dp = DISPPARAMS{s.vargs.data(), s.named.data(), n, named};
        s.ptr = &s.dp;
        m_args[i] = &s.ptr;
        continue;
      }
      std::size_t n = 1;
      if (IsArray(p)) {
        std::uint32_t size = 0;
        bool haveSize = integer(p.sizeIs, &size);
        if (IsIn(p)) {
          n = r.Count(MinWire(p));
          if (!r.Ok()) return HRESULT_RPC_X_BAD_STUB_DATA;
          // Without length_is the count must equal the size. With it the count may be smaller:
          // size 10 and count 4 allocate ten elements and decode four, and the rest stay zero.
          if (p.lengthIs < 0 ? (haveSize && size != n) : (haveSize && size < n)) return HRESULT_RPC_X_BAD_STUB_DATA;
          if (!s.Allocate(haveSize ? size : n)) return E_OUTOFMEMORY;
        } else {
          // An array that is only out sends its capacity and no elements. The callee gets a zeroed
          // buffer of that size, limited by Allocate.
          n = r.U32();
          if (!r.Ok() || (haveSize && size != n)) return HRESULT_RPC_X_BAD_STUB_DATA;
          if (!s.Allocate(n)) return E_OUTOFMEMORY;
          n = 0;  // nothing to decode
        }
      } else {
        // Storage is made for out parameters too, so the callee has somewhere to write; it is zero
        // until then.
        s.Allocate(1);
        if (!IsIn(p)) n = 0;
      }
      for (std::size_t k = 0; k < n; ++k) {
        HRESULT hr = GetValue(r, p, s.Elem(k), iidOf(p), ctx, &s.strings);
        if (FAILED(hr)) return hr;
      }
      if (extra == 1) {
        // A pointer parameter needs two levels: m_args[i] is the address of s.ptr, and s.ptr is
        // the address of the value. A parameter passed by value uses the element's address
        // directly.
        s.ptr = s.Elem(0);
        m_args[i] = &s.ptr;
      } else {
        m_args[i] = s.Elem(0);
      }
    }
  }
  // Bytes left over mean that the two sides disagree about the layout, so the request is refused
  // even though each value decoded.
  return r.AtEnd() ? S_OK : HRESULT_RPC_X_BAD_STUB_DATA;
}

HRESULT ServerFrame::EncodeReply(wire::Writer& w, MarshalContext& ctx) {
  const MethodDesc& m = *m_method;
  auto iidOf = [&](const ParamDesc& p) -> const IID& {
    if (p.iidIs >= 0 && static_cast<unsigned>(p.iidIs) < m.paramCount) {
      Slot& s = *m_slots[p.iidIs];
      if (s.present && s.count) return *static_cast<const IID*>(s.Elem(0));
    }
    return p.iid ? *p.iid : IID_IUnknown;
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < m.paramCount; ++i) {
      const ParamDesc& p = m.params[i];
      Slot& s = *m_slots[i];
      if (IsArray(p) != (pass == 1) || !s.present) continue;
      if (p.type == ParamType::DispParams) {
        for (std::size_t k = 0; k < s.vargs.size(); ++k) {
          // Only by-reference arguments can have been changed by the callee, so others are not
          // sent back. They go out whatever the parameter's flags say, and GetByrefResults expects
          // them.
          if (!(s.vargs[k].vt & VT_BYREF)) continue;
          VARTYPE base = s.vargs[k].vt & VT_TYPEMASK;
          HRESULT hr = base == VT_VARIANT ? PutVariant(w, &s.cells[k], ctx, false)
                                          : PutVt(w, base, &s.cells[k].llVal, ctx);
          if (FAILED(hr)) return hr;
        }
        continue;
      }
      if (!IsOut(p)) continue;
      std::size_t n = s.count;
      if (IsArray(p)) {
        std::uint32_t length = 0;
        if (p.lengthIs >= 0 && static_cast<unsigned>(p.lengthIs) < m.paramCount) {
          Slot& ls = *m_slots[p.lengthIs];
          // Sends only what the callee says it produced: with room for 10 and a length of 3, three
          // elements go out. A length above the capacity is ignored, so the loop stays inside the
          // slot.
          if (ls.present && ls.count && IntegerOf(*ls.desc, ls.Elem(0), &length) && length < n) n = length;
        }
        w.U32(static_cast<std::uint32_t>(n));
      }
      for (std::size_t k = 0; k < n; ++k) {
        HRESULT hr = PutValue(w, p, s.Elem(k), iidOf(p), ctx);
        if (FAILED(hr)) return hr;
      }
    }
  }
  return S_OK;
}

// ---- client side
void ClearOutParams(const MethodDesc& m, void** args) {
  for (unsigned i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    // In-out values are left alone, as the caller's data in them is still to be sent. Pure out
    // values are zeroed before the call, so a failure leaves them empty and FreeOutParams can free
    // them at any stage.
    if (IsIn(p) || !IsOut(p) || Extra(p) != 1) continue;
    void* v = *static_cast<void**>(args[i]);
    if (!v) continue;
    std::uint32_t n = 1;
    // An array with no readable size, or with one over the limit, is not touched. FreeOutParams
    // skips on the same conditions and must keep doing so, or it would free memory that was not
    // cleared here.
    if (IsArray(p) && !ClientInteger(m, args, p.sizeIs, &n)) continue;
    std::size_t size = ElemSize(p);
    if (n && size > kMaxOutArray / n) continue;
    std::memset(v, 0, size * n);
  }
}

HRESULT EncodeRequest(wire::Writer& w, const MethodDesc& m, void** args, MarshalContext& ctx) {
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < m.paramCount; ++i) {
      const ParamDesc& p = m.params[i];
      if (IsArray(p) != (pass == 1)) continue;
      int extra = Extra(p);
      if (extra > 1 || !ElemSize(p)) return E_INVALIDARG;
      void* v = ClientValue(p, args, i);
      if (extra == 1) {
        // Out pointers send this byte as well, so the callee sees null exactly where the caller
        // passed null.
        w.U8(v != nullptr);
        if (!v) continue;
      }
      if (p.type == ParamType::DispParams) {
        HRESULT hr = PutDispParams(w, static_cast<const DISPPARAMS*>(v), ctx);
        if (FAILED(hr)) return hr;
        continue;
      }
      if (IsArray(p)) {
        std::uint32_t size = 0;
        if (!ClientInteger(m, args, p.sizeIs, &size)) return E_INVALIDARG;
        if (IsIn(p)) {
          std::uint32_t n = size;
          // n starts as the size and is replaced by the length if that can be read. A length above
          // the size would read past the caller's array.
          if (p.lengthIs >= 0 && ClientInteger(m, args, p.lengthIs, &n) && n > size) return E_INVALIDARG;
          w.U32(n);
          for (std::uint32_t k = 0; k < n; ++k) {
            HRESULT hr = PutValue(w, p, static_cast<unsigned char*>(v) + k * ElemSize(p), ClientIid(m, p, args), ctx);
            if (FAILED(hr)) return hr;
          }
        } else {
          if (ElemSize(p) && size > kMaxOutArray / ElemSize(p)) return E_OUTOFMEMORY;
          // Only the capacity travels, so that ServerFrame::Decode can allocate a buffer of the
          // same size for the callee.
          w.U32(size);
        }
        continue;
      }
      // For a single out value, the presence byte written above is all the request holds.
      if (!IsIn(p)) continue;
      HRESULT hr = PutValue(w, p, v, ClientIid(m, p, args), ctx);
      if (FAILED(hr)) return hr;
    }
  }
  return w.Size() - 4 > wire::kMaxMessage ? E_OUTOFMEMORY : S_OK;
}

namespace {

// After a reply that failed to decode: the out parameters decoded so far are freed
// and left empty, as ClearOutParams made them, so that the caller owns nothing.
void FreeOutParams(const MethodDesc& m, void** args) {
  for (unsigned i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (IsIn(p) || !IsOut(p) || Extra(p) != 1) continue;
    void* v = *static_cast<void**>(args[i]);
    if (!v) continue;
    std::uint32_t n = 1;
    if (IsArray(p) && !ClientInteger(m, args, p.sizeIs, &n)) continue;
    std::size_t size = ElemSize(p);
    if (n && size > kMaxOutArray / n) continue;
    // Goes over the full capacity without knowing how many elements were decoded. This works only
    // because ClearOutParams zeroed them before the call.
    for (std::uint32_t k = 0; k < n; ++k) FreeValue(p, static_cast<unsigned char*>(v) + k * size);
    std::memset(v, 0, size * n);
  }
}

// Declared early because DecodeReply calls it; the definition follows in the reopened unnamed
// namespace.
HRESULT DecodeReplyParams(wire::Reader& r, const MethodDesc& m, void** args, MarshalContext& ctx);

}  // namespace

HRESULT DecodeReply(wire::Reader& r, const MethodDesc& m, void** args, MarshalContext& ctx) {
  HRESULT hr = DecodeReplyParams(r, m, args, ctx);
  if (FAILED(hr)) FreeOutParams(m, args);
  return hr;
}

namespace {

HRESULT DecodeReplyParams(wire::Reader& r, const MethodDesc& m, void** args, MarshalContext& ctx) {
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < m.paramCount; ++i) {
      const ParamDesc& p = m.params[i];
      if (IsArray(p) != (pass == 1)) continue;
      void* v = ClientValue(p, args, i);
      // The callee sent nothing for a null pointer, so nothing may be read for it here.
      if (!v) continue;
      if (p.type == ParamType::DispParams) {
        HRESULT hr = GetByrefResults(r, static_cast<DISPPARAMS*>(v), ctx);
        if (FAILED(hr)) return hr;
        continue;
      }
      if (!IsOut(p)) continue;
      std::uint32_t n = 1;
      if (IsArray(p)) {
        std::uint32_t size = 0;
        // The size comes from the caller's own arguments, since it describes the buffer that is
        // about to be filled; a reply with more elements than that is refused.
        if (!ClientInteger(m, args, p.sizeIs, &size)) return HRESULT_RPC_X_BAD_STUB_DATA;
        n = r.Count(MinWire(p));
        if (!r.Ok() || n > size) return HRESULT_RPC_X_BAD_STUB_DATA;
      }
      for (std::uint32_t k = 0; k < n; ++k) {
        void* e = static_cast<unsigned char*>(v) + k * ElemSize(p);
        // Each element is decoded into zeroed scratch space, so a failure halfway can be freed and
        // the caller's element is still whole. The sum of the two struct sizes leaves room for
        // either one.
        alignas(8) unsigned char fresh[sizeof(STATSTG) + sizeof(EXCEPINFO)] = {};
        HRESULT hr = GetValue(r, p, fresh, ClientIid(m, p, args), ctx, nullptr);
        if (FAILED(hr)) {
          FreeValue(p, fresh);
          return hr;
        }
        if (IsIn(p)) FreeValue(p, e);  // in-out: the caller's old value is replaced
        // The bitwise copy moves ownership to the caller, so fresh must not be freed after it.
        std::memcpy(e, fresh, ElemSize(p));
      }
    }
  }
  return r.AtEnd() ? S_OK : HRESULT_RPC_X_BAD_STUB_DATA;
}

}  // namespace

}  // namespace com::rpc
