/*
 * Reads a whole file from the KX side over remote calls into one heap block. CRemoteFile opens the
 * file in its constructor and reports a refused call by throwing; ReadRemoteFile asks for the
 * length, gathers blocks until it is reached and closes the file. Failures end there as a zero
 * size and a null pointer, so callers see no exception. On success the block belongs to the
 * caller.
 */
#include "kxlink/remote_file.h"

#include <cstring>
#include <new>

#include "esl/esl_exception.h"
#include "xrpc/xdr.h"

using namespace IPC_File_Transfer_io;

namespace {

void* AllocVoiceBlock(size_t cb) { return ::operator new(cb, std::nothrow); }

// Frees a received block at scope end.
struct CRecvBlock {
  t_recv_block value{};
  ~CRecvBlock() { XDR_Free(&value, XDR_t_recv_block); }
};

// Owns a voice block until it is handed on.
struct CVoiceBlock {
  BYTE* p = nullptr;
  ~CVoiceBlock() { ::operator delete(p); }
  BYTE* Detach() {
    BYTE* r = p;
    p = nullptr;
    return r;
  }
};

}  // namespace

// Whatever this points to must return null on failure, not throw, and its memory must suit
// ::operator delete, which frees the block here.
void* (*g_pfnAllocVoiceBlock)(size_t cb) = AllocVoiceBlock;

CRemoteFile::CRemoteFile(IFileRW* pFileRW, const char* szPath, LONG nNumber, bool bBinary)
    : m_pFileRW(pFileRW), m_strPath(szPath), m_file{} {
  t_open open{};
  open.read = true;
  open.binary = bBinary;
  open.path.kind = nNumber;
  open.path.path = const_cast<char*>(m_strPath.c_str());
  t_open_result result{};
  m_pFileRW->open(&result, &open);
  const bool bOk = result.ok;
  const t_file file = result.file;
  // Both fields are copied out first and the result is freed before the throw, so a refused open
  // leaks nothing.
  XDR_Free(&result, XDR_t_open_result);
  if (!bOk) throw ESL_Exception("unable to open file %s on KX", m_strPath.c_str());
  m_file = file;
}

LONG CRemoteFile::GetLength() {
  t_length length{};
  m_pFileRW->get_length(&length, &m_file);
  if (!length.ok) throw ESL_Exception("unable to get length for file %s", m_strPath.c_str());
  return length.length;
}

void CRemoteFile::RecvBlock(t_recv_block* pBlock) { m_pFileRW->recv_block(pBlock, &m_file); }

void CRemoteFile::Close() {
  if (!m_pFileRW->close(&m_file)) throw ESL_Exception("unable to close file %s on KX", m_strPath.c_str());
  m_strPath = ESL_String();
}

void ReadRemoteFile(IFileRW* pFileRW, const char* szPath, ULONG* pcbData, BYTE** ppData) {
  *pcbData = 0;
  *ppData = nullptr;
  if (!szPath || !*szPath) return;
  // Declared outside the try block so that a throw from any remote call still frees a partly
  // filled buffer.
  CVoiceBlock block;
  ULONG cbData = 0;
  try {
    CRemoteFile file(pFileRW, szPath, 0, true);
    const LONG nLength = file.GetLength();
    if (nLength > 0) {
      cbData = static_cast<ULONG>(nLength);
      block.p = static_cast<BYTE*>(g_pfnAllocVoiceBlock(cbData));
      ULONG offset = 0;
      bool bWhole = block.p != nullptr;
      while (bWhole && offset < cbData) {
        CRecvBlock received;
        file.RecvBlock(&received.value);
        // With a length of 1000, blocks of 600 and 400 end the loop; a second block of 401 exceeds
        // the 400 left and is refused before the copy.
        const ULONG cb = received.value.data.len;
        // An empty block would never end the loop; one past the length would leave a gap or
        // overrun: either ends the fetch without data.
        if (!received.value.ok || cb == 0 || cb > cbData - offset || (cb && !received.value.data.val)) {
          bWhole = false;
          break;
        }
        std::memcpy(block.p + offset, received.value.data.val, cb);
        offset += cb;
      }
      // A broken transfer drops its partial data but still goes on to close the remote file.
      if (!bWhole) {
        ::operator delete(block.Detach());
        cbData = 0;
      }
    }
    file.Close();
  } catch (...) {
    return;  // the file is not closed; the caller makes its event without data
  }
  *pcbData = cbData;
  *ppData = cbData ? block.Detach() : nullptr;
}
