// Entry identifier copies: the bytes are always a private block from operator new. A new copy is
// made before the old block goes, so a source that points into the held bytes stays valid.
#include "exchange/entryid.h"

#include <cstring>
#include <new>
#include <utility>

CEntryId::CEntryId(const SBinary& source) { CopyFrom(source.lpb, source.cb, true); }

CEntryId::CEntryId(const CEntryId& source) { CopyFrom(source.bytes, source.cb, true); }

CEntryId::CEntryId(CEntryId&& source) noexcept
    : cb(std::exchange(source.cb, 0)), bytes(std::exchange(source.bytes, nullptr)) {}

CEntryId::~CEntryId() {
  if (bytes) ::operator delete(bytes);
}

CEntryId& CEntryId::operator=(const SBinary& source) {
  if (reinterpret_cast<const void*>(&source) != static_cast<const void*>(this)) CopyFrom(source.lpb, source.cb, true);
  return *this;
}

CEntryId& CEntryId::operator=(const CEntryId& source) {
  if (&source != this) CopyFrom(source.bytes, source.cb, true);
  return *this;
}

CEntryId& CEntryId::operator=(CEntryId&& source) noexcept {
  if (&source != this) {
    if (bytes) ::operator delete(bytes);
    cb = std::exchange(source.cb, 0);
    bytes = std::exchange(source.bytes, nullptr);
  }
  return *this;
}

void CEntryId::Set(const BYTE* pb, ULONG len) { CopyFrom(pb, len, false); }

bool CEntryId::operator!=(const CEntryId& other) const {
  if (cb != other.cb) return true;
  if (cb == 0) return false;
  return std::memcmp(bytes, other.bytes, cb) != 0;
}

void CEntryId::CopyFrom(const BYTE* pb, ULONG len, bool bKeepEmptyBlock) {
  LPBYTE copy = nullptr;
  ULONG n = 0;
  if (pb && (len != 0 || bKeepEmptyBlock)) {
    copy = static_cast<LPBYTE>(::operator new(len));
    if (len) std::memcpy(copy, pb, len);
    n = len;
  }
  if (bytes) ::operator delete(bytes);
  bytes = copy;
  cb = n;
}
