// VARIANT life cycle and conversions. Conversions go through one of three
// canonical forms: a 64-bit integer, a double or text.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "com/oleauto.h"
#include "vardate.h"

namespace {

bool IsInteger(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsNumeric(VARTYPE vt) {
  return IsInteger(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_BOOL || vt == VT_CY;
}

// Reads an integer-typed source; VT_UI8 values above INT64_MAX report overflow.
bool ReadInteger(const VARIANT& v, LONGLONG* out) {
  switch (v.vt) {
    case VT_I1: *out = v.cVal; return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_I4: *out = v.lVal; return true;
    case VT_I8: *out = v.llVal; return true;
    case VT_INT: *out = v.intVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_UI4: *out = v.ulVal; return true;
    case VT_UINT: *out = v.uintVal; return true;
    case VT_UI8:
      if (v.ullVal > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())) return false;
      *out = static_cast<LONGLONG>(v.ullVal);
      return true;
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return true;
    default: return false;
  }
}

double ReadDouble(const VARIANT& v) {
  switch (v.vt) {
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    // Currency is an integer count of ten-thousandths: 12345 is 1.2345.
    case VT_CY: return static_cast<double>(v.cyVal.int64) / 10000.0;
    default: {
      LONGLONG n = 0;
      ReadInteger(v, &n);
      return static_cast<double>(n);
    }
  }
}

// Stores an integer into the target type, checking its range.
HRESULT StoreInteger(LONGLONG n, VARTYPE vt, VARIANT* out) {
  auto fits = [n](LONGLONG lo, LONGLONG hi) { return n >= lo && n <= hi; };
  switch (vt) {
    case VT_I1: if (!fits(-128, 127)) return DISP_E_OVERFLOW; out->cVal = static_cast<CHAR>(n); break;
    case VT_I2: if (!fits(-32768, 32767)) return DISP_E_OVERFLOW; out->iVal = static_cast<SHORT>(n); break;
    case VT_I4:
    case VT_INT:
      if (!fits(std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max())) return DISP_E_OVERFLOW;
      out->lVal = static_cast<LONG>(n);
      break;
    case VT_I8: out->llVal = n; break;
    case VT_UI1: if (!fits(0, 255)) return DISP_E_OVERFLOW; out->bVal = static_cast<BYTE>(n); break;
    case VT_UI2: if (!fits(0, 65535)) return DISP_E_OVERFLOW; out->uiVal = static_cast<USHORT>(n); break;
    case VT_UI4:
    case VT_UINT:
      if (!fits(0, std::numeric_limits<ULONG>::max())) return DISP_E_OVERFLOW;
      out->ulVal = static_cast<ULONG>(n);
      break;
    case VT_UI8: if (n < 0) return DISP_E_OVERFLOW; out->ullVal = static_cast<ULONGLONG>(n); break;
    case VT_BOOL: out->boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R4: out->fltVal = static_cast<FLOAT>(n); break;
    case VT_R8: out->dblVal = static_cast<DOUBLE>(n); break;
    case VT_DATE: out->date = static_cast<DATE>(n); break;
    case VT_CY:
      // Checked before multiplying, because signed overflow is undefined: the largest whole amount
      // that passes is 922337203685477.
      if (n > std::numeric_limits<LONGLONG>::max() / 10000 || n < std::numeric_limits<LONGLONG>::min() / 10000)
        return DISP_E_OVERFLOW;
      out->cyVal.int64 = n * 10000;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  // The type is set last, and only on success. After a failure *out is still VT_EMPTY, so the
  // caller's VariantClear finds nothing to free.
  out->vt = vt;
  return S_OK;
}

// Doubles go to integer types rounded half to even, as automation does.
HRESULT StoreDouble(double d, VARTYPE vt, VARIANT* out) {
  // Not a number stays one in the floating types and fits nowhere else.
  if (std::isnan(d) && vt != VT_R4 && vt != VT_R8 && vt != VT_DATE) return DISP_E_OVERFLOW;
  switch (vt) {
    case VT_R4:
      // A finite value too large for a float, such as 1e39, is an overflow, while an infinity is
      // passed on as it is.
      if (std::fabs(d) > std::numeric_limits<FLOAT>::max() && !std::isinf(d)) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<FLOAT>(d);
      out->vt = vt;
      return S_OK;
    case VT_R8: out->dblVal = d; out->vt = vt; return S_OK;
    case VT_DATE: out->date = d; out->vt = vt; return S_OK;
    // Tested without rounding: 0.4 is true here, yet 0 as an integer.
    case VT_BOOL: out->boolVal = d != 0.0 ? VARIANT_TRUE : VARIANT_FALSE; out->vt = vt; return S_OK;
    case VT_CY: {
      // Rounded to the fourth decimal in scaled form: 1.23456 becomes 12345.6 and is stored as
      // 12346, that is 1.2346.
      double scaled = std::nearbyint(d * 10000.0);
      if (!(scaled >= -9.2e18 && scaled <= 9.2e18)) return DISP_E_OVERFLOW;
      out->cyVal.int64 = static_cast<LONGLONG>(scaled);
      out->vt = vt;
      return S_OK;
    }
    default: {
      double r = std::nearbyint(d);
      // The bound lies just under 2^63, about 9.223e18, so the cast to LONGLONG is defined.
      // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
      // gives 4.
      if (!(r >= -9.2e18 && r <= 9.2e18)) return DISP_E_OVERFLOW;
      return StoreInteger(static_cast<LONGLONG>(r), vt, out);
    }
  }
}

std::string Narrow(BSTR b) {
  std::string s;
  for (UINT i = 0, n = SysStringLen(b); i < n; ++i) {
    char16_t c = b[i];
    if (c > 0x7f) return std::string("\x01");  // never a number or a boolean word
    s.push_back(static_cast<char>(c));
  }
  return s;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Tries the readings in turn: the boolean words, a whole number, a floating number and last a
// date. A number must use up the text to its end, so "12.5" fails as a whole number and goes on to
// strtod.
HRESULT FromText(BSTR text, VARTYPE vt, VARIANT* out) {
  std::string s = Trim(Narrow(text));
  if (vt == VT_BOOL) {
    if (EqualsNoCase(s, "true")) return out->vt = VT_BOOL, out->boolVal = VARIANT_TRUE, S_OK;
    if (EqualsNoCase(s, "false")) return out->vt = VT_BOOL, out->boolVal = VARIANT_FALSE, S_OK;
  }
  // strtoll would read nothing from empty text, leave end at the terminator and so pass for 0.
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  errno = 0;
  char* end = nullptr;
  // Whole numbers do not go through double, which holds only 53 bits: 9007199254740993 would
  // become 9007199254740992.
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end == '\0') {
    if (errno == ERANGE) return DISP_E_OVERFLOW;
    return StoreInteger(n, vt, out);
  }
  // strtoll may have left ERANGE behind, as with "99999999999999999999.5", which is well within
  // the range of a double.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // strtod also accepts hexadecimal, "inf" and "nan"; the letters x and n rule those out.
  if (*end != '\0' || s.find_first_of("xXnN") != std::string::npos) {
    // Text that is no number may still be a date.
    DATE date = 0;
    // For VT_DATE a plain number has been taken as a day count before this point, so "12.5" is
    // noon of day 12, and only text such as "12/18/2026" reaches ParseDate.
    if (vt != VT_DATE || !com::detail::ParseDate(s, &date)) return DISP_E_TYPEMISMATCH;
    out->vt = VT_DATE;
    out->date = date;
    return S_OK;
  }
  if (errno == ERANGE) return DISP_E_OVERFLOW;
  return StoreDouble(d, vt, out);
}

BSTR FromAscii(const char* s) {
  size_t n = std::strlen(s);
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) return nullptr;
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<OLECHAR>(static_cast<unsigned char>(s[i]));
  return b;
}

HRESULT ToText(const VARIANT& v, USHORT wFlags, VARIANT* out) {
  char buf[64];
  if (v.vt == VT_DATE) {
    std::string text;
    if (!com::detail::FormatDate(v.date, &text)) return E_INVALIDARG;
    BSTR b = FromAscii(text.c_str());
    if (!b) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = b;
    return S_OK;
  }
  if (v.vt == VT_BOOL) {
    if (wFlags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
      std::snprintf(buf, sizeof buf, "%s", v.boolVal ? "True" : "False");
    else
      std::snprintf(buf, sizeof buf, "%d", v.boolVal ? -1 : 0);
  } else if (v.vt == VT_UI8) {
    // Kept apart from the other integers because ReadInteger refuses values above INT64_MAX.
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.ullVal));
  } else if (IsInteger(v.vt)) {
    LONGLONG n = 0;
    ReadInteger(v, &n);
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  } else if (v.vt == VT_R4) {
    // Seven digits hide the noise of widening: 0.1f prints as "0.1" and not as
    // "0.100000001490116".
    std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v.fltVal));
  } else if (v.vt == VT_R8 || v.vt == VT_CY) {
    std::snprintf(buf, sizeof buf, "%.15g", ReadDouble(v));
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  // Exponents are written "1E+20", as automation writes them.
  if (v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_CY)
    for (char* c = buf; *c; ++c)
      if (*c == 'e') *c = 'E';
  BSTR b = FromAscii(buf);
  if (!b) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

HRESULT Convert(const VARIANT& src, USHORT wFlags, VARTYPE vt, VARIANT* out);

// An object becomes the value of its default property (DISPID_VALUE), which is
// then converted without looking at a further object's value.
HRESULT ConvertValueProperty(IDispatch* object, USHORT wFlags, VARTYPE vt, VARIANT* out) {
  // VARIANT_NOVALUEPROP doubles as the recursion guard: it is added before the call to Convert
  // below, so a default property that yields another object ends in a type mismatch here.
  if (!object || (wFlags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value,
                              nullptr, nullptr);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr == DISP_E_MEMBERNOTFOUND ? DISP_E_TYPEMISMATCH : hr;
  }
  VARIANT direct;
  VariantInit(&direct);
  // The property may hand back a reference, which Convert does not accept. The copy resolves it
  // and is owned here, so value can go at once.
  hr = VariantCopyInd(&direct, &value);
  VariantClear(&value);
  if (SUCCEEDED(hr)) hr = Convert(direct, static_cast<USHORT>(wFlags | VARIANT_NOVALUEPROP), vt, out);
  VariantClear(&direct);
  return hr;
}

// Converts src (never by reference) into a fresh variant.
HRESULT Convert(const VARIANT& src, USHORT wFlags, VARTYPE vt, VARIANT* out) {
  // An unchanged type is a plain copy, so a VT_UI8 above INT64_MAX stays exact and VT_NULL to
  // VT_NULL succeeds.
  if (src.vt == vt) return VariantCopy(out, &src);
  // VT_UNKNOWN needs the object itself and VT_EMPTY needs nothing of it, so those two skip the
  // default property.
  if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY)
    return ConvertValueProperty(src.pdispVal, wFlags, vt, out);
  switch (vt) {
    case VT_EMPTY:
      out->vt = VT_EMPTY;
      return S_OK;
    case VT_BSTR:
      if (src.vt == VT_EMPTY) {
        out->bstrVal = SysAllocString(u"");
        if (!out->bstrVal) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        return S_OK;
      }
      return ToText(src, wFlags, out);
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      IUnknown* p = src.punkVal;
      if (!p) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      void* q = nullptr;
      // QueryInterface returns a reference of its own, which *out takes over; src keeps the one it
      // has.
      HRESULT hr = p->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &q);
      if (FAILED(hr)) return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(q);
      return S_OK;
    }
    case VT_ERROR:
      // Only 32-bit integers qualify, as a status code fills exactly 32 bits; lVal reads either
      // type through the shared union storage.
      if (src.vt != VT_I4 && src.vt != VT_UI4) return DISP_E_TYPEMISMATCH;
      out->vt = VT_ERROR;
      out->scode = src.lVal;
      return S_OK;
    default:
      break;
  }
  if (!IsNumeric(vt)) return DISP_E_TYPEMISMATCH;
  if (src.vt == VT_EMPTY) return StoreInteger(0, vt, out);
  if (src.vt == VT_BSTR) return FromText(src.bstrVal, vt, out);
  if (!IsNumeric(src.vt)) return DISP_E_TYPEMISMATCH;
  LONGLONG n = 0;
  if (IsInteger(src.vt) || src.vt == VT_BOOL) {
    // The one integer ReadInteger refuses is a VT_UI8 above INT64_MAX. As a double it still suits
    // VT_R8, while StoreDouble reports overflow for integer targets.
    if (!ReadInteger(src, &n)) return src.vt == VT_UI8 ? StoreDouble(static_cast<double>(src.ullVal), vt, out) : DISP_E_TYPEMISMATCH;
    return StoreInteger(n, vt, out);
  }
  return StoreDouble(ReadDouble(src), vt, out);
}

}  // namespace

// Overwrites without releasing, so it is for fresh storage or for a variant whose contents have
// been freed or handed on.
void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  // A reference does not own what it points to, so only the variant itself is reset.
  if (!(pvarg->vt & VT_BYREF)) {
    switch (pvarg->vt) {
      case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
      case VT_SAFEARRAY:
        // Arrays are refused before the reset below, which leaves the variant as it was.
        return DISP_E_BADVARTYPE;
      default:
        if (pvarg->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
        break;
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if ((pvargSrc->vt & VT_ARRAY) && !(pvargSrc->vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  // The copy gets its own string or reference before the destination is cleared. A failed
  // allocation therefore leaves the destination intact, and a source that lives inside something
  // the destination owns is not read after its release.
  VARIANT copy = *pvargSrc;
  if (!(copy.vt & VT_BYREF)) {
    if (copy.vt == VT_BSTR && copy.bstrVal) {
      copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal) {
      copy.punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The destination held an array and stays as it was; the new string or reference must be given
    // back.
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  VARTYPE vt = pvargSrc->vt & ~VT_BYREF;
  if (!pvargSrc->byref) return E_INVALIDARG;
  VARIANT v;
  VariantInit(&v);
  switch (vt) {
    case VT_VARIANT:
      // One level only: a reference to a reference (or to itself) is refused.
      if (pvargSrc->pvarVal->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
      return VariantCopyInd(pvarDest, pvargSrc->pvarVal);
    // Types of one width are read through one pointer, since the union members share their
    // storage; only the size matters.
    case VT_I1: case VT_UI1: v.bVal = *pvargSrc->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: v.iVal = *pvargSrc->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: v.lVal = *pvargSrc->plVal; break;
    case VT_R4: v.fltVal = *pvargSrc->pfltVal; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: v.llVal = *pvargSrc->pllVal; break;
    case VT_BSTR: v.bstrVal = *pvargSrc->pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: v.punkVal = *pvargSrc->ppunkVal; break;
    default: return DISP_E_BADVARTYPE;
  }
  v.vt = vt;
  // v borrows the referenced value; VariantCopy makes the owned copy.
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = VariantCopy(&result, &v);
  // v must not be cleared on any path, since that would free the caller's string or release the
  // caller's object.
  if (FAILED(hr)) return hr;
  // Cleared only now, because pvarDest may be the very variable that holds the reference or the
  // value behind it.
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvarDest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (vt & (VT_BYREF | VT_ARRAY)) return DISP_E_BADVARTYPE;
  VARIANT src;
  VariantInit(&src);
  // Working on an owned copy without references keeps strings and objects alive during Convert,
  // which may call into an object that changes the caller's variant.
  HRESULT hr = VariantCopyInd(&src, pvarSrc);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  hr = Convert(src, wFlags, vt, &result);
  VariantClear(&src);
  if (FAILED(hr)) {
    // pvargDest has not been touched, so a failed conversion leaves the old value in place.
    VariantClear(&result);
    return hr;
  }
  // Source and destination may be the same variant: clear only after converting.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

// The locale is ignored: number, date and boolean texts have one form whatever LCID is passed.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
  return VariantChangeType(pvargDest, pvarSrc, wFlags, vt);
}
