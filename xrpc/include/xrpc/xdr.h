// XDR encoding (RFC 4506 with the protocol's own rules for 8- and 16-bit values, booleans and
// NULL texts): the abstract stream that every XDR routine runs on, the three modes, the primitive
// routines, and the release of decoded memory.
//
// An XDR routine is a plain function of (stream, object) that encodes, decodes or frees the object
// by the stream's mode and reports every error by throwing. Decoding into an object whose
// pointers are NULL allocates with xdr_malloc; the free mode releases exactly those blocks.
#pragma once

#include <cstddef>
#include <cstdint>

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

 protected:
  int32_t m_mode = XDR_ENCODE;
};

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

// Releases what a decode allocated inside the object and sets its pointers to NULL; the object
// itself stays. Nothing leaves XDR_Free: an error is traced in the group "xrpc".
void XDR_Free(void* object, XDR_Routine routine);
// The same without catching; the exported release functions of the wire types use it.
void XDR_Free_unguarded(void* object, XDR_Routine routine);
