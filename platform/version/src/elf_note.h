// Finds the version note in an ELF file: the decoder behind GetFileVersionInfoW. The file is
// outside input: every offset and size is checked against the file before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "version/version.h"

namespace version {

// Reads n bytes at offset into buf; false when the file has fewer.
using ReadAt = std::function<bool(std::uint64_t offset, void* buf, std::size_t n)>;

enum class NoteResult { Found, NotElf, NoNote };

// Looks through the note sections, then the note segments, for the note of owner "Veltrane" and
// type 1 whose descriptor is a VS_FIXEDFILEINFO with the right signature.
NoteResult FindVersionNote(const ReadAt& read, VS_FIXEDFILEINFO* info);

}  // namespace version
