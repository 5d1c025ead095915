// Network addresses and endpoints as the protocol family lays them out (byte-packed, host byte
// order in memory). The sockets hold their local and peer endpoints in them; the RPC layer adds
// their XDR routines, equality and assignment.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct t_ip_address {
  int family;  // 0 none, 4 IPv4, 6 IPv6
  union {
    std::uint32_t ipv4;  // host byte order: 192.168.0.1 is 0xC0A80001
    std::uint8_t ipv6[16];
  } address;
};

struct t_ip_endpoint {
  t_ip_address address;
  std::uint16_t port;  // host byte order
};
#pragma pack(pop)

static_assert(sizeof(t_ip_address) == 20);
static_assert(sizeof(t_ip_endpoint) == 22);
