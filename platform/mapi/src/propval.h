// Property values as this layer keeps them (the full tag and the value's bytes), their conversion
// to and from SPropValue, and the evaluation of restrictions on a row of them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mapi/restriction.h"
#include "mapi/types.h"

namespace mapi::detail {

struct StoredProp {
  ULONG tag = 0;
  std::string data;  // fixed-size values as their bytes; strings without terminator (UTF-16 for
                     // PT_UNICODE); multiple values as a count and length-prefixed elements
};
// Keyed by property id: an object holds one value per id.
using PropMap = std::map<ULONG, StoredProp>;

// False when the type is not one this layer keeps.
bool EncodeProp(const SPropValue& value, StoredProp* out);
// Fills *out for the requested tag (PT_UNSPECIFIED: the stored type; PT_STRING8 and PT_UNICODE
// convert into each other). Memory is allocated onto root. A type that cannot be given is
// returned as PT_ERROR with MAPI_E_NOT_FOUND.
void DecodeProp(const StoredProp& prop, ULONG requested_tag, void* root, SPropValue* out);
// Sets *out to PT_ERROR for the tag's id.
void ErrorProp(ULONG tag, SCODE error, SPropValue* out);

StoredProp LongProp(ULONG tag, LONG value);
StoredProp BoolProp(ULONG tag, bool value);
StoredProp TimeProp(ULONG tag, FILETIME value);
StoredProp StringProp(ULONG tag, std::u16string_view value);  // PT_UNICODE or PT_STRING8 tag
StoredProp BinaryProp(ULONG tag, const void* bytes, size_t size);
inline StoredProp BinaryProp(ULONG tag, const std::string& bytes) { return BinaryProp(tag, bytes.data(), bytes.size()); }

// Typed reads of a map; the fallback when the id is missing or of another type.
LONG GetLong(const PropMap& props, ULONG tag, LONG fallback = 0);
bool GetBool(const PropMap& props, ULONG tag, bool fallback = false);
std::u16string GetString(const PropMap& props, ULONG tag);  // PT_UNICODE or PT_STRING8 stored
std::string GetBinary(const PropMap& props, ULONG tag);
void Put(PropMap& props, StoredProp prop);

// Restrictions: MAPI_E_TOO_COMPLEX for a kind this layer does not evaluate.
HRESULT CheckRestriction(const SRestriction* res);
bool Matches(const SRestriction* res, const PropMap& row);

// A deep copy of a restriction, owned by the holder.
class RestrictionCopy {
 public:
  explicit RestrictionCopy(const SRestriction* res);
  ~RestrictionCopy();
  RestrictionCopy(const RestrictionCopy&) = delete;
  RestrictionCopy& operator=(const RestrictionCopy&) = delete;
  const SRestriction* get() const { return root_; }

 private:
  SRestriction* Copy(const SRestriction* res);
  SRestriction* root_ = nullptr;
  void* buffer_ = nullptr;  // MAPI buffer that owns every part of the copy
};

// The current time as FILETIME.
FILETIME Now();
// UTF-16 of a wide or 8-bit text argument, by MAPI_UNICODE in flags.
std::u16string TextArg(const void* text, ULONG flags);
// A copy of the string into MAPI memory onto root (a new root when root is null).
LPWSTR CopyString(std::u16string_view s, void* root);

}  // namespace mapi::detail
