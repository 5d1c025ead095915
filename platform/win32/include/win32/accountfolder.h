// The folder of one local account under the platform root, <root>/users/<account>: made by root
// for the account (registry::CreateUserStore), owned by the account and open to it alone. It holds
// the account's registry store and, for a program whose own folder the account may not write,
// the files the program writes beside itself (its trace log, its crash dumps).
#pragma once

#include <sys/types.h>

#include <string>

namespace win32 {

// The name of the local account with this uid; false when there is none.
bool AccountName(uid_t uid, std::string* name);
// <root>/users/<name>, without a trailing slash.
std::string AccountFolder(const std::string& name);

// Where a program keeps `entry`, a file or folder it writes beside itself ("vrel.log", "dumps"):
// `folder` (ending with a separator) when this process may write entry there; else the folder of
// the account the process runs as, with a trailing "/", when that exists and may be written;
// else `folder` unchanged, so that the program's own failure handling applies.
std::u16string FolderForWriting(const std::u16string& folder, const std::u16string& entry);

}  // namespace win32
