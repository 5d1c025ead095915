// VARIANT arguments of the COM calls that tests make: an optional argument left out, a number,
// a flag. None holds memory, so none needs clearing.
#pragma once

#include "com/oleauto.h"

namespace testsupport::arg {

inline VARIANT OfType(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

// An optional argument left out, as a script client passes it.
inline VARIANT Missing() {
  VARIANT v = OfType(VT_ERROR);
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

inline VARIANT Long(LONG n) {
  VARIANT v = OfType(VT_I4);
  v.lVal = n;
  return v;
}

inline VARIANT Bool(bool b) {
  VARIANT v = OfType(VT_BOOL);
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

}  // namespace testsupport::arg
