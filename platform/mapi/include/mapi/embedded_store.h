// Administration and test seams of the embedded mail store, the first provider behind this
// MAPI layer: mail servers by name, accounts with their mailboxes, reachability of a server,
// and fault injection per MAPI call. The store lives in one SQLite database under
// win32::PlatformPath("mailstore") unless a directory is given.
#pragma once

#include <string>
#include <vector>

#include "mapi/errors.h"
#include "mapi/interfaces.h"
#include "mapi/types.h"

namespace mapi::embedded {

struct AccountInfo {
  std::u16string account;       // domain user name, "DOMAIN\\user"
  std::u16string display_name;
  std::u16string smtp_address;  // also the e-mail address and the mailbox's name on its server
  std::u16string server;        // the mail server that holds the mailbox
  bool admin = false;           // may open other users' mailboxes of its server
};

struct FolderInfo {
  std::u16string path;  // "Top of Information Store/Inbox"
  std::u16string name;
  ULONG message_count = 0;
  ULONG unread_count = 0;
};

// Opens the store (the default directory when dir is empty) if it is not open yet. Everything
// below and every MAPI call open it on demand; tests call it to choose a directory.
HRESULT OpenStore(const std::string& dir = "");
// Closes the store; open objects then fail with MAPI_E_END_OF_SESSION. Notifications already
// queued are delivered first.
void CloseStore();
// The directory of the open store, or empty.
std::string StoreDirectory();

// Adds a mail server; S_OK also when it exists.
HRESULT AddServer(const std::u16string& server);
// Adds an account with its mailbox (Inbox, Outbox, Sent Items, Deleted Items under the IPM
// subtree). MAPI_E_COLLISION when the SMTP address or the account is taken; MAPI_E_NOT_FOUND
// when the server does not exist.
HRESULT AddAccount(const AccountInfo& info);
std::vector<AccountInfo> ListAccounts();

// A server marked unreachable fails every call on its mailboxes with MAPI_E_NETWORK_ERROR and
// refuses logons until it is marked reachable again. Mail submitted to its mailboxes meanwhile
// waits, and arrives (raising new mail) when it is back.
void SetServerReachable(const std::u16string& server, bool reachable);
bool IsServerReachable(const std::u16string& server);

// The mail servers in the order they were added; the first is the store's default server.
std::vector<std::u16string> ListServers();
// The default server (the first added), or empty when the store has none.
std::u16string DefaultServer();

// The two services of a mail server, "MSExchangeSA" and "MSExchangeIS" (names compared without
// regard to case), each stopped and started on its own; their state is kept in the store, so
// every process sharing it sees the same. A stopped "MSExchangeIS" makes the server unreachable
// as SetServerReachable(false) does; starting it makes the server reachable again. S_OK also
// when the service already is in that state; MAPI_E_NOT_FOUND for an unknown server or service.
HRESULT StopServerService(const std::u16string& server, const std::u16string& service);
HRESULT StartServerService(const std::u16string& server, const std::u16string& service);
// False for an unknown server or service.
bool IsServerServiceRunning(const std::u16string& server, const std::u16string& service);

// Fault injection. call names are "Interface::Method" of the object's own interface
// ("IMsgStore::OpenEntry", "IMessage::GetProps", "IMAPIFolder::CopyMessages",
// "IMAPITable::QueryRows", "IAttach::SaveChanges", "IStream::Write", "IAddrBook::ResolveName",
// "IMAPISession::OpenMsgStore", "IExchangeManageStore::CreateStoreEntryID",
// "IMsgServiceAdmin::ConfigureMsgService", "IProfSect::GetProps", ...) and "MAPI::MAPILogonEx",
// "MAPI::MAPIAdminProfiles", "MAPI::MAPIInitialize" for the functions. The next `count` calls (every call when count is 0)
// return `result` without doing anything when result is a failure; with a success code
// (a warning) the call does its work and returns that code. A fault with error_tag set
// makes GetProps and QueryRows return that column as PT_ERROR carrying `error`; GetProps
// then answers MAPI_W_ERRORS_RETURNED and QueryRows S_OK, as MAPI's tables do. On
// ResolveName it puts that PT_ERROR value into each entry it resolves.
struct Fault {
  std::string call;
  HRESULT result = S_OK;
  ULONG error_tag = 0;
  SCODE error = 0;
  ULONG count = 1;
};
void InjectFault(const Fault& fault);
void ClearFaults();

// Opens the mailbox of an account (by SMTP address or domain user name) as its owner would,
// without a profile: what a person's mail client does. Changes made through it raise the same
// notifications as any other. Used by the mailstore tool and by tests that act as the user.
HRESULT OpenOwnerStore(const std::u16string& who, LPMDB* lppMDB);

// Waits until every notification raised so far has been delivered to its sinks.
void FlushNotifications();

}  // namespace mapi::embedded
