// Text conversions between BSTRs and the narrow texts of the KX link, in a given code page;
// a null text and a null BSTR stand for each other.
#pragma once

#include <string>

#include "com/oleauto.h"
#include "win32/types.h"

namespace kxcom {

// A narrow copy of a BSTR (wiped when it goes, since it may hold a password).
class CNarrowText {
 public:
  CNarrowText(BSTR bstr, UINT nCodePage);
  ~CNarrowText();
  CNarrowText(const CNarrowText&) = delete;
  CNarrowText& operator=(const CNarrowText&) = delete;

  const char* c_str() const { return m_bNull ? nullptr : m_str.c_str(); }

 private:
  std::string m_str;
  bool m_bNull;
};

// A BSTR of a narrow text; null for a null text (and when no memory is left).
BSTR NarrowToBstr(const char* sz, UINT nCodePage);

}  // namespace kxcom
