// XDR routines and comparisons of t_ip_address and t_ip_endpoint. The structures are byte-packed,
// so their fields go through local copies rather than pointers into the structure.
#include "xrpc/ip_endpoint.h"

#include <cstring>

#include "esl/esl_format.h"
#include "xrpc/xrpc_error.h"

// Carries addresses and endpoints over XDR, and compares, copies and formats them. The family
// selects the form of an address: 4 is one 32-bit word, 6 is 16 raw bytes, and 0 has no address
// data. The endpoint routines handle the address through the address routines and add the port.
// Free mode releases nothing, since both structures hold their data in place.
void XDR_t_ip_address(XDR_Stream* xdrs, void* object) {
  auto* a = static_cast<t_ip_address*>(object);
  if (xdrs->freeing()) return;
  int32_t family = a->family;
  XDR_int(xdrs, &family);
  switch (family) {
    case 0:
      break;
    case 4: {
      uint32_t v4 = a->address.ipv4;
      XDR_u_int(xdrs, &v4);
      a->address.ipv4 = v4;
      break;
    }
    case 6: {
      uint8_t v6[16];
      std::memcpy(v6, a->address.ipv6, 16);
      XDR_opaque(xdrs, v6, 16);
      std::memcpy(a->address.ipv6, v6, 16);
      break;
    }
    default:
      throw_invalid_union("t_ip_address", family);
  }
  // Stored last, so that a refused family or a failed read leaves the old family in place.
  a->family = family;
}

void XDR_t_ip_endpoint(XDR_Stream* xdrs, void* object) {
  auto* e = static_cast<t_ip_endpoint*>(object);
  XDR_t_ip_address(xdrs, &e->address);
  uint16_t port = e->port;
  XDR_u_short(xdrs, &port);
  e->port = port;
}

bool t_ip_address_equal(const t_ip_address& a, const t_ip_address& b) {
  if (a.family != b.family) return false;
  if (a.family == 4) return a.address.ipv4 == b.address.ipv4;
  if (a.family == 6) return std::memcmp(a.address.ipv6, b.address.ipv6, 16) == 0;
  // Equal families other than 4 and 6 compare equal, whatever the address bytes hold.
  return true;
}

bool t_ip_endpoint_equal(const t_ip_endpoint& a, const t_ip_endpoint& b) {
  return a.port == b.port && t_ip_address_equal(a.address, b.address);
}

void t_ip_address_set_ipv6(t_ip_address& address, const uint8_t bytes[16]) {
  address.family = 6;
  std::memcpy(address.address.ipv6, bytes, 16);
}

void t_ip_address_assign(t_ip_address& destination, const t_ip_address& source) {
  if (source.family == 4) {
    destination.family = 4;
    destination.address.ipv4 = source.address.ipv4;
  } else if (source.family == 6) {
    uint8_t bytes[16];
    std::memcpy(bytes, source.address.ipv6, 16);
    t_ip_address_set_ipv6(destination, bytes);
  } else {
    // Any other family becomes 0; the old address bytes stay, and comparison ignores them.
    destination.family = 0;
  }
}

void t_ip_endpoint_assign(t_ip_endpoint& destination, const t_ip_endpoint& source) {
  t_ip_address_assign(destination.address, source.address);
  destination.port = source.port;
}

namespace {

// On entry *length is the buffer's size, on return the text's length. The text is at the returned
// pointer, which is not the buffer for a null endpoint.
const char* format_endpoint(const void* argument, char* buffer, uint32_t* length) {
  const auto* e = static_cast<const t_ip_endpoint*>(argument);
  if (e == nullptr) {
    *length = 6;
    return "(null)";
  }
  char address[64];
  if (e->address.family == 4) {
    esl_format_ipv4(e->address.address.ipv4, address);
  } else if (e->address.family == 6) {
    uint8_t bytes[16];
    std::memcpy(bytes, e->address.address.ipv6, 16);
    address[0] = '[';
    uint32_t n = esl_format_ipv6(bytes, address + 1, false);
    address[n + 1] = ']';
    address[n + 2] = '\0';
  } else {
    std::memcpy(address, "none", 5);
  }
  // A cut text reports what fits: size 10 and a result of 15 give 9; a negative result gives 0.
  int n = esl_snprintf(buffer, *length, "%s:%u", address, static_cast<unsigned>(e->port));
  *length = static_cast<uint32_t>(n < 0 ? 0 : (static_cast<uint32_t>(n) >= *length ? *length - 1 : static_cast<uint32_t>(n)));
  return buffer;
}

}  // namespace

void t_ip_endpoint_register_format() { esl_register_format_handler('e', format_endpoint); }
