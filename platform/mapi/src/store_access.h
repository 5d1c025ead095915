// Who may open the embedded store's files. The store stands for a mail server that every
// instance of the machine reaches, whatever account it runs under, so its folder and files
// belong to one group: VELTRANE_MAIL_GROUP, else "veltrane-mail" (made by the set-up). The folder
// is group-owned with the set-group-id bit (2770) and the files are read and written by the group
// (0660): root and the group's members open the store, nobody else. Without that group the folder
// is open to its owner alone (0700), as before.
#pragma once

#include <string>

#include "mapi/errors.h"

namespace mapi::detail {

std::string StoreGroupName();
// Before the database is opened: makes the folder when it is missing and, when the group exists
// and this process may, gives the folder to the group.
void PrepareStoreFolder(const std::string& dir);
// After the database is opened: its files (store.db and its -wal and -shm files) are given to the
// group, where this process may.
void ShareStoreFiles(const std::string& dir);

}  // namespace mapi::detail
