// The upload stream and the replacement of the mailbox program.
#include "qvadmin/upgrade.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "com/ptr.h"
#include "handles.h"
#include "qvadmin/admin.h"
#include "qvadmin/machine.h"
#include "qvadmin/module.h"
#include "win32/codepage.h"
#include "win32/sync.h"

namespace {

// Uploads of this process are opened one at a time; the file's lock keeps other processes out.
std::mutex g_uploadOpenLock;

DWORD Win32Error(int err) {
  switch (err) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_WRITE_FAULT;
  }
}
HRESULT ErrnoHr(int err) { return HRESULT_FROM_WIN32(Win32Error(err)); }

std::string Path(const std::u16string& s) { return win32::ToUtf8(s); }

// Opens the upload file: never through a link, and not while another upload holds it. A file
// left by an earlier upload is replaced by a new, empty one, readable by its owner only.
int OpenUpload(const std::string& path, HRESULT* phr) {
  std::lock_guard<std::mutex> guard(g_uploadOpenLock);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *phr = ErrnoHr(errno);
        close(fd);
        return -1;
      }
      fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST) {
      *phr = ErrnoHr(errno);
      return -1;
    }
    // Something is there: an upload in progress (locked), a leftover, or a link.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISREG(st.st_mode)) {
      *phr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      return -1;
    }
    int old = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (old < 0) continue;
    bool busy = flock(old, LOCK_EX | LOCK_NB) != 0;
    if (busy) {
      close(old);
      *phr = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
      return -1;
    }
    unlink(path.c_str());
    close(old);
  }
  *phr = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  return -1;
}

// A service reports itself stopped a moment before its process has ended; the process must be
// gone before the program is replaced and before the service can be started again.
void WaitProcessGone(SC_HANDLE hService) {
  for (int pauses = 0; pauses < 480; ++pauses) {
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp,
                              &needed) ||
        ssp.dwProcessId == 0)
      return;
    Sleep(250);
  }
}

// The open upload, closed (and so unlocked) at the latest when the replacement returns.
class UploadFile {
 public:
  explicit UploadFile(int fd) : m_fd(fd) {}
  ~UploadFile() { Close(); }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  int Get() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

void SyncFolder(const std::string& file) {
  std::string dir = file.substr(0, file.find_last_of('/') + 1);
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

HRESULT GetBinaryPath(std::u16string* pPath, IStream** ppStream, CqvAdminCOM* pOwner) {
  if (!pPath || (ppStream && !pOwner)) return E_INVALIDARG;
  std::u16string folder = ProgramFolder();
  if (folder.empty()) return E_FAIL;
  std::u16string program = folder + u"quvira";
  if (ppStream) {
    *ppStream = nullptr;
    std::u16string upload = folder + u"quvira.upg";
    HRESULT hrOpen = S_OK;
    int fd = OpenUpload(Path(upload), &hrOpen);
    if (fd < 0) return E_FAIL;
    auto* p = new (std::nothrow) CFileStream(fd, upload, program, pOwner);
    if (!p) {
      unlink(Path(upload).c_str());
      close(fd);
      return E_OUTOFMEMORY;
    }
    p->AddRef();
    *ppStream = p;
  }
  *pPath = program;
  return S_OK;
}

CFileStream::CFileStream(int fd, std::u16string strUploadPath, std::u16string strBinaryPath, CqvAdminCOM* pOwner)
    : m_hFile(fd),
      m_pOwner(pOwner),
      m_strUploadPath(std::move(strUploadPath)),
      m_strBinaryPath(std::move(strBinaryPath)) {
  m_pOwner->AddRef();
}

CFileStream::~CFileStream() {
  if (m_hFile >= 0) {
    // Released without Commit: the upload goes (while still locked, so no new upload is hit).
    unlink(Path(m_strUploadPath).c_str());
    close(m_hFile);
  }
  m_pOwner->Release();
}

STDMETHODIMP CFileStream::Read(void*, ULONG, ULONG*) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::Revert() { return E_NOTIMPL; }
STDMETHODIMP CFileStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::Clone(IStream**) { return E_NOTIMPL; }
STDMETHODIMP CFileStream::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IStream) ? S_OK : S_FALSE;
}

STDMETHODIMP CFileStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (!pv) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_csLock);
  if (m_hFile < 0) return E_UNEXPECTED;
  const char* p = static_cast<const char*>(pv);
  ULONG done = 0;
  int err = 0;
  while (done < cb) {
    ssize_t n = write(m_hFile, p + done, cb - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<ULONG>(n);
  }
  if (done == 0 && cb != 0) {
    HRESULT hr = ErrnoHr(err);
    if (m_hrWriteFailed == S_OK) m_hrWriteFailed = hr;
    return hr;
  }
  if (pcbWritten) *pcbWritten = done;
  if (done < cb) {
    if (m_hrWriteFailed == S_OK) m_hrWriteFailed = ErrnoHr(err);
    return S_FALSE;
  }
  return S_OK;
}

STDMETHODIMP CFileStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  std::lock_guard<std::mutex> lock(m_csLock);
  if (m_hFile < 0) return E_UNEXPECTED;
  if (dlibMove.QuadPart < -2147483647LL || dlibMove.QuadPart > 2147483647LL) return E_INVALIDARG;
  int whence;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: whence = SEEK_SET; break;
    case STREAM_SEEK_CUR: whence = SEEK_CUR; break;
    case STREAM_SEEK_END: whence = SEEK_END; break;
    default: return E_INVALIDARG;
  }
  off_t pos = lseek(m_hFile, static_cast<off_t>(dlibMove.QuadPart), whence);
  if (pos < 0) return HRESULT_FROM_WIN32(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32Error(errno));
  if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(pos) & 0xFFFFFFFFull;
  return S_OK;
}

STDMETHODIMP CFileStream::Commit(DWORD) {
  std::lock_guard<std::mutex> lock(m_csLock);
  if (m_hFile < 0) return E_UNEXPECTED;
  int fd = m_hFile;
  m_hFile = -1;
  if (m_hrWriteFailed != S_OK) {
    // An upload that lost data is never put in the program's place. The lock goes with the file
    // only after the upload was deleted.
    HRESULT hr = m_hrWriteFailed;
    unlink(Path(m_strUploadPath).c_str());
    close(fd);
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED, u"Copying new binary over old one failed\0" u"0x%8.8X\0",
                     hr);
    return hr;
  }
  return m_pOwner->ReplaceBinary(m_strBinaryPath, m_strUploadPath, fd);
}

HRESULT CqvAdminCOM::ReplaceBinary(const std::u16string& strBinaryPath, const std::u16string& strUploadPath,
                                   int hUpload) {
  UploadFile upload(hUpload);
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  std::vector<std::u16string> restart;

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | SC_MANAGER_LOCK));
  SC_LOCK dbLock = scm ? LockServiceDatabase(scm.Get()) : nullptr;
  if (!scm || !dbLock) {
    HRESULT hr = LastErrorHr();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED, u"Accessing machine services failed\0" u"0x%8.8X\0", hr);
    return hr;
  }

  HRESULT hr = S_OK;
  std::vector<com::ComPtr<CqvServiceAdminCOM>> instances;
  for (CqvServiceAdminCOM* p : machine->m_Services) instances.emplace_back(p);
  for (auto& instance : instances) {
    if (hr != S_OK) break;
    const std::u16string& name = instance->ServiceName();
    ScHandle svc(OpenServiceW(scm.Get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP));
    if (!svc) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        machine->Remove(instance.Get());
        continue;
      }
      hr = LastErrorHr();
      _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED, u"Accessing service %s failed\0" u"0x%8.8X\0", name,
                       hr);
      break;
    }
    LONG s = WaitServiceState(svc.Get());
    if (s == 4) {
      restart.push_back(name);
      SERVICE_STATUS status{};
      s = ControlService(svc.Get(), SERVICE_CONTROL_STOP, &status) ? WaitServiceState(svc.Get(), SERVICE_RUNNING)
                                                                    : LastErrorHr();
    }
    if (s == 1) WaitProcessGone(svc.Get());
    if (s == -1) {
      machine->Remove(instance.Get());
    } else if (s == -2 || s == 4) {
      hr = E_FAIL;
    } else if (s != 1) {
      hr = s;
    }
    svc.Reset();
    if (hr != S_OK)
      _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED, u"Stopping service %s failed\0" u"0x%8.8X\0", name, hr);
  }

  const std::string uploadPath = Path(strUploadPath), program = Path(strBinaryPath);
  if (hr != S_OK) {
    unlink(uploadPath.c_str());
  } else {
    // Waits until no process runs the old program (it cannot be opened for writing meanwhile).
    for (int i = 0; i < 10; ++i) {
      int fd = open(program.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
        break;
      }
      Sleep(6000);
    }
    // The new program takes the old one's owner and mode, and is on disk before one rename puts
    // it in the old one's place; the folder is synced so that the rename stays.
    struct stat old {};
    int err = 0;
    if (stat(program.c_str(), &old) == 0) {
      if (fchown(upload.Get(), old.st_uid, old.st_gid) != 0 || fchmod(upload.Get(), old.st_mode & 07777) != 0)
        err = errno;
    } else if (fchmod(upload.Get(), 0755) != 0) {
      err = errno;
    }
    if (!err && fsync(upload.Get()) != 0) err = errno;
    if (!err && rename(uploadPath.c_str(), program.c_str()) != 0) err = errno;
    if (err) {
      hr = ErrnoHr(err);
      unlink(uploadPath.c_str());
      _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED, u"Copying new binary over old one failed\0" u"0x%8.8X\0",
                       hr);
    } else {
      SyncFolder(program);
    }
  }
  // The upload was moved or deleted: its lock may go, and the program, no longer open for
  // writing, can be executed again.
  upload.Close();
  UnlockServiceDatabase(dbLock);

  for (const auto& name : restart) {
    ScHandle svc(OpenServiceW(scm.Get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!svc) continue;
    // A service that reports itself stopped may still have its process ending: the start is
    // refused as already running until the process is gone.
    for (int pauses = 0; pauses < 480; ++pauses) {
      if (StartServiceW(svc.Get(), 0, nullptr) || GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) break;
      SERVICE_STATUS ss{};
      if (!QueryServiceStatus(svc.Get(), &ss) || ss.dwCurrentState != SERVICE_STOPPED) break;
      Sleep(250);
    }
  }
  scm.Reset();
  if (hr == S_OK) _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADED, nullptr);
  return hr;
}

STDMETHODIMP CqvAdminCOM::UpgradeBinary(IUnknown** pStreamObj) {
  if (!pStreamObj) return E_INVALIDARG;
  *pStreamObj = nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  if (!m_bLoggedIn) return E_ACCESSDENIED;
  std::u16string program;
  IStream* pStream = nullptr;
  HRESULT hr = GetBinaryPath(&program, &pStream, this);
  if (FAILED(hr)) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_UPGRADE_FAILED,
                     u"Unable create storage for uploading new binary\0" u"0x%8.8X\0", hr);
    return hr;
  }
  *pStreamObj = pStream;
  return S_OK;
}
