// MAPI entry identifiers held by value, so the connector keeps them after the MAPI buffer that
// delivered them is gone. CEntryId has the layout of SBinary {cb, lpb} and passes where MAPI takes
// an SBinary or a (length, ENTRYID*) pair. Equality is byte equality only: whether two
// identifiers name the same object is MAPI's to answer (CompareEntryIDs).
#pragma once

#include <cstddef>
#include <type_traits>

#include "mapi/types.h"

class CEntryId {
 public:
  CEntryId() = default;
  // A null source pointer gives an empty identifier; a length of 0 with a pointer gives an empty
  // block that is not null.
  CEntryId(const SBinary& source);
  CEntryId(const CEntryId& source);
  CEntryId(CEntryId&& source) noexcept;
  ~CEntryId();

  CEntryId& operator=(const SBinary& source);
  CEntryId& operator=(const CEntryId& source);
  CEntryId& operator=(CEntryId&& source) noexcept;

  // Copies len bytes; a null pointer or a length of 0 makes the identifier empty.
  void Set(const BYTE* pb, ULONG len);

  // True when the lengths differ or the bytes do; two empty identifiers are equal.
  bool operator!=(const CEntryId& other) const;

  LPENTRYID EntryId() const { return reinterpret_cast<LPENTRYID>(bytes); }
  SBinary* AsSBinary() { return reinterpret_cast<SBinary*>(this); }
  const SBinary* AsSBinary() const { return reinterpret_cast<const SBinary*>(this); }

  ULONG cb = 0;
  LPBYTE bytes = nullptr;  // from operator new, owned; null when empty

 private:
  void CopyFrom(const BYTE* pb, ULONG len, bool bKeepEmptyBlock);
};

static_assert(std::is_standard_layout_v<CEntryId>);
static_assert(sizeof(CEntryId) == sizeof(SBinary));
static_assert(offsetof(CEntryId, cb) == offsetof(SBinary, cb));
static_assert(offsetof(CEntryId, bytes) == offsetof(SBinary, lpb));

// The folder that holds a message and the message, in this order.
class CEntryIdPair {
 public:
  CEntryIdPair(const SBinary& folder, const SBinary& message) : m_eidFolder(folder), m_eidMessage(message) {}
  CEntryIdPair(const CEntryIdPair& source) = default;
  CEntryIdPair& operator=(const CEntryIdPair& source) = default;

  CEntryId m_eidFolder;
  CEntryId m_eidMessage;
};
