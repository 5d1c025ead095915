// The upload of a new mailbox program: a write-only stream onto "quvira.upg" beside the
// program, handed out by IqAdmin::UpgradeBinary. Its Commit stops the running instances, puts
// the upload in the program's place and starts them again (CqvAdminCOM::ReplaceBinary).
#pragma once

#include <mutex>
#include <string>

#include "com/object.h"
#include "com/objidl.h"

class CqvAdminCOM;

class CFileStream : public com::Object<CFileStream, IStream, ISupportErrorInfo> {
 public:
  // Takes over the open, locked upload file and a reference on the owner.
  CFileStream(int fd, std::u16string strUploadPath, std::u16string strBinaryPath, CqvAdminCOM* pOwner);
  ~CFileStream() override;

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override;
  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  STDMETHODIMP Commit(DWORD grfCommitFlags) override;
  STDMETHODIMP Revert() override;
  STDMETHODIMP LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  STDMETHODIMP Clone(IStream** ppstm) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  std::mutex m_csLock;
  int m_hFile;  // -1 once committed
  HRESULT m_hrWriteFailed = S_OK;  // the first failed or short write; such an upload is never used
  CqvAdminCOM* m_pOwner;
  std::u16string m_strUploadPath;
  std::u16string m_strBinaryPath;
};

// The path of the mailbox program beside the administrator's program and, with a stream asked
// for, the upload file made (replacing a leftover; never through a link; the owner's alone) and
// locked, and the stream on it. A second upload while one is open fails.
HRESULT GetBinaryPath(std::u16string* pPath, IStream** ppStream, CqvAdminCOM* pOwner);
