// Conversion of a voice mail's WAV file (8-bit mu-law samples) to 16-bit linear PCM, written
// into an attachment's stream. Used when a voice mail is attached to its message.
#pragma once

#include "com/objidl.h"
#include "win32/types.h"

// Number of input bytes converted per IStream::Write (the stream gets twice as many bytes).
inline constexpr ULONG kMuLawBlockSamples = 10240;

// Checks that pBytes is a RIFF WAVE file of 8-bit mu-law samples whose data chunk ends the file,
// rewrites its header in place for 16-bit PCM, and writes the header and the decoded samples to
// pStream. S_OK when everything was written; E_UNEXPECTED (nothing written) for a file of any
// other shape; otherwise the failing write's result (STG_E_MEDIUMFULL for a short write).
HRESULT WriteMuLawStream(IStream* pStream, DWORD dwSize, BYTE* pBytes);

// ITU-T G.711 mu-law decoding of one code to a 16-bit linear sample.
SHORT MuLawToLinear(BYTE code);
