// XDR encoding (RFC 4506 with the protocol's own rules for 8- and 16-bit values, booleans and
// NULL texts): the abstract stream that every XDR routine runs on, the three modes, the primitive
// routines, and the release of decoded memory.
//
// An XDR routine is a plain function of (stream, object) that encodes, decodes or frees the object
// by the stream's mode and reports every error by throwing. Decoding into an object whose
// pointers are NULL allocates with xdr_malloc; the free mode releases exactly those blocks.
//
// Under the virtual operations a stream may offer a window: bytes of its buffer that the inline
// routines below write (encode) or read (decode) directly, so that a 4-byte unit costs no call.
// Only at the window's end do they fall back to the virtual operations, which then move or
// refill the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class XDR_Stream {
 public:
  enum : int32_t { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

  XDR_Stream() = default;
  XDR_Stream(const XDR_Stream&) = delete;
  XDR_Stream& operator=(const XDR_Stream&) = delete;

  virtual void set_mode(int32_t mode) { m_mode = mode; }
  virtual void put_u32(uint32_t value) = 0;
  virtual uint32_t get_u32() = 0;
  virtual void put_bytes(const void* data, uint32_t count) = 0;
  virtual void get_bytes(void* data, uint32_t count) = 0;
  virtual void begin_record() = 0;
  virtual void end_record() = 0;
  virtual ~XDR_Stream() = default;

  // Decode budget: true when the rest of the record being read can still deliver `count` bytes.
  // A decoder asks before it allocates for a length from the wire, so that no length makes it
  // allocate more than the record holds.
  virtual bool record_can_hold(uint64_t count) = 0;

  int32_t mode() const { return m_mode; }
  bool encoding() const { return m_mode == XDR_ENCODE; }
  bool decoding() const { return m_mode == XDR_DECODE; }
  bool freeing() const { return m_mode == XDR_FREE; }

  // The next `count` bytes of the window, taken; NULL (and nothing taken) when fewer are there.
  uint8_t* window_take(size_t count) {
    uint8_t* at = m_window;
    if (static_cast<size_t>(m_window_end - at) < count) return nullptr;
    m_window = at + count;
    return at;
  }
  // Bytes left in the window: in decode mode, bytes of the record that are in hand.
  size_t window_size() const { return static_cast<size_t>(m_window_end - m_window); }

 protected:
  int32_t m_mode = XDR_ENCODE;
  // The window, [m_window, m_window_end): room to encode into or bytes to decode from, by the
  // mode. A stream without one leaves both NULL. A stream with one:
  //  - gives only room that its put operations would fill next, or bytes of the record being
  //    read that its get operations would deliver next, so that the bytes are the same either
  //    way (decoders take what is in the window as bytes of the record in hand);
  //  - learns how far the window was used from m_window whenever one of its own operations
  //    runs, and counts what was taken there in its decode budget;
  //  - empties it, or sets it for the new mode, in set_mode.
  uint8_t* m_window = nullptr;
  uint8_t* m_window_end = nullptr;
};

// Network byte order in memory.
inline void xdr_store_u32(uint8_t* at, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(at, &value, 4);
}
inline uint32_t xdr_load_u32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return __builtin_bswap32(value);
}

inline void xdr_store_hyper(uint8_t* at, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  xdr_store_u32(at, static_cast<uint32_t>(v >> 32));
  xdr_store_u32(at + 4, static_cast<uint32_t>(v));
}
inline int64_t xdr_load_hyper(const uint8_t* at) {
  return static_cast<int64_t>((uint64_t{xdr_load_u32(at)} << 32) | xdr_load_u32(at + 4));
}

// One unit through the window, or through the virtual operation at its end.
inline void xdr_put_u32(XDR_Stream* xdrs, uint32_t value) {
  if (uint8_t* at = xdrs->window_take(4)) xdr_store_u32(at, value);
  else xdrs->put_u32(value);
}
inline uint32_t xdr_get_u32(XDR_Stream* xdrs) {
  if (const uint8_t* at = xdrs->window_take(4)) return xdr_load_u32(at);
  return xdrs->get_u32();
}
// A hyper: the high unit, then the low one.
inline void xdr_put_hyper(XDR_Stream* xdrs, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  xdr_put_u32(xdrs, static_cast<uint32_t>(v >> 32));
  xdr_put_u32(xdrs, static_cast<uint32_t>(v));
}
inline int64_t xdr_get_hyper(XDR_Stream* xdrs) {
  const uint64_t high = xdr_get_u32(xdrs);
  const uint64_t low = xdr_get_u32(xdrs);
  return static_cast<int64_t>((high << 32) | low);
}

using XDR_Routine = void (*)(XDR_Stream* xdrs, void* object);

// The stream of the free mode: fixed in mode 2, its I/O does nothing (get_u32 gives 0).
class __free_xdr_stream final : public XDR_Stream {
 public:
  __free_xdr_stream() { m_mode = XDR_FREE; }
  void set_mode(int32_t) override {}
  void put_u32(uint32_t) override {}
  uint32_t get_u32() override { return 0; }
  void put_bytes(const void*, uint32_t) override {}
  void get_bytes(void*, uint32_t) override {}
  void begin_record() override {}
  void end_record() override {}
  bool record_can_hold(uint64_t) override { return true; }
};

// Memory of decoded values (esl_malloc / esl_free underneath).
void* xdr_malloc(size_t size);
void xdr_free(void* block);
// A copy in xdr_malloc memory, so that a value built for sending is released by the free mode;
// NULL gives NULL.
char* xdr_strdup(const char* text);

// Primitive routines. A maximum of 0xFFFFFFFF means none.
constexpr uint32_t XDR_NO_MAXIMUM = 0xFFFFFFFFu;

void XDR_void(XDR_Stream* xdrs, void* object);
void XDR_int(XDR_Stream* xdrs, int32_t* value);
void XDR_u_int(XDR_Stream* xdrs, uint32_t* value);
void XDR_enum(XDR_Stream* xdrs, int32_t* value);
void XDR_u_short(XDR_Stream* xdrs, uint16_t* value);
void XDR_char(XDR_Stream* xdrs, char* value);
void XDR_u_char(XDR_Stream* xdrs, uint8_t* value);
void XDR_bool(XDR_Stream* xdrs, bool* value);
void XDR_hyper(XDR_Stream* xdrs, int64_t* value);
// `count` bytes, then zero padding to a multiple of 4 (not checked on decode).
void XDR_opaque(XDR_Stream* xdrs, void* data, uint32_t count);
// A length, then the characters; NULL goes out as length 0. Decode allocates length + 1.
void XDR_string(XDR_Stream* xdrs, char** text, uint32_t maximum);
// A character array of `capacity` bytes sent as a string of at most capacity - 1 characters.
void XDR_fixedstring(XDR_Stream* xdrs, char* text, uint32_t capacity);
// A length, then the bytes. Decode into a NULL block allocates exactly `length` bytes.
void XDR_bytes(XDR_Stream* xdrs, uint8_t** block, uint32_t* length, uint32_t maximum);
// A count, then each element by its routine. `block` is the address of the element pointer.
// Every element takes at least `element_wire_size` bytes on the wire (the decode budget).
void XDR_array(XDR_Stream* xdrs, void* block, uint32_t* count, uint32_t maximum, uint32_t element_size,
               XDR_Routine element, uint32_t element_wire_size = 4);

// The modes of XDR_string and XDR_bytes apart, for routines that test the mode once.
void xdr_encode_string(XDR_Stream* xdrs, const char* text, uint32_t maximum);
void xdr_decode_string(XDR_Stream* xdrs, char** text, uint32_t maximum);
void xdr_encode_bytes(XDR_Stream* xdrs, const uint8_t* block, uint32_t length, uint32_t maximum);
void xdr_decode_bytes(XDR_Stream* xdrs, uint8_t** block, uint32_t* length, uint32_t maximum);
// The free mode of a text or block: frees it when not NULL and sets the pointer to NULL.
template <class T>
inline void xdr_free_pointer(T** pointer) {
  if (*pointer == nullptr) return;
  xdr_free(*pointer);
  *pointer = nullptr;
}

// The decode of a variable-length array with XDR_array's rules, for routines that know the
// element type: reads and checks the count (0 when there is nothing more to do)...
uint32_t xdr_decode_array_count(XDR_Stream* xdrs, uint32_t* count, uint32_t maximum, uint32_t element_size,
                                uint32_t element_wire_size);
// ...and gives the block for elements [0, *capacity): a new one (old NULL), or `old` grown, its
// first `reached` elements kept. The whole block at once when the elements' bytes are in hand,
// else one that grows as they arrive, each growth checked against the decode budget.
uint8_t* xdr_array_block(XDR_Stream* xdrs, uint8_t* old, uint32_t reached, uint32_t n, uint32_t element_size,
                         uint32_t element_wire_size, size_t* capacity);

// The elements of an array of n, each by `element` (a callable on T*). A given block is
// zero-filled whole; a new one holds each element zero-filled before it is decoded, and the count
// in memory is the number of elements reached, so that the free mode of a decode that failed
// half-way walks only those.
template <class T, class Element>
void xdr_decode_array_rest(XDR_Stream* xdrs, T** block, uint32_t* count, uint32_t n, uint32_t element_wire_size,
                           Element element) {
  T* elements = *block;
  if (elements != nullptr) {
    std::memset(static_cast<void*>(elements), 0, size_t{n} * sizeof(T));
    for (uint32_t i = 0; i < n; ++i) element(elements + i);
    return;
  }
  size_t capacity = 0;
  elements = reinterpret_cast<T*>(xdr_array_block(xdrs, nullptr, 0, n, sizeof(T), element_wire_size, &capacity));
  *block = elements;
  *count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i == capacity) {
      elements = reinterpret_cast<T*>(xdr_array_block(xdrs, reinterpret_cast<uint8_t*>(elements), i, n, sizeof(T),
                                                      element_wire_size, &capacity));
      *block = elements;
    }
    *count = i + 1;
    std::memset(static_cast<void*>(elements + i), 0, sizeof(T));
    element(elements + i);
  }
}

// Decodes an array of T: its count, then its elements as above.
template <class T, class Element>
void xdr_decode_array(XDR_Stream* xdrs, T** block, uint32_t* count, uint32_t maximum, uint32_t element_wire_size,
                      Element element) {
  const uint32_t n = xdr_decode_array_count(xdrs, count, maximum, sizeof(T), element_wire_size);
  if (n != 0) xdr_decode_array_rest(xdrs, block, count, n, element_wire_size, element);
}

// The same for elements whose encoding has one size, `wire_size` bytes: when the window holds
// all of them, each is decoded by `load` (a callable on T* and its bytes) with no test per
// element; otherwise as above, each by `element`.
template <class T, class Load, class Element>
void xdr_decode_array(XDR_Stream* xdrs, T** block, uint32_t* count, uint32_t maximum, uint32_t wire_size, Load load,
                      Element element) {
  if (*block != nullptr) {
    xdr_decode_array(xdrs, block, count, maximum, wire_size, element);
    return;
  }
  const uint32_t n = xdr_decode_array_count(xdrs, count, maximum, sizeof(T), wire_size);
  if (n == 0) return;
  const size_t bytes = size_t{n} * wire_size;
  if (xdrs->window_size() < bytes) {
    xdr_decode_array_rest(xdrs, block, count, n, wire_size, element);
    return;
  }
  size_t capacity = 0;
  T* elements = reinterpret_cast<T*>(xdr_array_block(xdrs, nullptr, 0, n, sizeof(T), wire_size, &capacity));
  *block = elements;
  const uint8_t* w = xdrs->window_take(bytes);
  for (uint32_t i = 0; i < n; ++i, w += wire_size) {
    std::memset(static_cast<void*>(elements + i), 0, sizeof(T));
    load(elements + i, w);
  }
}

// Releases what a decode allocated inside the object and sets its pointers to NULL; the object
// itself stays. Nothing leaves XDR_Free: an error is traced in the group "xrpc".
void XDR_Free(void* object, XDR_Routine routine);
// The same without catching; the exported release functions of the wire types use it.
void XDR_Free_unguarded(void* object, XDR_Routine routine);
