// Entry identifiers of the embedded store: a 4-byte flags field, the provider's MAPIUID, a kind,
// and then the kind's payload (node ids, or the server and mailbox names of a store).
#pragma once

#include <cstdint>
#include <string>

#include "mapi/types.h"

namespace mapi::detail {

enum class EidKind : std::uint32_t { Store = 1, Folder = 2, Message = 3, MailUser = 4, OneOff = 5 };

// The provider's MAPIUID as bytes (PR_MDB_PROVIDER, PR_RECORD_KEY of stores).
const std::string& ProviderUid();

std::string MakeObjectEid(EidKind kind, std::uint64_t mailbox, std::uint64_t node);
bool ParseObjectEid(const void* eid, ULONG cb, EidKind* kind, std::uint64_t* mailbox, std::uint64_t* node);

// Store entry ids name the server and the mailbox (its SMTP address or account), as Exchange's
// store entry ids name DNs; the mailbox is looked up when the store is opened.
std::string MakeStoreEid(std::u16string_view server, std::u16string_view mailbox);
bool ParseStoreEid(const void* eid, ULONG cb, std::u16string* server, std::u16string* mailbox);

std::string MakeMailUserEid(std::uint64_t account);
bool ParseMailUserEid(const void* eid, ULONG cb, std::uint64_t* account);

std::string MakeOneOffEid(std::u16string_view name, std::u16string_view type, std::u16string_view address);
bool ParseOneOffEid(const void* eid, ULONG cb, std::u16string* name, std::u16string* type, std::u16string* address);

// Whether two entry ids name the same object of this provider.
bool SameEntry(const void* a, ULONG cba, const void* b, ULONG cbb);

// A MAPI buffer holding a copy of the bytes.
HRESULT AllocEid(const std::string& eid, ULONG* cb, LPENTRYID* out);

}  // namespace mapi::detail
