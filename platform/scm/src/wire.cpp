// Framing and encoding of the manager's messages.
#include "wire.h"

#include <cstring>

#include "win32/unix_socket.h"

namespace scm::wire {

namespace {
// Both directions use this limit: a body of 1,048,576 bytes passes, one byte more is refused.
constexpr std::uint32_t kMaxFrame = 1u << 20;
// Stands in a string's length field for null, so that an empty string, whose length is 0, stays
// distinct.
constexpr std::uint32_t kNull = 0xFFFFFFFFu;
}  // namespace

Writer& Writer::U32(std::uint32_t v) {
  buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
  return *this;
}

// The length counts UTF-16 units, not bytes: u"ab" is written as the number 2 and then 4 bytes, 8
// in total.
Writer& Writer::Str(const std::u16string& s) {
  U32(static_cast<std::uint32_t>(s.size()));
  buf_.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t));
  return *this;
}

Writer& Writer::OptStr(const char16_t* s) {
  if (!s) return U32(kNull);
  return Str(s);
}

Writer& Writer::List(const std::vector<std::u16string>& v) {
  U32(static_cast<std::uint32_t>(v.size()));
  for (auto& s : v) Str(s);
  return *this;
}

bool Reader::Take(void* out, size_t n) {
  // pos_ does not pass buf_.size(), so the subtraction cannot wrap. A failure sticks: later reads
  // fail too.
  if (!ok_ || buf_.size() - pos_ < n) return ok_ = false;
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool Reader::U32(std::uint32_t* v) { return Take(v, sizeof *v); }

bool Reader::OptStr(bool* present, std::u16string* s) {
  std::uint32_t n = 0;
  if (!U32(&n)) return false;
  *present = n != kNull;
  s->clear();
  if (!*present) return true;
  // Dividing the bytes left avoids the overflow that n * 2 could have, and checking before the
  // resize keeps a false length from allocating memory.
  if (n > (buf_.size() - pos_) / sizeof(char16_t)) return ok_ = false;
  s->resize(n);
  return Take(s->data(), n * sizeof(char16_t));
}

bool Reader::Str(std::u16string* s) {
  bool present = false;
  // OptStr accepts the null marker; here it becomes a lasting failure.
  return OptStr(&present, s) && (present || (ok_ = false));
}

bool Reader::List(std::vector<std::u16string>* v) {
  std::uint32_t n = 0;
  // An element takes at least its 4-byte length, which bounds the count before the vector is
  // allocated.
  if (!U32(&n) || n > (buf_.size() - pos_) / 4) return ok_ = false;
  v->assign(n, {});
  for (auto& s : *v)
    if (!Str(&s)) return false;
  return true;
}

bool SendFrame(int fd, const std::string& body) {
  if (body.size() > kMaxFrame) return false;
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string frame(reinterpret_cast<const char*>(&n), sizeof n);
  frame += body;
  return win32::SendAll(fd, frame.data(), frame.size());
}

bool RecvFrame(int fd, std::string* body) {
  std::uint32_t n = 0;
  if (!win32::RecvAll(fd, &n, sizeof n) || n > kMaxFrame) return false;
  body->resize(n);
  return win32::RecvAll(fd, body->data(), n);
}

}  // namespace scm::wire
