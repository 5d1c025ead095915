// Value encoding: fixed-size types are kept as their bytes in host (little-endian) order;
// strings and binaries as their bytes; multi-valued types as a 32-bit count followed by
// elements, each fixed-size or a 32-bit length and its bytes.
#include "propval.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "mapi/errors.h"
#include "mapi/memory.h"
#include "mapi/tags.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::detail {
namespace {

// Zero means no fixed size: strings, binaries, PT_NULL and types not listed. DecodeScalar then
// skips its plain byte copies, and SplitMulti expects a length before each element. A fixed-size
// type added here also needs its own case in DecodeScalar, or it falls to the default there and
// cannot be decoded.
size_t FixedSize(ULONG type) {
  switch (type) {
    case PT_I2:
    case PT_BOOLEAN:
      return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR:
      return 4;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME:
      return 8;
    case PT_CLSID:
      return 16;
    default:
      return 0;
  }
}

void AppendU32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Gives 0 instead of reading past the end when fewer than four bytes remain at pos.
std::uint32_t ReadU32(const std::string& s, size_t pos) {
  std::uint32_t v = 0;
  if (pos + 4 <= s.size()) std::memcpy(&v, s.data() + pos, 4);
  return v;
}

// Copies instead of casting, since a std::string buffer need not be aligned for char16_t. An odd
// last byte is dropped: 5 bytes give 2 units.
std::u16string WideOf(const std::string& data) {
  std::u16string w(data.size() / 2, u'\0');
  std::memcpy(w.data(), data.data(), w.size() * 2);
  return w;
}
// Inverse of WideOf. No terminator is written, so the string's own size is the only record of the
// length: u"ab" becomes 4 bytes.
std::string BytesOfWide(std::u16string_view w) { return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2); }

// The element's stored bytes as the requested single-valued type; false when it cannot be given.
bool DecodeScalar(ULONG stored, const std::string& data, ULONG want, void* root, _PV* out) {
  // Fixed-size values are given only as their own type. There is no numeric conversion, so a
  // stored PT_LONG asked for as PT_I2 passes every branch and ends at the final false.
  if (want == stored) {
    size_t fixed = FixedSize(stored);
    if (fixed) {
      // The copies below read a set number of bytes, so a stored value of any other length has to
      // be refused first.
      if (data.size() != fixed) return false;
      switch (stored) {
        case PT_I2: std::memcpy(&out->i, data.data(), 2); return true;
        case PT_BOOLEAN: std::memcpy(&out->b, data.data(), 2); return true;
        case PT_LONG: std::memcpy(&out->l, data.data(), 4); return true;
        case PT_R4: std::memcpy(&out->flt, data.data(), 4); return true;
        case PT_ERROR: std::memcpy(&out->err, data.data(), 4); return true;
        case PT_DOUBLE: std::memcpy(&out->dbl, data.data(), 8); return true;
        case PT_APPTIME: std::memcpy(&out->at, data.data(), 8); return true;
        case PT_CURRENCY: std::memcpy(&out->cur, data.data(), 8); return true;
        case PT_I8: std::memcpy(&out->li, data.data(), 8); return true;
        case PT_SYSTIME: std::memcpy(&out->ft, data.data(), 8); return true;
        case PT_CLSID: {
          void* p = nullptr;
          // The union holds only a pointer to the GUID, so the 16 bytes need a block of their own.
          // It is chained to root and goes away when the caller frees root.
          if (MAPIAllocateMore(16, root, &p) != S_OK) return false;
          std::memcpy(p, data.data(), 16);
          out->lpguid = static_cast<LPGUID>(p);
          return true;
        }
        default: return false;
      }
    }
  }
  std::string bytes;
  if (want == PT_UNICODE && (stored == PT_UNICODE || stored == PT_STRING8)) {
    std::u16string w = stored == PT_UNICODE ? WideOf(data) : win32::FromAnsi(data);
    out->lpszW = CopyString(w, root);
    return out->lpszW != nullptr;
  }
  if (want == PT_STRING8 && (stored == PT_UNICODE || stored == PT_STRING8)) {
    // Text already stored as 8-bit is copied byte for byte; a detour through UTF-16 need not give
    // back the same bytes.
    bytes = stored == PT_STRING8 ? data : win32::ToAnsi(WideOf(data));
    void* p = nullptr;
    // The stored form has no terminator, so one extra byte is allocated and set to zero after the
    // copy.
    if (MAPIAllocateMore(static_cast<ULONG>(bytes.size() + 1), root, &p) != S_OK) return false;
    std::memcpy(p, bytes.data(), bytes.size());
    static_cast<char*>(p)[bytes.size()] = '\0';
    out->lpszA = static_cast<LPSTR>(p);
    return true;
  }
  if (want == PT_BINARY && stored == PT_BINARY) {
    void* p = nullptr;
    // An empty binary still gets a one-byte block, so lpb is not null although cb is 0.
    if (MAPIAllocateMore(static_cast<ULONG>(data.size() ? data.size() : 1), root, &p) != S_OK) return false;
    std::memcpy(p, data.data(), data.size());
    out->bin.cb = static_cast<ULONG>(data.size());
    out->bin.lpb = static_cast<LPBYTE>(p);
    return true;
  }
  return false;
}

// Cuts a stored multi-value into the bytes of its elements. Two PT_LONG values take 12 bytes: the
// count at 0, the elements at 4 and 8. Two binaries of 2 and 0 bytes take 14: the count, a length
// of 2, two bytes, then a length of 0.
std::vector<std::string> SplitMulti(ULONG base, const std::string& data) {
  std::vector<std::string> items;
  std::uint32_t count = ReadU32(data, 0);
  size_t pos = 4;
  size_t fixed = FixedSize(base);
  // The bytes present set the limit, not the count. If the count promises more than the data
  // holds, the elements read so far are returned, and DecodeProp reports that smaller number.
  for (std::uint32_t i = 0; i < count && pos <= data.size(); ++i) {
    size_t len = fixed;
    if (!fixed) {
      // When the length itself is cut short, ReadU32 gives 0, but pos + 4 then already lies past
      // the end, so the check below stops the loop without adding an element.
      len = ReadU32(data, pos);
      pos += 4;
    }
    if (pos + len > data.size()) break;
    items.push_back(data.substr(pos, len));
    pos += len;
  }
  return items;
}

}  // namespace

// Copies everything the value points to, so the result does not depend on the caller's memory. The
// tag and data are changed before success is known; after false, *out may hold a partial value and
// must not be used.
bool EncodeProp(const SPropValue& v, StoredProp* out) {
  ULONG type = PROP_TYPE(v.ulPropTag);
  out->tag = v.ulPropTag;
  out->data.clear();
  const _PV& pv = v.Value;
  switch (type) {
    case PT_NULL: return true;
    case PT_I2: out->data.assign(reinterpret_cast<const char*>(&pv.i), 2); return true;
    case PT_BOOLEAN: {
      // Any nonzero value is stored as 1, so 0xFFFF and 1 have the same stored bytes.
      unsigned short b = pv.b ? 1 : 0;
      out->data.assign(reinterpret_cast<const char*>(&b), 2);
      return true;
    }
    case PT_LONG: out->data.assign(reinterpret_cast<const char*>(&pv.l), 4); return true;
    case PT_R4: out->data.assign(reinterpret_cast<const char*>(&pv.flt), 4); return true;
    case PT_ERROR: out->data.assign(reinterpret_cast<const char*>(&pv.err), 4); return true;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    // The 8-byte members all begin at the start of the union, so copying from li takes the right
    // bytes whichever of them was set.
    case PT_SYSTIME: out->data.assign(reinterpret_cast<const char*>(&pv.li), 8); return true;
    case PT_CLSID:
      if (!pv.lpguid) return false;
      out->data.assign(reinterpret_cast<const char*>(pv.lpguid), 16);
      return true;
    case PT_STRING8:
      // A null pointer is stored like an empty string, and DecodeProp later gives it back as a
      // pointer to an empty string. Copying stops at the first zero character.
      if (pv.lpszA) out->data.assign(pv.lpszA);
      return true;
    case PT_UNICODE:
      if (pv.lpszW) out->data = BytesOfWide(std::u16string_view(pv.lpszW));
      return true;
    case PT_BINARY:
      // A null lpb is accepted only together with a cb of 0.
      if (pv.bin.cb && !pv.bin.lpb) return false;
      out->data.assign(reinterpret_cast<const char*>(pv.bin.lpb), pv.bin.cb);
      return true;
    case PT_MV_LONG:
      // Elements of fixed size follow the count with no lengths between them, which is how
      // SplitMulti reads them when FixedSize is not zero.
      AppendU32(out->data, pv.MVl.cValues);
      if (pv.MVl.cValues && !pv.MVl.lpl) return false;
      out->data.append(reinterpret_cast<const char*>(pv.MVl.lpl), size_t{pv.MVl.cValues} * 4);
      return true;
    case PT_MV_BINARY:
      AppendU32(out->data, pv.MVbin.cValues);
      for (ULONG i = 0; i < pv.MVbin.cValues; ++i) {
        AppendU32(out->data, pv.MVbin.lpbin[i].cb);
        out->data.append(reinterpret_cast<const char*>(pv.MVbin.lpbin[i].lpb), pv.MVbin.lpbin[i].cb);
      }
      return true;
    case PT_MV_UNICODE:
      AppendU32(out->data, pv.MVszW.cValues);
      for (ULONG i = 0; i < pv.MVszW.cValues; ++i) {
        // A null element becomes one of zero length instead of being left out, so the count and
        // the positions of later elements stay right.
        std::string b = pv.MVszW.lppszW[i] ? BytesOfWide(pv.MVszW.lppszW[i]) : std::string();
        // The length is in bytes, not characters, because SplitMulti cuts by bytes: u"abc" is
        // preceded by 6.
        AppendU32(out->data, static_cast<std::uint32_t>(b.size()));
        out->data += b;
      }
      return true;
    case PT_MV_STRING8:
      AppendU32(out->data, pv.MVszA.cValues);
      for (ULONG i = 0; i < pv.MVszA.cValues; ++i) {
        std::string b = pv.MVszA.lppszA[i] ? pv.MVszA.lppszA[i] : "";
        AppendU32(out->data, static_cast<std::uint32_t>(b.size()));
        out->data += b;
      }
      return true;
    default: return false;
  }
}

// Keeps the property id and changes only the type, so the caller can still tell which property
// failed.
void ErrorProp(ULONG tag, SCODE error, SPropValue* out) {
  out->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  out->dwAlignPad = 0;
  out->Value.err = error;
}

// The result carries the id of the requested tag, not of the stored one. Single values go straight
// through DecodeScalar; multi-values are split first and then decoded one element at a time by the
// same function. Failure is reported inside *out as a PT_ERROR value, so callers have to look at
// the type in ulPropTag.
void DecodeProp(const StoredProp& prop, ULONG requested_tag, void* root, SPropValue* out) {
  ULONG stored = PROP_TYPE(prop.tag);
  ULONG want = PROP_TYPE(requested_tag);
  if (want == PT_UNSPECIFIED) want = stored;
  out->ulPropTag = CHANGE_PROP_TYPE(requested_tag, want);
  out->dwAlignPad = 0;
  // Clears the whole union, so the bytes a narrow type such as PT_I2 does not fill are zero and
  // not left over from earlier use.
  std::memset(&out->Value, 0, sizeof(out->Value));
  if (want == PT_NULL && stored == PT_NULL) return;
  if (!(want & MV_FLAG)) {
    // A stored multi-value asked for as a single one also ends here, since DecodeScalar finds that
    // the types differ.
    if (!DecodeScalar(stored, prop.data, want, root, &out->Value)) ErrorProp(requested_tag, MAPI_E_NOT_FOUND, out);
    return;
  }
  ULONG base = want & ~MV_FLAG;
  // The element types must be equal, except that 8-bit and UTF-16 strings may stand in for each
  // other.
  if ((stored & ~MV_FLAG) != base && !((stored & ~MV_FLAG) == PT_STRING8 && base == PT_UNICODE) &&
      !((stored & ~MV_FLAG) == PT_UNICODE && base == PT_STRING8)) {
    ErrorProp(requested_tag, MAPI_E_NOT_FOUND, out);
    return;
  }
  // A single stored value is not turned into an array of one; it has no count in front for
  // SplitMulti to read.
  if (!(stored & MV_FLAG)) {
    ErrorProp(requested_tag, MAPI_E_NOT_FOUND, out);
    return;
  }
  // The split follows the stored element type, because that decided the layout; the requested type
  // matters only when each element is decoded.
  std::vector<std::string> items = SplitMulti(stored & ~MV_FLAG, prop.data);
  ULONG n = static_cast<ULONG>(items.size());
  size_t elem = base == PT_BINARY ? sizeof(SBinary) : base == PT_LONG ? sizeof(LONG) : sizeof(void*);
  void* arr = nullptr;
  // With no elements, room for one is still allocated, so the array pointer is valid beside a
  // count of 0.
  if (MAPIAllocateMore(static_cast<ULONG>(elem * (n ? n : 1)), root, &arr) != S_OK) {
    ErrorProp(requested_tag, MAPI_E_NOT_ENOUGH_MEMORY, out);
    return;
  }
  for (ULONG i = 0; i < n; ++i) {
    _PV one{};
    // One element that cannot be decoded fails the whole property. Blocks already allocated for
    // earlier elements stay chained to root until it is freed.
    if (!DecodeScalar(stored & ~MV_FLAG, items[i], base, root, &one)) {
      ErrorProp(requested_tag, MAPI_E_NOT_FOUND, out);
      return;
    }
    if (base == PT_BINARY) static_cast<SBinary*>(arr)[i] = one.bin;
    else if (base == PT_LONG) static_cast<LONG*>(arr)[i] = one.l;
    else if (base == PT_UNICODE) static_cast<LPWSTR*>(arr)[i] = one.lpszW;
    else static_cast<LPSTR*>(arr)[i] = one.lpszA;
  }
  out->Value.MVbin.cValues = n;
  out->Value.MVbin.lpbin = static_cast<SBinary*>(arr);  // every MV member shares this layout
}

// The type in the tag is overwritten, so only its id matters to the caller. The result of
// EncodeProp can be ignored because PT_LONG has no failing path there.
StoredProp LongProp(ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_LONG);
  v.Value.l = value;
  StoredProp p;
  EncodeProp(v, &p);
  return p;
}
StoredProp BoolProp(ULONG tag, bool value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_BOOLEAN);
  v.Value.b = value ? 1 : 0;
  StoredProp p;
  EncodeProp(v, &p);
  return p;
}
StoredProp TimeProp(ULONG tag, FILETIME value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_SYSTIME);
  v.Value.ft = value;
  StoredProp p;
  EncodeProp(v, &p);
  return p;
}
// Unlike the helpers above, this keeps the tag's type, since it selects the encoding: PT_STRING8
// is converted to 8-bit text, anything else is stored as UTF-16 bytes.
StoredProp StringProp(ULONG tag, std::u16string_view value) {
  StoredProp p;
  p.tag = tag;
  p.data = PROP_TYPE(tag) == PT_STRING8 ? win32::ToAnsi(value) : BytesOfWide(value);
  return p;
}
StoredProp BinaryProp(ULONG tag, const void* bytes, size_t size) {
  StoredProp p;
  p.tag = CHANGE_PROP_TYPE(tag, PT_BINARY);
  p.data.assign(static_cast<const char*>(bytes), size);
  return p;
}

// A value already held under the same id is replaced even when its type differs, so an 8-bit and a
// UTF-16 form of one property cannot both be present.
void Put(PropMap& props, StoredProp prop) {
  ULONG id = PROP_ID(prop.tag);
  props[id] = std::move(prop);
}

LONG GetLong(const PropMap& props, ULONG tag, LONG fallback) {
  auto it = props.find(PROP_ID(tag));
  // The size is checked along with the type, so the copy below cannot read beyond a short value.
  if (it == props.end() || PROP_TYPE(it->second.tag) != PT_LONG || it->second.data.size() != 4) return fallback;
  LONG v;
  std::memcpy(&v, it->second.data.data(), 4);
  return v;
}
bool GetBool(const PropMap& props, ULONG tag, bool fallback) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end() || PROP_TYPE(it->second.tag) != PT_BOOLEAN || it->second.data.size() != 2) return fallback;
  unsigned short v;
  std::memcpy(&v, it->second.data.data(), 2);
  return v != 0;
}
// An empty result can mean a missing id, a type that is not a string, or a string that really is
// empty; callers cannot tell these apart.
std::u16string GetString(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end()) return {};
  if (PROP_TYPE(it->second.tag) == PT_UNICODE) return WideOf(it->second.data);
  if (PROP_TYPE(it->second.tag) == PT_STRING8) return win32::FromAnsi(it->second.data);
  return {};
}
std::string GetBinary(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end() || PROP_TYPE(it->second.tag) != PT_BINARY) return {};
  return it->second.data;
}

// ---- restrictions

HRESULT CheckRestriction(const SRestriction* res) {
  if (!res) return S_OK;
  switch (res->rt) {
    case RES_AND:
    case RES_OR:
      // RES_OR is read through resAnd as well; both structures are a count followed by a pointer.
      // A null array is accepted only when the count is 0.
      if (res->res.resAnd.cRes && !res->res.resAnd.lpRes) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i) {
        HRESULT hr = CheckRestriction(&res->res.resAnd.lpRes[i]);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    case RES_NOT:
      if (!res->res.resNot.lpRes) return MAPI_E_INVALID_PARAMETER;
      return CheckRestriction(res->res.resNot.lpRes);
    case RES_CONTENT: {
      const SPropValue* v = res->res.resContent.lpProp;
      if (!v) return MAPI_E_INVALID_PARAMETER;
      // ContentMatches reads a binary operand directly from lpb, so a nonzero size with no bytes
      // has to be refused here. For RES_PROPERTY the same case is caught later, when Compare calls
      // EncodeProp.
      return PROP_TYPE(v->ulPropTag) == PT_BINARY && v->Value.bin.cb && !v->Value.bin.lpb ? MAPI_E_INVALID_PARAMETER
                                                                                         : S_OK;
    }
    case RES_PROPERTY:
      return res->res.resProperty.lpProp && res->res.resProperty.relop <= RELOP_NE ? S_OK : MAPI_E_INVALID_PARAMETER;
    case RES_BITMASK:
    case RES_EXIST:
      return S_OK;
    default:
      return MAPI_E_TOO_COMPLEX;
  }
}

namespace {

// Compares a row's value with a restriction's value of the same property id: <0, 0, >0, or
// nullopt-like 2 when they cannot be compared.
int Compare(const StoredProp& have, const SPropValue& want, bool ignore_case, bool* comparable) {
  *comparable = true;
  // When the two values cannot be compared, the function returns 0 with *comparable set to false.
  // Callers must test the flag first, or that 0 would read as equality.
  ULONG ht = PROP_TYPE(have.tag);
  ULONG wt = PROP_TYPE(want.ulPropTag);
  bool hs = ht == PT_UNICODE || ht == PT_STRING8;
  bool ws = wt == PT_UNICODE || wt == PT_STRING8;
  if (hs && ws) {
    std::u16string a = ht == PT_UNICODE ? WideOf(have.data) : win32::FromAnsi(have.data);
    std::u16string b = wt == PT_UNICODE ? std::u16string(want.Value.lpszW ? want.Value.lpszW : u"")
                                        : win32::FromAnsi(want.Value.lpszA ? want.Value.lpszA : "");
    if (ignore_case) {
      for (auto& c : a) c = ::towlower16(c);
      for (auto& c : b) c = ::towlower16(c);
    }
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  // Apart from the two string types, both sides must have the same type; a PT_I2 is not compared
  // with a PT_LONG.
  if (ht != wt) {
    *comparable = false;
    return 0;
  }
  StoredProp w;
  // Encoding the wanted value puts both sides in the same byte form, so the cases below can load
  // them alike.
  if (!EncodeProp(want, &w)) {
    *comparable = false;
    return 0;
  }
  switch (ht) {
    case PT_I2: {
      SHORT a, b;
      std::memcpy(&a, have.data.data(), 2);
      std::memcpy(&b, w.data.data(), 2);
      return a < b ? -1 : a > b;
    }
    case PT_LONG: {
      LONG a, b;
      std::memcpy(&a, have.data.data(), 4);
      std::memcpy(&b, w.data.data(), 4);
      return a < b ? -1 : a > b;
    }
    case PT_BOOLEAN: {
      unsigned short a, b;
      std::memcpy(&a, have.data.data(), 2);
      std::memcpy(&b, w.data.data(), 2);
      // Compares truth, not raw numbers, so two different nonzero values count as equal.
      return (a != 0) - (b != 0);
    }
    case PT_I8:
    case PT_SYSTIME: {
      // Both types are loaded as 64 bits, but only PT_I8 is compared as signed. A FILETIME keeps
      // its low half first, so on a little-endian host its 8 bytes read directly as one unsigned
      // number.
      ULONGLONG a, b;
      std::memcpy(&a, have.data.data(), 8);
      std::memcpy(&b, w.data.data(), 8);
      if (ht == PT_I8) return static_cast<LONGLONG>(a) < static_cast<LONGLONG>(b) ? -1 : a != b;
      return a < b ? -1 : a > b;
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
      double a, b;
      std::memcpy(&a, have.data.data(), 8);
      std::memcpy(&b, w.data.data(), 8);
      return a < b ? -1 : a > b;
    }
    default: {
      int c = have.data.compare(w.data);
      return c < 0 ? -1 : c > 0;
    }
  }
}

bool ContentMatches(const StoredProp& have, const SContentRestriction& r) {
  ULONG fuzzy = r.ulFuzzyLevel;
  // Case folding applies to text only; the binary branch below leaves its bytes as they are.
  bool ignore_case = (fuzzy & (FL_IGNORECASE | FL_LOOSE)) != 0;
  ULONG ht = PROP_TYPE(have.tag);
  ULONG wt = PROP_TYPE(r.lpProp->ulPropTag);
  std::u16string a, b;
  if ((ht == PT_UNICODE || ht == PT_STRING8) && (wt == PT_UNICODE || wt == PT_STRING8)) {
    a = ht == PT_UNICODE ? WideOf(have.data) : win32::FromAnsi(have.data);
    b = wt == PT_UNICODE ? std::u16string(r.lpProp->Value.lpszW ? r.lpProp->Value.lpszW : u"")
                         : win32::FromAnsi(r.lpProp->Value.lpszA ? r.lpProp->Value.lpszA : "");
    if (ignore_case) {
      for (auto& c : a) c = ::towlower16(c);
      for (auto& c : b) c = ::towlower16(c);
    }
  } else if (ht == PT_BINARY && wt == PT_BINARY) {
    // Bytes compare as unsigned values on both sides.
    const auto* hb = reinterpret_cast<const unsigned char*>(have.data.data());
    // Each byte is widened to one char16_t, so the same substring, prefix and equality code serves
    // binaries and strings.
    a = std::u16string(hb, hb + have.data.size());
    b = std::u16string(r.lpProp->Value.bin.lpb, r.lpProp->Value.bin.lpb + r.lpProp->Value.bin.cb);
  } else {
    return false;
  }
  // The low 16 bits choose how to match, while the flags tested above lie outside them. A mode
  // other than substring or prefix means full equality.
  switch (fuzzy & 0xFFFF) {
    case FL_SUBSTRING: return a.find(b) != std::u16string::npos;
    // compare shortens the range to what a has, so a value shorter than the prefix is unequal
    // instead of an error.
    case FL_PREFIX: return a.compare(0, b.size(), b) == 0;
    default: return a == b;
  }
}

}  // namespace

// Expects a tree that CheckRestriction has accepted. Properties are looked up by id alone, so the
// type in the restriction's tag need not equal the stored type.
bool Matches(const SRestriction* res, const PropMap& row) {
  if (!res) return true;
  switch (res->rt) {
    case RES_AND:
      // With no children, RES_AND is true and RES_OR below is false.
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i)
        if (!Matches(&res->res.resAnd.lpRes[i], row)) return false;
      return true;
    case RES_OR:
      for (ULONG i = 0; i < res->res.resOr.cRes; ++i)
        if (Matches(&res->res.resOr.lpRes[i], row)) return true;
      return false;
    case RES_NOT:
      // Plain negation: a row that lacks the property fails the inner test and therefore passes
      // RES_NOT.
      return !Matches(res->res.resNot.lpRes, row);
    case RES_CONTENT: {
      auto it = row.find(PROP_ID(res->res.resContent.ulPropTag));
      return it != row.end() && ContentMatches(it->second, res->res.resContent);
    }
    case RES_PROPERTY: {
      auto it = row.find(PROP_ID(res->res.resProperty.ulPropTag));
      // A missing property fails every operator, RELOP_NE included.
      if (it == row.end()) return false;
      bool comparable = false;
      // Strings are compared without regard to case here, so "Inbox" equals "INBOX" for RELOP_EQ.
      int c = Compare(it->second, *res->res.resProperty.lpProp, true, &comparable);
      if (!comparable) return false;
      switch (res->res.resProperty.relop) {
        case RELOP_LT: return c < 0;
        case RELOP_LE: return c <= 0;
        case RELOP_GT: return c > 0;
        case RELOP_GE: return c >= 0;
        case RELOP_EQ: return c == 0;
        case RELOP_NE: return c != 0;
        default: return false;
      }
    }
    case RES_BITMASK: {
      auto it = row.find(PROP_ID(res->res.resBitMask.ulPropTag));
      if (it == row.end() || PROP_TYPE(it->second.tag) != PT_LONG) return false;
      ULONG v = static_cast<ULONG>(GetLong(row, it->second.tag));
      // True when none of the mask's bits are set. With v = 5 and a mask of 6 the common part is
      // 4, so BMR_EQZ fails; the other choice needs just one shared bit, not all of them.
      bool zero = (v & res->res.resBitMask.ulMask) == 0;
      return res->res.resBitMask.relBMR == BMR_EQZ ? zero : !zero;
    }
    case RES_EXIST:
      return row.count(PROP_ID(res->res.resExist.ulPropTag)) != 0;
    default:
      return false;
  }
}

RestrictionCopy::RestrictionCopy(const SRestriction* res) {
  if (!res) return;
  // This block has to exist before Copy runs, because every later allocation is chained to it.
  if (MAPIAllocateBuffer(sizeof(SRestriction), &buffer_) != S_OK) return;
  root_ = static_cast<SRestriction*>(buffer_);
  SRestriction* copy = Copy(res);
  if (copy) *root_ = *copy;
}

// Freeing the first block also frees everything added to it with MAPIAllocateMore, so the tree is
// not walked.
RestrictionCopy::~RestrictionCopy() { MAPIFreeBuffer(buffer_); }

SRestriction* RestrictionCopy::Copy(const SRestriction* res) {
  void* p = nullptr;
  if (MAPIAllocateMore(sizeof(SRestriction), buffer_, &p) != S_OK) return nullptr;
  auto* out = static_cast<SRestriction*>(p);
  *out = *res;
  auto copy_prop = [this](const SPropValue* v) -> LPSPropValue {
    void* q = nullptr;
    if (!v || MAPIAllocateMore(sizeof(SPropValue), buffer_, &q) != S_OK) return nullptr;
    // Encoding and decoding again under the same tag serves as the deep copy: the new value's
    // strings, binaries and arrays lie in blocks chained to buffer_.
    StoredProp sp;
    auto* nv = static_cast<LPSPropValue>(q);
    if (EncodeProp(*v, &sp)) DecodeProp(sp, v->ulPropTag, buffer_, nv);
    else *nv = *v;
    return nv;
  };
  switch (res->rt) {
    case RES_AND:
    case RES_OR: {
      ULONG n = res->res.resAnd.cRes;
      void* arr = nullptr;
      if (MAPIAllocateMore(static_cast<ULONG>(sizeof(SRestriction) * (n ? n : 1)), buffer_, &arr) != S_OK) return out;
      for (ULONG i = 0; i < n; ++i) {
        SRestriction* c = Copy(&res->res.resAnd.lpRes[i]);
        if (c) static_cast<SRestriction*>(arr)[i] = *c;
      }
      out->res.resAnd.lpRes = static_cast<SRestriction*>(arr);
      break;
    }
    case RES_NOT: out->res.resNot.lpRes = Copy(res->res.resNot.lpRes); break;
    case RES_CONTENT: out->res.resContent.lpProp = copy_prop(res->res.resContent.lpProp); break;
    case RES_PROPERTY: out->res.resProperty.lpProp = copy_prop(res->res.resProperty.lpProp); break;
    default: break;
  }
  return out;
}

FILETIME Now() {
  using namespace std::chrono;
  // 100 ns intervals between 1601-01-01 and 1970-01-01.
  constexpr ULONGLONG kEpochDelta = 116444736000000000ULL;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts in units of 100 ns, hence the division; at the start of 1970 the result is
  // exactly kEpochDelta.
  ULONGLONG t = kEpochDelta + static_cast<ULONGLONG>(ns / 100);
  // The low 32 bits come first, the high 32 bits second.
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// The flag must agree with what text really points to, since the cast depends on it alone. Null
// gives an empty string.
std::u16string TextArg(const void* text, ULONG flags) {
  if (!text) return {};
  if (flags & MAPI_UNICODE) return std::u16string(static_cast<const char16_t*>(text));
  return win32::FromAnsi(static_cast<const char*>(text));
}

// With a root, the copy is freed together with it; without one, the caller must release the copy
// by MAPIFreeBuffer. Returns null when the allocation fails.
LPWSTR CopyString(std::u16string_view s, void* root) {
  void* p = nullptr;
  // Size in bytes with the terminator: 3 characters need 8.
  ULONG cb = static_cast<ULONG>((s.size() + 1) * 2);
  SCODE sc = root ? MAPIAllocateMore(cb, root, &p) : MAPIAllocateBuffer(cb, &p);
  if (sc != S_OK) return nullptr;
  std::memcpy(p, s.data(), s.size() * 2);
  static_cast<char16_t*>(p)[s.size()] = u'\0';
  return static_cast<LPWSTR>(p);
}

}  // namespace mapi::detail
