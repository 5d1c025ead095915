// BSTR: a 4-byte byte count, the UTF-16 text, then a 2-byte terminator, in one
// block from the C heap. The BSTR points just past the count.
#include <cstdlib>
#include <cstring>

#include "com/oleauto.h"

namespace {

constexpr UINT kMaxBytes = 0x7ffffff0u;

BSTR AllocBytes(const void* data, UINT cb) {
  if (cb > kMaxBytes) return nullptr;
  auto* block = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + cb + sizeof(OLECHAR) + 1));
  if (!block) return nullptr;
  DWORD len = cb;
  std::memcpy(block, &len, sizeof len);
  BYTE* text = block + sizeof(DWORD);
  if (data)
    std::memcpy(text, data, cb);
  else
    std::memset(text, 0, cb);
  // Two zero bytes after the text, plus one so an odd byte count stays terminated.
  text[cb] = 0;
  text[cb + 1] = 0;
  text[cb + 2] = 0;
  return reinterpret_cast<BSTR>(text);
}

UINT Length(const OLECHAR* psz) {
  UINT n = 0;
  while (psz[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, Length(psz));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(strIn, ui * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // psz may point into the old string, so copy before freeing it.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!psz) {
    if (!pbstr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, psz, Length(psz));
}

void SysFreeString(BSTR bstrString) {
  if (!bstrString) return;
  std::free(reinterpret_cast<BYTE*>(bstrString) - sizeof(DWORD));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  DWORD len;
  std::memcpy(&len, reinterpret_cast<const BYTE*>(bstr) - sizeof(DWORD), sizeof len);
  return len;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }
