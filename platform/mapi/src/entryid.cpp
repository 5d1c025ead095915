/*
 * Builds and parses the binary identifiers that name stores, folders, messages, directory accounts
 * and one-off recipients. Each Make function writes a common header and then either fixed-size
 * node ids or length-prefixed UTF-16 texts, and the matching Parse function accepts only its own
 * kind and exact length. SameEntry compares two identifiers, and AllocEid copies a finished one
 * into a MAPI buffer for a caller. Numbers are stored in the machine's own byte order. No state is
 * shared apart from the constant provider id.
 */
#include "entryid.h"

#include <cstring>

#include "mapi/errors.h"
#include "mapi/memory.h"
#include "win32/strings.h"

namespace mapi::detail {
namespace {

// Flags, provider id and kind: 24 bytes in front of every payload.
constexpr size_t kHeader = 4 + 16 + 4;

std::string Header(EidKind kind) {
  std::string s(4, '\0');
  s += ProviderUid();
  auto k = static_cast<std::uint32_t>(kind);
  s.append(reinterpret_cast<const char*>(&k), 4);
  return s;
}

bool CheckHeader(const void* eid, ULONG cb, EidKind kind) {
  if (!eid || cb < kHeader) return false;
  const auto* p = static_cast<const char*>(eid);
  // Comparison starts after the flags, so identifiers with different flags are still recognised.
  if (std::memcmp(p + 4, ProviderUid().data(), 16) != 0) return false;
  std::uint32_t k;
  // Copied out because the caller's bytes need not be aligned for a 32-bit read.
  std::memcpy(&k, p + 20, 4);
  return k == static_cast<std::uint32_t>(kind);
}

void AppendText(std::string& s, std::u16string_view t) {
  // The length counts UTF-16 units, not bytes: the text SMTP is written as the number 4 followed
  // by 8 bytes, 12 in all.
  auto n = static_cast<std::uint32_t>(t.size());
  s.append(reinterpret_cast<const char*>(&n), 4);
  s.append(reinterpret_cast<const char*>(t.data()), t.size() * 2);
}

bool ReadText(const char* p, size_t size, size_t* pos, std::u16string* out) {
  std::uint32_t n;
  if (*pos + 4 > size) return false;
  std::memcpy(&n, p + *pos, 4);
  *pos += 4;
  // Dividing the space left avoids an overflow that n * 2 could cause with a huge length. With 8
  // bytes left, a length of 4 passes and 5 is refused before anything is allocated.
  if (n > (size - *pos) / 2) return false;
  out->assign(n, u'\0');
  std::memcpy(out->data(), p + *pos, size_t{n} * 2);
  *pos += size_t{n} * 2;
  return true;
}

}  // namespace

const std::string& ProviderUid() {
  static const std::string uid("\x5e\x71\x0b\x3a\x93\x4c\x4e\x1d\xa2\x07\x6c\xe1\x58\x90\x2f\xd4", 16);
  return uid;
}

std::string MakeObjectEid(EidKind kind, std::uint64_t mailbox, std::uint64_t node) {
  std::string s = Header(kind);
  s.append(reinterpret_cast<const char*>(&mailbox), 8);
  s.append(reinterpret_cast<const char*>(&node), 8);
  return s;
}

bool ParseObjectEid(const void* eid, ULONG cb, EidKind* kind, std::uint64_t* mailbox, std::uint64_t* node) {
  // Two 8-byte ids follow the header, so the only valid size is 40 bytes. The outputs are written
  // only on success.
  if (cb != kHeader + 16) return false;
  for (EidKind k : {EidKind::Folder, EidKind::Message}) {
    if (CheckHeader(eid, cb, k)) {
      const auto* p = static_cast<const char*>(eid) + kHeader;
      *kind = k;
      std::memcpy(mailbox, p, 8);
      std::memcpy(node, p + 8, 8);
      return true;
    }
  }
  return false;
}

std::string MakeStoreEid(std::u16string_view server, std::u16string_view mailbox) {
  std::string s = Header(EidKind::Store);
  AppendText(s, server);
  AppendText(s, mailbox);
  return s;
}

bool ParseStoreEid(const void* eid, ULONG cb, std::u16string* server, std::u16string* mailbox) {
  if (!CheckHeader(eid, cb, EidKind::Store)) return false;
  size_t pos = kHeader;
  const auto* p = static_cast<const char*>(eid);
  // Both texts must fill the identifier exactly; trailing bytes make it invalid. On failure the
  // outputs may already hold part of the result, so they count only when this returns true.
  return ReadText(p, cb, &pos, server) && ReadText(p, cb, &pos, mailbox) && pos == cb;
}

std::string MakeMailUserEid(std::uint64_t account) {
  std::string s = Header(EidKind::MailUser);
  s.append(reinterpret_cast<const char*>(&account), 8);
  return s;
}

bool ParseMailUserEid(const void* eid, ULONG cb, std::uint64_t* account) {
  // The size must be 24 + 8 = 32 bytes, which also makes the copy below stay within the
  // identifier.
  if (cb != kHeader + 8 || !CheckHeader(eid, cb, EidKind::MailUser)) return false;
  std::memcpy(account, static_cast<const char*>(eid) + kHeader, 8);
  return true;
}

std::string MakeOneOffEid(std::u16string_view name, std::u16string_view type, std::u16string_view address) {
  std::string s = Header(EidKind::OneOff);
  AppendText(s, name);
  AppendText(s, type);
  AppendText(s, address);
  return s;
}

bool ParseOneOffEid(const void* eid, ULONG cb, std::u16string* name, std::u16string* type, std::u16string* address) {
  if (!CheckHeader(eid, cb, EidKind::OneOff)) return false;
  size_t pos = kHeader;
  const auto* p = static_cast<const char*>(eid);
  return ReadText(p, cb, &pos, name) && ReadText(p, cb, &pos, type) && ReadText(p, cb, &pos, address) && pos == cb;
}

bool SameEntry(const void* a, ULONG cba, const void* b, ULONG cbb) {
  std::u16string sa, ma, sb, mb;
  // Store identifiers are compared by their names without regard to case, so EX1 and ex1 are the
  // same store although the bytes differ. Other kinds fall through to the byte comparison.
  if (ParseStoreEid(a, cba, &sa, &ma) && ParseStoreEid(b, cbb, &sb, &mb))
    return win32::EqualsNoCase(sa, sb) && win32::EqualsNoCase(ma, mb);
  // The minimum size also keeps cba - 4 from wrapping around below.
  if (!a || !b || cba != cbb || cba < kHeader) return false;
  // The flags field does not take part in identity.
  return std::memcmp(static_cast<const char*>(a) + 4, static_cast<const char*>(b) + 4, cba - 4) == 0;
}

HRESULT AllocEid(const std::string& eid, ULONG* cb, LPENTRYID* out) {
  void* p = nullptr;
  // The caller owns the buffer and releases it with MAPIFreeBuffer. When the allocation fails, cb
  // and out are left untouched.
  if (MAPIAllocateBuffer(static_cast<ULONG>(eid.size()), &p) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(p, eid.data(), eid.size());
  *cb = static_cast<ULONG>(eid.size());
  *out = static_cast<LPENTRYID>(p);
  return S_OK;
}

}  // namespace mapi::detail
