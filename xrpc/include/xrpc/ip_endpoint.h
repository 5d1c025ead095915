// Network addresses and endpoints of the protocol family: XDR routines, equality, assignment.
// Their exported release functions are generated with the other common wire types (ipc/).
// The layout is the support library's (its sockets hold their endpoints in it).
#pragma once

#include <cstdint>

#include "esl/esl_socket_address.h"
#include "xrpc/xdr.h"

// family, then the arm it selects: nothing (0), the IPv4 number (4), 16 bytes (6); another
// family fails with "invalid_union".
void XDR_t_ip_address(XDR_Stream* xdrs, void* address);
// address, then port.
void XDR_t_ip_endpoint(XDR_Stream* xdrs, void* endpoint);

bool t_ip_address_equal(const t_ip_address& a, const t_ip_address& b);
bool t_ip_endpoint_equal(const t_ip_endpoint& a, const t_ip_endpoint& b);
// Family 4 and 6 copy family and address; any other family makes the destination family 0.
void t_ip_address_assign(t_ip_address& destination, const t_ip_address& source);
void t_ip_endpoint_assign(t_ip_endpoint& destination, const t_ip_endpoint& source);
void t_ip_address_set_ipv6(t_ip_address& address, const uint8_t bytes[16]);


// Registers "%pe" with the support library's formatting engine: a pointer to a t_ip_endpoint
// prints as "192.168.0.1:2000", "[::1]:2000" or "none:0". The server's traces use it.
void t_ip_endpoint_register_format();
