// The XDR primitives. Every length or count read from the wire is checked against its maximum and
// against what the record can still hold; even then it is only a promise, so the block for it
// grows with the bytes that arrive rather than being allocated ahead of them. The free mode
// releases only blocks that exist and elements that were reached, and never throws for a count.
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
  if (xdrs->encoding()) xdrs->put_u32(*value);
  else if (xdrs->decoding()) *value = xdrs->get_u32();
}

void XDR_int(XDR_Stream* xdrs, int32_t* value) {
  if (xdrs->encoding()) xdrs->put_u32(static_cast<uint32_t>(*value));
  else if (xdrs->decoding()) *value = static_cast<int32_t>(xdrs->get_u32());
}

void XDR_enum(XDR_Stream* xdrs, int32_t* value) { XDR_int(xdrs, value); }

void XDR_u_short(XDR_Stream* xdrs, uint16_t* value) {
  if (xdrs->encoding()) xdrs->put_u32(*value);
  else if (xdrs->decoding()) *value = static_cast<uint16_t>(xdrs->get_u32() & 0xFFFF);
}

void XDR_char(XDR_Stream* xdrs, char* value) {
  if (xdrs->encoding()) xdrs->put_u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*value))));
  else if (xdrs->decoding()) *value = static_cast<char>(xdrs->get_u32() & 0xFF);
}

void XDR_u_char(XDR_Stream* xdrs, uint8_t* value) {
  if (xdrs->encoding()) xdrs->put_u32(*value);
  else if (xdrs->decoding()) *value = static_cast<uint8_t>(xdrs->get_u32() & 0xFF);
}

void XDR_bool(XDR_Stream* xdrs, bool* value) {
  if (xdrs->encoding()) xdrs->put_u32(*value ? 1u : 0u);
  else if (xdrs->decoding()) *value = xdrs->get_u32() != 0;
}

void XDR_hyper(XDR_Stream* xdrs, int64_t* value) {
  if (xdrs->encoding()) {
    uint64_t v = static_cast<uint64_t>(*value);
    xdrs->put_u32(static_cast<uint32_t>(v >> 32));
    xdrs->put_u32(static_cast<uint32_t>(v));
  } else if (xdrs->decoding()) {
    uint64_t high = xdrs->get_u32();
    uint64_t low = xdrs->get_u32();
    *value = static_cast<int64_t>((high << 32) | low);
  }
}

void XDR_opaque(XDR_Stream* xdrs, void* data, uint32_t count) {
  uint32_t pad = padding_of(count);
  if (xdrs->encoding()) {
    if (count != 0) xdrs->put_bytes(data, count);
    if (pad != 0) xdrs->put_bytes(zeros, pad);
  } else if (xdrs->decoding()) {
    if (count != 0) xdrs->get_bytes(data, count);
    uint8_t scratch[4];
    if (pad != 0) xdrs->get_bytes(scratch, pad);
  }
}

void XDR_string(XDR_Stream* xdrs, char** text, uint32_t maximum) {
  if (xdrs->freeing()) {
    if (*text != nullptr) {
      xdr_free(*text);
      *text = nullptr;
    }
    return;
  }
  uint32_t length = 0;
  if (xdrs->encoding()) {
    size_t n = *text == nullptr ? 0 : std::strlen(*text);
    if (n > maximum) throw_invalid_size("XDR_string", static_cast<uint32_t>(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n));
    length = static_cast<uint32_t>(n);
    xdrs->put_u32(length);
    XDR_opaque(xdrs, *text, length);
    return;
  }
  length = xdrs->get_u32();
  if (length > maximum || length == 0xFFFFFFFFu || !xdrs->record_can_hold(padded(length)))
    throw_invalid_size("XDR_string", length);
  if (*text != nullptr) {
    XDR_opaque(xdrs, *text, length);
  } else {
    *text = reinterpret_cast<char*>(read_growing(xdrs, length, 1));
    read_padding(xdrs, length);
  }
  (*text)[length] = '\0';
}

void XDR_fixedstring(XDR_Stream* xdrs, char* text, uint32_t capacity) {
  if (xdrs->freeing()) return;
  if (xdrs->encoding()) {
    uint32_t length = 0;
    while (length < capacity && text[length] != '\0') ++length;
    if (length == capacity && length != 0) --length;
    xdrs->put_u32(length);
    XDR_opaque(xdrs, text, length);
    return;
  }
  uint32_t length = xdrs->get_u32();
  if (length >= capacity) throw_invalid_size("XDR_fixedstring", length);
  XDR_opaque(xdrs, text, length);
  text[length] = '\0';
}

void XDR_bytes(XDR_Stream* xdrs, uint8_t** block, uint32_t* length, uint32_t maximum) {
  if (xdrs->freeing()) {
    if (*block != nullptr) {
      xdr_free(*block);
      *block = nullptr;
    }
    return;
  }
  XDR_u_int(xdrs, length);
  uint32_t n = *length;
  if (n > maximum) throw_invalid_size("XDR_bytes", n);
  if (n == 0) return;
  if (xdrs->decoding()) {
    if (!xdrs->record_can_hold(padded(n))) throw_invalid_size("XDR_bytes", n);
    if (*block == nullptr) {
      *block = read_growing(xdrs, n, 0);
      read_padding(xdrs, n);
      return;
    }
  }
  XDR_opaque(xdrs, *block, n);
}

namespace {

// Decodes n elements into a block that grows as they arrive. The count in memory is the number
// of elements reached (the one being decoded included), so that the free mode of a decode that
// failed half-way walks only those; it is n once all are there.
void decode_growing_array(XDR_Stream* xdrs, void* block, uint32_t* count, uint32_t n, uint32_t element_size,
                          XDR_Routine element, uint32_t wire_size) {
  size_t capacity = std::min<size_t>(n, std::max<size_t>(1, FIRST_BLOCK / element_size));
  auto* elements = static_cast<uint8_t*>(xdr_malloc(capacity * element_size));
  std::memset(elements, 0, capacity * element_size);
  store_pointer(block, elements);
  *count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i == capacity) {
      if (!xdrs->record_can_hold(uint64_t{n - i} * wire_size)) throw_invalid_size("XDR_array", n);
      const size_t grown = std::min<size_t>(n, capacity * GROWTH);
      elements = regrow(elements, capacity * element_size, grown * element_size);
      std::memset(elements + capacity * element_size, 0, (grown - capacity) * element_size);
      store_pointer(block, elements);
      capacity = grown;
    }
    *count = i + 1;
    element(xdrs, elements + size_t{i} * element_size);
  }
}

}  // namespace

void XDR_array(XDR_Stream* xdrs, void* block, uint32_t* count, uint32_t maximum, uint32_t element_size,
               XDR_Routine element, uint32_t element_wire_size) {
  void* elements = nullptr;
  load_pointer(block, &elements);
  if (xdrs->freeing()) {
    // A half-decoded array has either no block or a zero-filled one of *count elements.
    if (elements == nullptr) return;
    auto* p = static_cast<uint8_t*>(elements);
    for (uint32_t i = 0; i < *count; ++i) element(xdrs, p + size_t{i} * element_size);
    xdr_free(elements);
    store_pointer(block, nullptr);
    return;
  }
  XDR_u_int(xdrs, count);
  const uint32_t n = *count;
  if (n > maximum) throw_invalid_size("XDR_array", n);
  if (n == 0) return;
  if (xdrs->decoding()) {
    const uint64_t bytes = uint64_t{n} * element_size;
    if (bytes > 0xFFFFFFFFu) throw_invalid_size("XDR_array", n);
    const uint32_t wire_size = element_wire_size == 0 ? 1 : element_wire_size;
    if (!xdrs->record_can_hold(uint64_t{n} * wire_size)) throw_invalid_size("XDR_array", n);
    if (elements == nullptr) {
      decode_growing_array(xdrs, block, count, n, element_size, element, wire_size);
      return;
    }
    std::memset(elements, 0, static_cast<size_t>(bytes));
  }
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
