// One file on the KX system, opened for reading through IFileRW. Failures of the KX side are
// thrown as ESL_Exception.
#pragma once

#include <cstddef>

#include "esl/esl_string.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "win32/types.h"

class CRemoteFile {
 public:
  CRemoteFile(IPC_File_Transfer_io::IFileRW* pFileRW, const char* szPath, LONG nNumber, bool bBinary);
  CRemoteFile(const CRemoteFile&) = delete;
  CRemoteFile& operator=(const CRemoteFile&) = delete;

  LONG GetLength();
  // The next block of the file; the caller frees it with XDR_Free (XDR_t_recv_block).
  void RecvBlock(IPC_File_Transfer_io::t_recv_block* pBlock);
  void Close();

  IPC_File_Transfer_io::IFileRW* m_pFileRW;
  ESL_String m_strPath;
  IPC_File_Transfer_io::t_file m_file;
};

// The largest voice file the KX link takes: a length the KX side can announce (a positive 32-bit
// number). The COM peer refuses a longer stream.
inline constexpr ULONG kMaxVoiceFileBytes = 0x7FFFFFFF;

// Allocates a voice block of the size the KX side announced; null when it cannot. Tests replace
// it to see an allocation fail.
extern void* (*g_pfnAllocVoiceBlock)(size_t cb);

// Reads a whole file: the block (operator new) and its size, or none and 0 when any step fails,
// a block comes empty or runs past the announced length, or the block cannot be allocated.
void ReadRemoteFile(IPC_File_Transfer_io::IFileRW* pFileRW, const char* szPath, ULONG* pcbData, BYTE** ppData);
