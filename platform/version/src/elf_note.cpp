// ELF headers, section and program headers, and the notes they point at (both classes, both byte
// orders). Notes are walked within a bounded window, so a hostile size cannot make us read far.
#include "elf_note.h"

#include <cstring>
#include <vector>

namespace version {
namespace {

// Decodes the ELF header in the file's own class and byte order, then hands each note section, and
// after those each note segment, to a block search that walks the notes one by one. Bytes come in
// through the caller's read callback, and a read that fails ends that table or block rather than
// the whole search. The first note with the right owner, type, size and signature fills the
// caller's info, which is otherwise left untouched.
constexpr std::uint32_t kPtNote = 4;
constexpr std::uint32_t kShtNote = 7;
constexpr std::uint32_t kNoteType = 1;
constexpr char kOwner[] = "Veltrane";
constexpr std::uint64_t kMaxNoteBlock = 1u << 20;  // larger note blocks are no version notes
constexpr unsigned kMaxHeaders = 4096;

struct Elf {
  const ReadAt& read;
  bool is64 = false;
  bool big = false;

  // Builds the value byte by byte, so the host's byte order plays no part: bytes 01 02 give 0x0102
  // when big is set and 0x0201 when it is not. size is at most 8.
  std::uint64_t Get(const std::uint8_t* p, int size) const {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      int shift = big ? (size - 1 - i) * 8 : i * 8;
      v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
  }
};

// Walks the notes of one block [offset, offset + size) aligned to align (4 or 8).
bool SearchBlock(const Elf& elf, std::uint64_t offset, std::uint64_t size, std::uint64_t align,
                 VS_FIXEDFILEINFO* info) {
  // A note header is three 4-byte words, so fewer than 12 bytes hold no note. The upper limit is
  // tested before the vector is allocated from a size the file supplies.
  if (size < 12 || size > kMaxNoteBlock) return false;
  if (align != 8) align = 4;
  std::vector<std::uint8_t> block(static_cast<size_t>(size));
  if (!elf.read(offset, block.data(), block.size())) return false;
  auto pad = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  std::uint64_t pos = 0;
  while (pos + 12 <= size) {
    std::uint64_t namesz = elf.Get(&block[pos], 4);
    std::uint64_t descsz = elf.Get(&block[pos + 4], 4);
    std::uint64_t type = elf.Get(&block[pos + 8], 4);
    std::uint64_t name_at = pos + 12;
    std::uint64_t desc_at = name_at + pad(namesz);
    // The order matters: desc_at <= size must hold before size - desc_at, or the unsigned
    // subtraction would wrap. A note that overruns the block ends the search of this block.
    if (desc_at > size || descsz > size - desc_at) return false;
    // namesz counts the terminating zero, so the owner needs 9. With 4-byte alignment that pads to
    // 12, which puts the descriptor at pos + 24.
    if (type == kNoteType && namesz == sizeof(kOwner) &&
        std::memcmp(&block[name_at], kOwner, sizeof(kOwner)) == 0 && descsz >= sizeof(VS_FIXEDFILEINFO)) {
      DWORD fields[sizeof(VS_FIXEDFILEINFO) / 4];
      for (size_t i = 0; i < std::size(fields); ++i)
        fields[i] = static_cast<DWORD>(elf.Get(&block[desc_at + i * 4], 4));
      // Fields are already in host order here, so one constant serves both byte orders. On a
      // mismatch the walk goes on to the next note.
      if (fields[0] == VS_FFI_SIGNATURE) {
        std::memcpy(info, fields, sizeof(*info));
        return true;
      }
    }
    // Moves on by at least the 12 header bytes, so the loop ends even when both sizes are zero.
    // Padding may carry pos past size, which the loop condition catches.
    pos = desc_at + pad(descsz);
  }
  return false;
}

}  // namespace

NoteResult FindVersionNote(const ReadAt& read, VS_FIXEDFILEINFO* info) {
  std::uint8_t ident[64] = {};
  // 52 bytes is the whole 32-bit header; the 64-bit one needs 64 and is read again once the class
  // is known.
  if (!read(0, ident, 52)) return NoteResult::NotElf;
  if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return NoteResult::NotElf;
  if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return NoteResult::NotElf;
  Elf elf{read};
  elf.is64 = ident[4] == 2;
  elf.big = ident[5] == 2;
  if (elf.is64 && !read(0, ident, 64)) return NoteResult::NotElf;

  std::uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum;
  if (elf.is64) {
    phoff = elf.Get(ident + 32, 8);
    shoff = elf.Get(ident + 40, 8);
    phentsize = elf.Get(ident + 54, 2);
    phnum = elf.Get(ident + 56, 2);
    shentsize = elf.Get(ident + 58, 2);
    shnum = elf.Get(ident + 60, 2);
  } else {
    phoff = elf.Get(ident + 28, 4);
    shoff = elf.Get(ident + 32, 4);
    phentsize = elf.Get(ident + 42, 2);
    phnum = elf.Get(ident + 44, 2);
    shentsize = elf.Get(ident + 46, 2);
    shnum = elf.Get(ident + 48, 2);
  }

  // Section headers first: their alignment is exact for each note section.
  const std::uint64_t sh_min = elf.is64 ? 64 : 40;
  // The minimum entry size keeps the fixed field offsets below inside sh. Larger entries are
  // accepted, and the file's own entry size is the stride.
  if (shoff != 0 && shentsize >= sh_min && shnum <= kMaxHeaders) {
    std::vector<std::uint8_t> sh(static_cast<size_t>(shentsize));
    for (std::uint64_t i = 0; i < shnum; ++i) {
      // Leaves only this loop, so a truncated section table still lets the segments be tried.
      if (!read(shoff + i * shentsize, sh.data(), sh.size())) break;
      if (elf.Get(&sh[4], 4) != kShtNote) continue;
      std::uint64_t off = elf.is64 ? elf.Get(&sh[24], 8) : elf.Get(&sh[16], 4);
      std::uint64_t size = elf.is64 ? elf.Get(&sh[32], 8) : elf.Get(&sh[20], 4);
      std::uint64_t align = elf.is64 ? elf.Get(&sh[48], 8) : elf.Get(&sh[32], 4);
      if (SearchBlock(elf, off, size, align, info)) return NoteResult::Found;
    }
  }
  // Then the note segments, for a file whose section headers were stripped.
  const std::uint64_t ph_min = elf.is64 ? 56 : 32;
  // The highest field read ends at byte 56 (64-bit) or 32 (32-bit), exactly the minimum entry
  // size.
  if (phoff != 0 && phentsize >= ph_min && phnum <= kMaxHeaders) {
    std::vector<std::uint8_t> ph(static_cast<size_t>(phentsize));
    for (std::uint64_t i = 0; i < phnum; ++i) {
      if (!read(phoff + i * phentsize, ph.data(), ph.size())) break;
      if (elf.Get(&ph[0], 4) != kPtNote) continue;
      std::uint64_t off = elf.is64 ? elf.Get(&ph[8], 8) : elf.Get(&ph[4], 4);
      std::uint64_t size = elf.is64 ? elf.Get(&ph[32], 8) : elf.Get(&ph[16], 4);
      std::uint64_t align = elf.is64 ? elf.Get(&ph[48], 8) : elf.Get(&ph[28], 4);
      if (SearchBlock(elf, off, size, align, info)) return NoteResult::Found;
    }
  }
  return NoteResult::NoNote;
}

}  // namespace version
