// LoadLibraryExW and FreeLibrary for message catalogs.
#include "catalog_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "eventlog/catalog.h"
#include "eventlog/message.h"
#include "win32/codepage.h"

namespace {

// The texts by message id. Filled once in LoadLibraryExW and shared as const from then on, so it
// can be searched without a lock.
struct Catalog {
  std::map<DWORD, std::u16string> texts;
};

// lock guards both the table and the counter. The shared_ptr lets a lookup in progress keep its
// catalog after FreeLibrary has removed the entry.
struct Modules {
  std::mutex lock;
  std::map<HMODULE, std::shared_ptr<const Catalog>> loaded;
  std::uintptr_t issued = 0;
};

Modules& Loaded() {
  static Modules* m = new Modules;  // used by static destructors of other units
  return *m;
}

// The whole file, or false with the last error set.
bool ReadCatalogFile(const std::string& path, std::vector<std::uint8_t>* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Any failure other than a denied access is reported as a missing module.
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
    return false;
  }
  struct stat st {};
  // The type and size are checked before the buffer is made, so a directory, a device or an
  // oversized file never leads to an allocation.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::uint64_t>(st.st_size) <= eventlog::kCatalogMaxSize;
  if (ok) {
    data->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data->size()) {
      ssize_t n = read(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Stops at an error or at an early end, as when the file shrank after fstat. The buffer is
      // then cut to the bytes really read, and DecodeCatalog judges them.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data->resize(done);
  }
  close(fd);
  if (!ok) SetLastError(ERROR_BAD_EXE_FORMAT);
  return ok;
}

}  // namespace

// Checks the arguments first, then reads, decodes and indexes the file, and registers the catalog
// last. A failure on the way therefore leaves no handle behind.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  constexpr DWORD kDataFile = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if (!lpLibFileName || !*lpLibFileName || hFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!(dwFlags & kDataFile)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::string path = win32::ToUtf8(lpLibFileName);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::uint8_t> data;
  if (!ReadCatalogFile(path, &data)) return nullptr;
  std::vector<eventlog::CatalogMessage> messages;
  if (!eventlog::DecodeCatalog(data.data(), data.size(), &messages)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto catalog = std::make_shared<Catalog>();
  // Moves the texts out, so messages is spent afterwards. DecodeCatalog has made sure that ids are
  // unique, so emplace drops none.
  for (eventlog::CatalogMessage& m : messages) catalog->texts.emplace(m.id, std::move(m.text));
  Modules& mods = Loaded();
  // Taken only now, so slow file reading does not hold up other threads. The first handle is
  // 0x10000 + (1 << 4) = 0x10010, the next 0x10020.
  std::lock_guard<std::mutex> g(mods.lock);
  // Handles count up and are never reused, so a stale handle never reaches another catalog.
  auto* handle = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x10000u) + (++mods.issued << 4));
  mods.loaded.emplace(handle, std::move(catalog));
  return handle;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  Modules& mods = Loaded();
  std::lock_guard<std::mutex> g(mods.lock);
  auto it = mods.loaded.find(hLibModule);
  // Covers null, handles of another kind, and a second release of the same handle.
  if (it == mods.loaded.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Drops only the table's reference; the catalog is freed when the last lookup using it ends.
  mods.loaded.erase(it);
  return TRUE;
}

namespace eventlog {

// Takes a reference under the lock and searches after letting it go, so a FreeLibrary on another
// thread cannot free the texts during the search. The text is copied out and stays valid after the
// catalog is gone. On success only *text is set, on failure only *error.
bool CatalogText(HMODULE module, DWORD id, std::u16string* text, DWORD* error) {
  std::shared_ptr<const Catalog> catalog;
  {
    Modules& mods = Loaded();
    std::lock_guard<std::mutex> g(mods.lock);
    auto it = mods.loaded.find(module);
    if (it != mods.loaded.end()) catalog = it->second;
  }
  if (!catalog) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  auto t = catalog->texts.find(id);
  // The handle is good but the id is not in this catalog, a separate error from that of a bad
  // handle, so a caller can tell the two apart.
  if (t == catalog->texts.end()) {
    *error = ERROR_MR_MID_NOT_FOUND;
    return false;
  }
  *text = t->second;
  return true;
}

}  // namespace eventlog
