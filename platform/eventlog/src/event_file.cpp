// The event file. Layout, all numbers little-endian:
//   0, 64   two header copies: "QVEVTLOG", u32 version 1, u32 capacity, u64 sequence, u64 head,
//           u64 tail, u32 next record number, u32 count, 12 zero bytes, u32 CRC-32 of the rest;
//           the valid copy with the higher sequence holds
//   128     the ring of `capacity` bytes. head and tail are positions that only grow; the byte of
//           position p is at 128 + p % capacity, so a record may wrap around the end.
// A record: u32 magic "QVEV", u32 length (a multiple of 8), u32 record number, u32 event id,
// u16 type, u16 category, u16 string count, u16 0, u64 time, u32 pid, u32 uid, u32 source length,
// u32 strings length (UTF-16 units with their terminators), u32 data length (bytes), u32 CRC-32 of
// the record with this field 0; then the source, the strings, the data, and zeros to the length.
//
// An append first drops the oldest records and writes the header (new head, old tail), then the
// record into the free part of the ring, then the header with the new tail; a writer that dies
// between these steps leaves a consistent file.
#include "event_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win32/errors.h"
#include "win32/root.h"

namespace eventlog {
namespace {

constexpr char kFileMagic[8] = {'Q', 'V', 'E', 'V', 'T', 'L', 'O', 'G'};
constexpr std::uint32_t kRecordMagic = 0x56455651;  // "QVEV"
constexpr std::size_t kRecordHeader = 56;
constexpr std::size_t kSlot = 64;

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Put(std::uint8_t* p, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t Get(const std::uint8_t* p, int size) {
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct Header {
  std::uint32_t capacity = 0;
  std::uint64_t sequence = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint32_t next_record = 1;
  std::uint32_t count = 0;
};

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_WRITE_FAULT;
  }
}

bool ReadAll(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, std::uint64_t offset, const void* buf, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    offset += static_cast<std::uint64_t>(put);
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The ring's bytes at a position, in one or two pieces.
bool RingRead(int fd, const Header& h, std::uint64_t pos, std::uint8_t* buf, std::size_t n) {
  std::uint64_t at = pos % h.capacity;
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, h.capacity - at));
  if (!ReadAll(fd, kFileHeaderSize + at, buf, first)) return false;
  return first == n || ReadAll(fd, kFileHeaderSize, buf + first, n - first);
}

bool RingWrite(int fd, const Header& h, std::uint64_t pos, const std::uint8_t* buf, std::size_t n) {
  std::uint64_t at = pos % h.capacity;
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, h.capacity - at));
  if (!WriteAll(fd, kFileHeaderSize + at, buf, first)) return false;
  return first == n || WriteAll(fd, kFileHeaderSize, buf + first, n - first);
}

bool ParseSlot(const std::uint8_t* s, std::uint64_t file_size, Header* h) {
  if (std::memcmp(s, kFileMagic, 8) != 0 || Get(s + 8, 4) != 1) return false;
  if (Get(s + 60, 4) != Crc32(s, 60)) return false;
  Header v;
  v.capacity = static_cast<std::uint32_t>(Get(s + 12, 4));
  v.sequence = Get(s + 16, 8);
  v.head = Get(s + 24, 8);
  v.tail = Get(s + 32, 8);
  v.next_record = static_cast<std::uint32_t>(Get(s + 40, 4));
  v.count = static_cast<std::uint32_t>(Get(s + 44, 4));
  if (v.capacity < kMinLogSize - kFileHeaderSize || v.capacity % 8 != 0 ||
      file_size < kFileHeaderSize + v.capacity || v.head > v.tail || v.tail - v.head > v.capacity ||
      v.head % 8 != 0 || v.tail % 8 != 0)
    return false;
  *h = v;
  return true;
}

// The current header; false when neither copy is valid.
bool LoadHeader(int fd, Header* h) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  std::uint8_t slots[kFileHeaderSize];
  if (!ReadAll(fd, 0, slots, sizeof(slots))) return false;
  Header a, b;
  bool va = ParseSlot(slots, static_cast<std::uint64_t>(st.st_size), &a);
  bool vb = ParseSlot(slots + kSlot, static_cast<std::uint64_t>(st.st_size), &b);
  if (!va && !vb) return false;
  *h = (va && (!vb || a.sequence > b.sequence)) ? a : b;
  return true;
}

// Writes the header with the next sequence into the copy not holding the current one.
bool StoreHeader(int fd, Header* h) {
  ++h->sequence;
  std::uint8_t s[kSlot] = {};
  std::memcpy(s, kFileMagic, 8);
  Put(s + 8, 1, 4);
  Put(s + 12, h->capacity, 4);
  Put(s + 16, h->sequence, 8);
  Put(s + 24, h->head, 8);
  Put(s + 32, h->tail, 8);
  Put(s + 40, h->next_record, 4);
  Put(s + 44, h->count, 4);
  Put(s + 60, Crc32(s, 60), 4);
  return WriteAll(fd, (h->sequence % 2) * kSlot, s, kSlot);
}

// Opens the event file and takes its lock. Only a plain file of our own making is written: no
// link is followed, since the folder is open to every account.
int OpenLocked(const std::string& path, bool write, DWORD* error) {
  if (write) {
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);  // any account may make a log
  }
  int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    *error = errno == ENOENT && !write ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  int r;
  do {
    r = flock(fd, write ? LOCK_EX : LOCK_SH);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = ErrnoToWin32(errno);
    close(fd);
    return -1;
  }
  if (write && st.st_size == 0 && st.st_uid == geteuid()) fchmod(fd, 0666);
  return fd;
}

void PutUnits(std::vector<std::uint8_t>& out, const std::u16string& s) {
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> EncodeRecord(const EventRecord& e) {
  std::vector<std::uint8_t> out(kRecordHeader, 0);
  PutUnits(out, e.source);
  std::size_t strings_start = out.size();
  for (const std::u16string& s : e.strings) PutUnits(out, s);
  std::size_t strings_units = (out.size() - strings_start) / 2;
  out.insert(out.end(), e.data.begin(), e.data.end());
  while (out.size() % 8 != 0) out.push_back(0);
  std::uint8_t* h = out.data();
  Put(h, kRecordMagic, 4);
  Put(h + 4, out.size(), 4);
  Put(h + 8, e.record_number, 4);
  Put(h + 12, e.event_id, 4);
  Put(h + 16, e.type, 2);
  Put(h + 18, e.category, 2);
  Put(h + 20, e.strings.size(), 2);
  Put(h + 24, e.time, 8);
  Put(h + 32, e.pid, 4);
  Put(h + 36, e.uid, 4);
  Put(h + 40, e.source.size() + 1, 4);
  Put(h + 44, strings_units, 4);
  Put(h + 48, e.data.size(), 4);
  Put(h + 52, Crc32(out.data(), out.size()), 4);
  return out;
}

bool DecodeRecord(const std::uint8_t* data, std::size_t size, EventRecord* e) {
  if (size < kRecordHeader || Get(data, 4) != kRecordMagic || Get(data + 4, 4) != size || size % 8 != 0) return false;
  std::vector<std::uint8_t> copy(data, data + size);
  Put(copy.data() + 52, 0, 4);
  if (Crc32(copy.data(), copy.size()) != Get(data + 52, 4)) return false;
  std::uint64_t source_units = Get(data + 40, 4);
  std::uint64_t strings_units = Get(data + 44, 4);
  std::uint64_t data_bytes = Get(data + 48, 4);
  std::uint64_t count = Get(data + 20, 2);
  if (source_units == 0 || kRecordHeader + 2 * (source_units + strings_units) + data_bytes > size) return false;
  auto unit = [data](std::uint64_t i) { return static_cast<char16_t>(data[kRecordHeader + 2 * i] | data[kRecordHeader + 2 * i + 1] << 8); };
  EventRecord r;
  r.record_number = static_cast<DWORD>(Get(data + 8, 4));
  r.event_id = static_cast<DWORD>(Get(data + 12, 4));
  r.type = static_cast<WORD>(Get(data + 16, 2));
  r.category = static_cast<WORD>(Get(data + 18, 2));
  r.time = Get(data + 24, 8);
  r.pid = static_cast<std::uint32_t>(Get(data + 32, 4));
  r.uid = static_cast<std::uint32_t>(Get(data + 36, 4));
  for (std::uint64_t i = 0; i + 1 < source_units; ++i) r.source += unit(i);
  if (unit(source_units - 1) != 0) return false;
  std::u16string current;
  for (std::uint64_t i = source_units; i < source_units + strings_units; ++i) {
    char16_t c = unit(i);
    if (c == 0) {
      r.strings.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty() || r.strings.size() != count) return false;
  const std::uint8_t* raw = data + kRecordHeader + 2 * (source_units + strings_units);
  r.data.assign(raw, raw + data_bytes);
  *e = std::move(r);
  return true;
}

bool AppendEvent(const std::string& path, const std::function<std::uint32_t()>& file_size_setting, EventRecord* event,
                 DWORD* error) {
  int fd = OpenLocked(path, true, error);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }  // also releases the lock
  } closer{fd};

  Header h;
  if (!LoadHeader(fd, &h)) {
    // A new file, or one whose headers are both damaged: it starts again, empty.
    std::uint32_t file_size = std::clamp(file_size_setting(), kMinLogSize, kMaxLogSize) / 8 * 8;
    h = Header{};
    h.capacity = static_cast<std::uint32_t>(file_size - kFileHeaderSize);
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, file_size) != 0 || !StoreHeader(fd, &h)) {
      *error = ErrnoToWin32(errno);
      return false;
    }
  }
  event->record_number = h.next_record;
  std::vector<std::uint8_t> record = EncodeRecord(*event);
  if (record.size() > h.capacity / 2) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  bool dropped = false;
  while (h.tail + record.size() - h.head > h.capacity) {
    std::uint8_t head[8];
    std::uint64_t length = 0;
    if (RingRead(fd, h, h.head, head, sizeof(head)) && Get(head, 4) == kRecordMagic) length = Get(head + 4, 4);
    if (length < kRecordHeader || length % 8 != 0 || length > h.tail - h.head) {
      // The oldest record is damaged: nothing behind it can be walked, so the ring is emptied.
      h.head = h.tail;
      h.count = 0;
      dropped = true;
      break;
    }
    h.head += length;
    if (h.count > 0) --h.count;
    dropped = true;
  }
  if (dropped && !StoreHeader(fd, &h)) {
    *error = ErrnoToWin32(errno);
    return false;
  }
  if (!RingWrite(fd, h, h.tail, record.data(), record.size())) {
    *error = ErrnoToWin32(errno);
    return false;
  }
  h.tail += record.size();
  ++h.count;
  h.next_record = h.next_record == 0xFFFFFFFFu ? 1 : h.next_record + 1;
  if (!StoreHeader(fd, &h)) {
    *error = ErrnoToWin32(errno);
    return false;
  }
  return true;
}

bool ReadEventFile(const std::string& path, std::vector<EventRecord>* events, DWORD* error) {
  events->clear();
  int fd = OpenLocked(path, false, error);
  if (fd < 0) return *error == ERROR_FILE_NOT_FOUND;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  Header h;
  if (!LoadHeader(fd, &h)) return true;  // not yet written, or damaged beyond reading
  std::vector<std::uint8_t> record;
  for (std::uint64_t pos = h.head; pos < h.tail;) {
    std::uint8_t head[8];
    if (!RingRead(fd, h, pos, head, sizeof(head)) || Get(head, 4) != kRecordMagic) break;
    std::uint64_t length = Get(head + 4, 4);
    if (length < kRecordHeader || length % 8 != 0 || length > h.tail - pos) break;
    record.resize(static_cast<std::size_t>(length));
    if (!RingRead(fd, h, pos, record.data(), record.size())) break;
    EventRecord e;
    if (DecodeRecord(record.data(), record.size(), &e)) events->push_back(std::move(e));
    pos += length;  // a record that fails its check is skipped
  }
  return true;
}

}  // namespace eventlog
