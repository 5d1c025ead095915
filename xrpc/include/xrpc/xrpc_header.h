// XRPC messages: the header of every record, the call identifier that names module, interface,
// member and the one-way flag, and the reply statuses. The header is the protocol's own, not the
// ONC RPC call header: no program, version or credentials.
#pragma once

#include <cstdint>

#include "xrpc/xdr.h"

// Packet types.
enum : uint32_t {
  XRPC_CALL = 0,            // call without interface hash
  XRPC_REPLY = 1,           // reply with a status
  XRPC_CALL_HASH = 2,       // call with the interface hash
  XRPC_CALL_HASH_TICK = 3,  // call with the hash and the sender's tick count
};

enum reply_status : int32_t {
  SUCCESS = 0,
  INVALID_MODULE = 1,
  INVALID_INTERFACE = 2,
  INVALID_MEMBER = 3,
  INVALID_HASH = 4,
  GARBAGE_ARG = 5,
};

// Five words in memory: xid, type, then call_id or the status, hash, tick.
struct xrpc_header {
  uint32_t xid;
  uint32_t type;
  uint32_t call_id;  // the status of a reply
  uint32_t hash;
  uint32_t tick;
};

// The header by its type; types 2 and 3 carry call_id and hash. Another type: "invalid_union".
void xrpc_header_routine(XDR_Stream* xdrs, xrpc_header* header);
// The same, and the tick of a type 3 call (the server reads requests with it).
void xrpc_header_full(XDR_Stream* xdrs, xrpc_header* header);

// The name of a status, "<Unknown:reply_status>" for another value.
const char* reply_status_name(int32_t status);

constexpr uint32_t XRPC_ONEWAY_FLAG = 0x100;

constexpr uint32_t xrpc_call_id(uint32_t module, uint32_t interface, uint32_t member, bool oneway) {
  return (module << 24) | ((interface & 0xFF) << 16) | (oneway ? XRPC_ONEWAY_FLAG : 0u) | (member & 0xFF);
}
constexpr uint32_t xrpc_call_module(uint32_t call_id) { return call_id >> 24; }
constexpr uint32_t xrpc_call_interface(uint32_t call_id) { return (call_id >> 16) & 0xFF; }
constexpr uint32_t xrpc_call_flags(uint32_t call_id) { return (call_id >> 8) & 0xFF; }
constexpr uint32_t xrpc_call_member(uint32_t call_id) { return call_id & 0xFF; }
constexpr bool xrpc_call_oneway(uint32_t call_id) { return (call_id & XRPC_ONEWAY_FLAG) != 0; }
