// BSTR and narrow text conversions of the COM peer.
#include "kxcom/kxtext.h"

#include <cstring>

#include "win32/codepage.h"

namespace kxcom {

CNarrowText::CNarrowText(BSTR bstr, UINT nCodePage) : m_bNull(bstr == nullptr) {
  if (!bstr) return;
  // The explicit length carries embedded nulls through the conversion and keeps a terminator out
  // of cb; std::string adds its own.
  const int cch = static_cast<int>(SysStringLen(bstr));
  if (cch == 0) return;
  int cb = WideCharToMultiByte(nCodePage, 0, bstr, cch, nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return;
  m_str.resize(static_cast<size_t>(cb));
  cb = WideCharToMultiByte(nCodePage, 0, bstr, cch, m_str.data(), cb, nullptr, nullptr);
  m_str.resize(cb > 0 ? static_cast<size_t>(cb) : 0);
}

CNarrowText::~CNarrowText() {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead just
  // before the string is freed.
  volatile char* p = m_str.data();
  for (size_t i = 0; i < m_str.size(); ++i) p[i] = 0;
}

BSTR NarrowToBstr(const char* sz, UINT nCodePage) {
  if (!sz) return nullptr;
  const int cb = static_cast<int>(std::strlen(sz));
  if (cb == 0) return SysAllocString(u"");
  int cch = MultiByteToWideChar(nCodePage, 0, sz, cb, nullptr, 0);
  if (cch <= 0) return SysAllocString(u"");
  // SysAllocStringLen reserves cch characters plus a terminator, so the conversion below, which
  // writes none, still leaves a terminated BSTR.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(cch));
  if (!b) return nullptr;
  MultiByteToWideChar(nCodePage, 0, sz, cb, b, cch);
  return b;
}

}  // namespace kxcom
