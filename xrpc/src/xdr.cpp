// The XDR primitives. Every length or count read from the wire is checked against its maximum and
// against what the record can still hold; even then it is only a promise, so the block for it is
// allocated whole only when its bytes are in hand (in the stream's window), and otherwise grows
// with the bytes that arrive. The free mode releases only blocks that exist and elements that
// were reached, and never throws for a count.
#include "xrpc/xdr.h"

#include <algorithm>
#include <cstring>

#include "esl/esl_memory.h"
#include "xrpc/xrpc_error.h"

namespace {

constexpr uint32_t padding_of(uint32_t count) { return (4 - (count & 3)) & 3; }

uint64_t padded(uint32_t count) { return uint64_t{count} + padding_of(count); }

const uint8_t zeros[4] = {0, 0, 0, 0};

// The first block of a decoded text, byte run or array; a larger one grows fourfold each time
// its data has filled it, so that it never holds much more than four times what has arrived,
// and the copies stay a third of the data.
constexpr size_t FIRST_BLOCK = 4096;
constexpr size_t GROWTH = 4;

// A new block of `capacity` bytes holding the first `kept` bytes of `old`, which is freed. (The
// secrets of the protocol, a greeting's password, are short texts that never grow.)
uint8_t* regrow(uint8_t* old, size_t kept, size_t capacity) {
  auto* grown = static_cast<uint8_t*>(xdr_malloc(capacity));
  std::memcpy(grown, old, kept);
  xdr_free(old);
  return grown;
}

// Reads `length` bytes into a new block of length + extra bytes that grows as the bytes arrive.
uint8_t* read_growing(XDR_Stream* xdrs, uint32_t length, uint32_t extra) {
  const size_t total = size_t{length} + extra;
  size_t capacity = std::min(total, FIRST_BLOCK);
  auto* block = static_cast<uint8_t*>(xdr_malloc(capacity));
  size_t have = 0;
  try {
    while (have < length) {
      if (have == capacity) {
        const size_t grown = std::min(total, capacity * GROWTH);
        block = regrow(block, have, grown);
        capacity = grown;
      }
      const size_t n = std::min<size_t>(length, capacity) - have;
      xdrs->get_bytes(block + have, static_cast<uint32_t>(n));
      have += n;
    }
  } catch (...) {
    explicit_bzero(block, have);
    xdr_free(block);
    throw;
  }
  return block;
}

void read_padding(XDR_Stream* xdrs, uint32_t count) {
  uint8_t scratch[4];
  if (padding_of(count) != 0) xdrs->get_bytes(scratch, padding_of(count));
}

void load_pointer(const void* where, void** pointer) { std::memcpy(pointer, where, sizeof *pointer); }
void store_pointer(void* where, void* pointer) { std::memcpy(where, &pointer, sizeof pointer); }

}  // namespace

void* xdr_malloc(size_t size) { return esl_malloc(size); }

void xdr_free(void* block) { esl_free(block); }

char* xdr_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(xdr_malloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

void XDR_void(XDR_Stream*, void*) {}

void XDR_u_int(XDR_Stream* xdrs, uint32_t* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, *value);
  else if (xdrs->decoding()) *value = xdr_get_u32(xdrs);
}

void XDR_int(XDR_Stream* xdrs, int32_t* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, static_cast<uint32_t>(*value));
  else if (xdrs->decoding()) *value = static_cast<int32_t>(xdr_get_u32(xdrs));
}

void XDR_enum(XDR_Stream* xdrs, int32_t* value) { XDR_int(xdrs, value); }

void XDR_u_short(XDR_Stream* xdrs, uint16_t* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, *value);
  else if (xdrs->decoding()) *value = static_cast<uint16_t>(xdr_get_u32(xdrs) & 0xFFFF);
}

void XDR_char(XDR_Stream* xdrs, char* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*value))));
  else if (xdrs->decoding()) *value = static_cast<char>(xdr_get_u32(xdrs) & 0xFF);
}

void XDR_u_char(XDR_Stream* xdrs, uint8_t* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, *value);
  else if (xdrs->decoding()) *value = static_cast<uint8_t>(xdr_get_u32(xdrs) & 0xFF);
}

void XDR_bool(XDR_Stream* xdrs, bool* value) {
  if (xdrs->encoding()) xdr_put_u32(xdrs, *value ? 1u : 0u);
  else if (xdrs->decoding()) *value = xdr_get_u32(xdrs) != 0;
}

void XDR_hyper(XDR_Stream* xdrs, int64_t* value) {
  if (xdrs->encoding()) xdr_put_hyper(xdrs, *value);
  else if (xdrs->decoding()) *value = xdr_get_hyper(xdrs);
}

namespace {

// `count` bytes and their padding, through the window when they fit in it.
void put_padded(XDR_Stream* xdrs, const void* data, uint32_t count) {
  const uint32_t pad = padding_of(count);
  if (uint8_t* at = xdrs->window_take(size_t{count} + pad)) {
    if (count != 0) std::memcpy(at, data, count);
    std::memset(at + count, 0, pad);
    return;
  }
  if (count != 0) xdrs->put_bytes(data, count);
  if (pad != 0) xdrs->put_bytes(zeros, pad);
}

void get_padded(XDR_Stream* xdrs, void* data, uint32_t count) {
  const uint32_t pad = padding_of(count);
  if (const uint8_t* at = xdrs->window_take(size_t{count} + pad)) {
    if (count != 0) std::memcpy(data, at, count);
    return;
  }
  if (count != 0) xdrs->get_bytes(data, count);
  read_padding(xdrs, count);
}

}  // namespace

void XDR_opaque(XDR_Stream* xdrs, void* data, uint32_t count) {
  if (xdrs->encoding()) put_padded(xdrs, data, count);
  else if (xdrs->decoding()) get_padded(xdrs, data, count);
}

void xdr_encode_string(XDR_Stream* xdrs, const char* text, uint32_t maximum) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  if (n > maximum) throw_invalid_size("XDR_string", static_cast<uint32_t>(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n));
  const auto length = static_cast<uint32_t>(n);
  const uint32_t pad = padding_of(length);
  if (uint8_t* at = xdrs->window_take(size_t{4} + length + pad)) {
    xdr_store_u32(at, length);
    if (length != 0) std::memcpy(at + 4, text, length);
    std::memset(at + 4 + length, 0, pad);
    return;
  }
  xdr_put_u32(xdrs, length);
  put_padded(xdrs, text, length);
}

void xdr_decode_string(XDR_Stream* xdrs, char** text, uint32_t maximum) {
  const uint32_t length = xdr_get_u32(xdrs);
  if (length > maximum || length == 0xFFFFFFFFu || !xdrs->record_can_hold(padded(length)))
    throw_invalid_size("XDR_string", length);
  if (*text != nullptr) {
    get_padded(xdrs, *text, length);
  } else if (const uint8_t* at = xdrs->window_take(padded(length))) {
    // In hand: one block of its size.
    auto* copy = static_cast<char*>(xdr_malloc(size_t{length} + 1));
    std::memcpy(copy, at, length);
    *text = copy;
  } else {
    *text = reinterpret_cast<char*>(read_growing(xdrs, length, 1));
    read_padding(xdrs, length);
  }
  (*text)[length] = '\0';
}

void XDR_string(XDR_Stream* xdrs, char** text, uint32_t maximum) {
  if (xdrs->encoding()) xdr_encode_string(xdrs, *text, maximum);
  else if (xdrs->freeing()) xdr_free_pointer(text);
  else xdr_decode_string(xdrs, text, maximum);
}

void XDR_fixedstring(XDR_Stream* xdrs, char* text, uint32_t capacity) {
  if (xdrs->freeing()) return;
  if (xdrs->encoding()) {
    uint32_t length = 0;
    while (length < capacity && text[length] != '\0') ++length;
    if (length == capacity && length != 0) --length;
    xdr_put_u32(xdrs, length);
    put_padded(xdrs, text, length);
    return;
  }
  uint32_t length = xdr_get_u32(xdrs);
  if (length >= capacity) throw_invalid_size("XDR_fixedstring", length);
  get_padded(xdrs, text, length);
  text[length] = '\0';
}

void xdr_encode_bytes(XDR_Stream* xdrs, const uint8_t* block, uint32_t length, uint32_t maximum) {
  xdr_put_u32(xdrs, length);
  if (length > maximum) throw_invalid_size("XDR_bytes", length);
  if (length != 0) put_padded(xdrs, block, length);
}

void xdr_decode_bytes(XDR_Stream* xdrs, uint8_t** block, uint32_t* length, uint32_t maximum) {
  const uint32_t n = xdr_get_u32(xdrs);
  *length = n;
  if (n > maximum) throw_invalid_size("XDR_bytes", n);
  if (n == 0) return;
  if (!xdrs->record_can_hold(padded(n))) throw_invalid_size("XDR_bytes", n);
  if (*block != nullptr) {
    get_padded(xdrs, *block, n);
  } else if (const uint8_t* at = xdrs->window_take(padded(n))) {
    auto* copy = static_cast<uint8_t*>(xdr_malloc(n));
    std::memcpy(copy, at, n);
    *block = copy;
  } else {
    *block = read_growing(xdrs, n, 0);
    read_padding(xdrs, n);
  }
}

void XDR_bytes(XDR_Stream* xdrs, uint8_t** block, uint32_t* length, uint32_t maximum) {
  if (xdrs->encoding()) xdr_encode_bytes(xdrs, *block, *length, maximum);
  else if (xdrs->decoding()) xdr_decode_bytes(xdrs, block, length, maximum);
  else if (xdrs->freeing()) xdr_free_pointer(block);
}

uint32_t xdr_decode_array_count(XDR_Stream* xdrs, uint32_t* count, uint32_t maximum, uint32_t element_size,
                                uint32_t element_wire_size) {
  const uint32_t n = xdr_get_u32(xdrs);
  *count = n;
  if (n > maximum) throw_invalid_size("XDR_array", n);
  if (n == 0) return 0;
  if (uint64_t{n} * element_size > 0xFFFFFFFFu) throw_invalid_size("XDR_array", n);
  const uint32_t wire_size = element_wire_size == 0 ? 1 : element_wire_size;
  if (!xdrs->record_can_hold(uint64_t{n} * wire_size)) throw_invalid_size("XDR_array", n);
  return n;
}

uint8_t* xdr_array_block(XDR_Stream* xdrs, uint8_t* old, uint32_t reached, uint32_t n, uint32_t element_size,
                         uint32_t element_wire_size, size_t* capacity) {
  const uint64_t wire_size = element_wire_size == 0 ? 1 : element_wire_size;
  if (old == nullptr) {
    // Counts are believed only as far as their bytes are there: all of them in hand, or a first
    // block that grows with the elements that arrive.
    if (uint64_t{n} * wire_size <= xdrs->window_size()) *capacity = n;
    else *capacity = std::min<size_t>(n, std::max<size_t>(1, FIRST_BLOCK / element_size));
    return static_cast<uint8_t*>(xdr_malloc(*capacity * element_size));
  }
  if (!xdrs->record_can_hold(uint64_t{n - reached} * wire_size)) throw_invalid_size("XDR_array", n);
  size_t grown = std::min<size_t>(n, *capacity * GROWTH);
  if (uint64_t{n - reached} * wire_size <= xdrs->window_size()) grown = n;
  uint8_t* block = regrow(old, size_t{reached} * element_size, grown * element_size);
  *capacity = grown;
  return block;
}

void XDR_array(XDR_Stream* xdrs, void* block, uint32_t* count, uint32_t maximum, uint32_t element_size,
               XDR_Routine element, uint32_t element_wire_size) {
  void* elements = nullptr;
  load_pointer(block, &elements);
  if (xdrs->freeing()) {
    // A half-decoded array has either no block or one of *count elements reached.
    if (elements == nullptr) return;
    auto* p = static_cast<uint8_t*>(elements);
    for (uint32_t i = 0; i < *count; ++i) element(xdrs, p + size_t{i} * element_size);
    xdr_free(elements);
    store_pointer(block, nullptr);
    return;
  }
  if (xdrs->decoding()) {
    const uint32_t n = xdr_decode_array_count(xdrs, count, maximum, element_size, element_wire_size);
    if (n == 0) return;
    auto* p = static_cast<uint8_t*>(elements);
    if (p != nullptr) {
      std::memset(p, 0, size_t{n} * element_size);
      for (uint32_t i = 0; i < n; ++i) element(xdrs, p + size_t{i} * element_size);
      return;
    }
    size_t capacity = 0;
    p = xdr_array_block(xdrs, nullptr, 0, n, element_size, element_wire_size, &capacity);
    store_pointer(block, p);
    *count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (i == capacity) {
        p = xdr_array_block(xdrs, p, i, n, element_size, element_wire_size, &capacity);
        store_pointer(block, p);
      }
      *count = i + 1;
      uint8_t* e = p + size_t{i} * element_size;
      std::memset(e, 0, element_size);
      element(xdrs, e);
    }
    return;
  }
  XDR_u_int(xdrs, count);
  const uint32_t n = *count;
  if (n > maximum) throw_invalid_size("XDR_array", n);
  if (n == 0 || !xdrs->encoding()) return;
  auto* p = static_cast<uint8_t*>(elements);
  for (uint32_t i = 0; i < n; ++i) element(xdrs, p + size_t{i} * element_size);
}

void XDR_Free_unguarded(void* object, XDR_Routine routine) {
  __free_xdr_stream stream;
  routine(&stream, object);
}

void XDR_Free(void* object, XDR_Routine routine) {
  try {
    XDR_Free_unguarded(object, routine);
  } catch (const XRPC_Error& e) {
    xrpc_trace(0, "XRPC exception during XDR_Free: '%s'\n", e.message.c_str());
  } catch (...) {
    xrpc_trace(0, "Unknown exception during XDR_Free\n");
  }
}
