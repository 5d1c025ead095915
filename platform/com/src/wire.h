// Byte codec of the messages between processes: little-endian integers, GUIDs and
// counted UTF-16 text. The reader is bounded: every read checks what is left, a
// count is accepted only when that many elements of at least their smallest size
// have been received, and the first failure sticks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "win32/types.h"

namespace com::wire {

// Largest message either side sends or accepts.
inline constexpr std::size_t kMaxMessage = 64u << 20;

class Writer {
 public:
  void U8(std::uint8_t v) { m_b.push_back(v); }
  void U16(std::uint16_t v) { Raw(&v, 2); }
  void U32(std::uint32_t v) { Raw(&v, 4); }
  void U64(std::uint64_t v) { Raw(&v, 8); }
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
  }
  void Raw(const void* p, std::size_t n) {
    if (!n) return;
    std::size_t at = m_b.size();
    m_b.resize(at + n);
    std::memcpy(m_b.data() + at, p, n);
  }
  // Null and empty text stay distinct: 0xFFFFFFFF stands for null.
  void Text(const char16_t* s, std::uint32_t chars, bool isNull) {
    if (isNull) {
      U32(0xFFFFFFFFu);
      return;
    }
    U32(chars);
    Raw(s, std::size_t{chars} * 2);
  }
  void Str(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    Raw(s.data(), s.size());
  }
  std::vector<std::uint8_t>& Bytes() { return m_b; }
  std::size_t Size() const { return m_b.size(); }
  void PatchU32(std::size_t at, std::uint32_t v) { std::memcpy(&m_b[at], &v, 4); }

 private:
  std::vector<std::uint8_t> m_b;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
  bool Ok() const { return m_ok; }
  void Fail() { m_ok = false; }
  std::size_t Left() const { return m_ok ? m_n - m_pos : 0; }
  bool AtEnd() const { return m_ok && m_pos == m_n; }

  bool Raw(void* out, std::size_t n) {
    if (!m_ok || n > m_n - m_pos) {
      m_ok = false;
      if (out && n) std::memset(out, 0, n);
      return false;
    }
    if (n) std::memcpy(out, m_p + m_pos, n);
    m_pos += n;
    return true;
  }
  // n bytes in place, or null when fewer are left.
  const std::uint8_t* Take(std::size_t n) {
    if (!m_ok || n > m_n - m_pos) {
      m_ok = false;
      return nullptr;
    }
    const std::uint8_t* p = m_p + m_pos;
    m_pos += n;
    return p;
  }
  std::uint8_t U8() {
    std::uint8_t v = 0;
    Raw(&v, 1);
    return v;
  }
  std::uint16_t U16() {
    std::uint16_t v = 0;
    Raw(&v, 2);
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    Raw(&v, 8);
    return v;
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    Raw(g.Data4, 8);
    return g;
  }
  // A count of elements that each take at least minSize bytes on the wire; fails
  // when fewer bytes are left than the count needs.
  std::uint32_t Count(std::size_t minSize) {
    std::uint32_t n = U32();
    if (!m_ok) return 0;
    if (minSize && n > Left() / minSize) {
      m_ok = false;
      return 0;
    }
    return n;
  }
  // Text as written by Writer::Text: false for null; the characters go to out.
  bool Text(std::u16string* out, bool* isNull) {
    out->clear();
    *isNull = false;
    std::uint32_t n = U32();
    if (!m_ok) return false;
    if (n == 0xFFFFFFFFu) {
      *isNull = true;
      return true;
    }
    if (n > Left() / 2) {
      m_ok = false;
      return false;
    }
    out->resize(n);
    return Raw(out->data(), std::size_t{n} * 2);
  }
  bool Str(std::string* out, std::size_t max) {
    std::uint32_t n = U32();
    if (!m_ok || n > max || n > Left()) {
      m_ok = false;
      return false;
    }
    out->assign(reinterpret_cast<const char*>(m_p + m_pos), n);
    m_pos += n;
    return true;
  }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace com::wire
