// Version information of program files, in place of version resources. Each program carries an
// ELF note (owner "Veltrane", type 1) holding its VS_FIXEDFILEINFO; these calls read it from the
// file without running it. The buffer that GetFileVersionInfoW fills is a VS_VERSIONINFO root
// block ("VS_VERSIONINFO" and the fixed information), so VerQueryValueW "\" finds the fixed part.
#pragma once

#include "win32/types.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VS_FF_DEBUG 0x00000001u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// The size of the buffer GetFileVersionInfoW needs, or 0 with the last error: the file cannot be
// opened (its open error), it is no ELF file or holds no version note (ERROR_RESOURCE_TYPE_NOT_FOUND).
// *lpdwHandle (optional) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Fills lpData with the version information; dwLen smaller than the size gives
// ERROR_INSUFFICIENT_BUFFER. dwHandle is ignored.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Only the root block "\" is held: *lplpBuffer points at the VS_FIXEDFILEINFO inside pBlock and
// *puLen is its size. Any other block, or a buffer not filled by GetFileVersionInfoW, gives FALSE.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
